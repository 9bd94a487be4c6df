// The registry file: round trips, keys without regard to case, reads that
// create nothing, a broken file left alone; and the atomic file writes under it.
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TestFolder.h"
#include "platform/fs/Paths.h"
#include "platform/system/System.h"

namespace {

using namespace platform;
using testing_support::TestFolder;

// Two objects work on one file: what one writes must be readable through the other, including the
// later overwrite, which happens after the second has already read.
TEST(Registry, RoundTripOfEveryType) {
    TestFolder folder;
    Registry registry;
    // Without a path argument the registry lives in the test folder, which is why the folder is
    // set up first.
    EXPECT_EQ(registry.Path(), folder.path + "/registry.xml");
    // The outer spaces, markup characters, quotes and backslashes are what trimming or missing XML
    // escapes would damage.
    ASSERT_TRUE(registry.WriteString("HKLM\\SOFTWARE\\Dorivan\\Server", "PD Path", " C:\\Wall <&> \"x\" "));
    ASSERT_TRUE(registry.WriteDword("HKLM\\SOFTWARE\\Dorivan\\Server", "Port", 4294967295u));
    ASSERT_TRUE(registry.WriteString("HKLM\\SOFTWARE\\Dorivan\\Server", "Empty", ""));
    Registry again;
    EXPECT_EQ(again.ReadString("HKLM\\SOFTWARE\\Dorivan\\Server", "PD Path").value(), " C:\\Wall <&> \"x\" ");
    EXPECT_EQ(again.ReadDword("HKLM\\SOFTWARE\\Dorivan\\Server", "Port").value(), 4294967295u);
    // An empty string is a stored value, not a missing one; value() would throw if nothing had
    // been found.
    EXPECT_EQ(again.ReadString("HKLM\\SOFTWARE\\Dorivan\\Server", "Empty").value(), "");
    // A value of another type does not read as this one.
    EXPECT_FALSE(again.ReadDword("HKLM\\SOFTWARE\\Dorivan\\Server", "PD Path").has_value());
    EXPECT_FALSE(again.ReadString("HKLM\\SOFTWARE\\Dorivan\\Server", "Port").has_value());
    // Overwriting keeps one value.
    ASSERT_TRUE(registry.WriteDword("HKLM\\SOFTWARE\\Dorivan\\Server", "port", 7));
    // Value names ignore case as well: writing "port" replaced "Port".
    EXPECT_EQ(again.ReadDword("HKLM\\SOFTWARE\\Dorivan\\Server", "Port").value(), 7u);
    auto text = ReadFile(registry.Path()).value();
    // The reads alone could not show an old entry left beside the new one, so the file's text is
    // searched for the old number.
    EXPECT_EQ(text.find("4294967295"), std::string::npos);
}

// Each value reads back with its type, and only as its own type.
TEST(Registry, ValuesOfEveryTypeReadBackWithTheirType) {
    TestFolder folder;
    Registry registry;
    const char* key = "HKLM\\SOFTWARE\\Dorivan\\Types";
    ASSERT_TRUE(registry.WriteString(key, "sz", "plain"));
    ASSERT_TRUE(registry.WriteExpandString(key, "expand", "%HOME%/x"));
    // The empty item in the middle must neither end the list nor be dropped from it.
    ASSERT_TRUE(registry.WriteMultiString(key, "multi", {"one", "", "th<r>ee"}));
    ASSERT_TRUE(registry.WriteDword(key, "dword", 4294967295u));
    // This is the largest 64-bit value, which a detour through a signed or floating-point number
    // would not keep.
    ASSERT_TRUE(registry.WriteQword(key, "qword", 18446744073709551615ull));
    struct Row {
        const char* name;
        RegistryType type;
    };
    static constexpr Row kRows[] = {{"sz", RegistryType::String},       {"expand", RegistryType::ExpandString},
                                    {"multi", RegistryType::MultiString}, {"dword", RegistryType::Dword},
                                    {"qword", RegistryType::Qword}};
    for (const Row& row : kRows) {
        const std::optional<RegistryData> data = registry.ReadValue(key, row.name);
        ASSERT_TRUE(data) << row.name;
        EXPECT_EQ(data->type, row.type) << row.name;
    }
    EXPECT_EQ(registry.ReadValue(key, "expand")->text, "%HOME%/x");  // stored as written, not expanded
    EXPECT_EQ(registry.ReadMultiString(key, "multi"), (std::vector<std::string>{"one", "", "th<r>ee"}));
    EXPECT_EQ(registry.ReadQword(key, "qword"), 18446744073709551615ull);
    EXPECT_EQ(registry.ReadValue(key, "dword")->number, 4294967295u);
    // Numbers are not converted between widths: a dword is not widened here, nor is the qword cut
    // down below.
    EXPECT_FALSE(registry.ReadQword(key, "dword"));
    EXPECT_FALSE(registry.ReadMultiString(key, "sz"));
    EXPECT_FALSE(registry.ReadDword(key, "qword"));
    // A value rewritten as another type keeps nothing of the old one.
    ASSERT_TRUE(registry.WriteString(key, "multi", "now one"));
    EXPECT_EQ(registry.ReadString(key, "multi"), "now one");
    // The old item is looked for in its escaped spelling, because a raw "<" cannot stand in XML
    // text.
    EXPECT_EQ(ReadFile(registry.Path()).value().find("th&lt;r&gt;ee"), std::string::npos);
}

TEST(Registry, KeysAreComparedWithoutRegardToCaseAndHiveSpelling) {
    TestFolder folder;
    Registry registry;
    ASSERT_TRUE(registry.WriteString("HKLM\\SOFTWARE\\Dorivan\\Server", "Name", "v"));
    EXPECT_EQ(registry.ReadString("hklm\\software\\dorivan\\server", "Name").value(), "v");
    // The long hive name, another case and a trailing backslash all lead to the same key.
    EXPECT_EQ(registry.ReadString("HKEY_LOCAL_MACHINE\\Software\\Dorivan\\Server\\", "NAME").value(), "v");
    // A lookup does not descend: the parent key does not answer for a value of its subkey.
    EXPECT_FALSE(registry.ReadString("HKLM\\SOFTWARE\\Dorivan", "Name").has_value());
}

TEST(Registry, ReadsCreateNothing) {
    TestFolder folder;
    Registry registry;
    EXPECT_FALSE(registry.ReadString("HKLM\\SOFTWARE\\Dorivan\\Server", "x").has_value());
    EXPECT_FALSE(registry.ReadDword("HKLM\\SOFTWARE\\Dorivan\\Server", "x").has_value());
    EXPECT_FALSE(registry.ReadBinary("HKLM\\SOFTWARE\\Dorivan\\Server", "x").has_value());
    EXPECT_FALSE(FileExists(registry.Path()));
    // Deleting what is not there reports false and, like the reads, must not bring the file into
    // being.
    EXPECT_FALSE(registry.DeleteValue("HKLM\\SOFTWARE\\Dorivan\\Server", "x"));
    EXPECT_FALSE(registry.DeleteKey("HKLM\\SOFTWARE\\Dorivan\\Server"));
    EXPECT_FALSE(FileExists(registry.Path()));
}

TEST(Registry, AdministratorsFileIsReadAsWritten) {
    TestFolder folder;
    ASSERT_TRUE(WriteFileAtomic(folder.path + "/registry.xml",
                                "<?xml version=\"1.0\"?>\n<Registry>\n"
                                "  <Key name=\"HKLM\\SOFTWARE\\Dorivan\\Settings\">\n"
                                "    <Value name=\"ScramblerKey\" type=\"REG_SZ\">abcdefghijklmnop</Value>\n"
                                "    <Value name=\"Count\" type=\"REG_DWORD\"> 42 </Value>\n"
                                "    <Value name=\"Bad\" type=\"REG_DWORD\">-1</Value>\n"
                                "    <Value name=\"Blob\" type=\"REG_BINARY\">00 ff 1A</Value>\n"
                                "    <Value name=\"Odd\" type=\"REG_BINARY\">abc</Value>\n"
                                "  </Key>\n</Registry>\n"));
    Registry registry;
    // The spaces around 42 are skipped. The -1 below is refused instead of wrapping round to
    // 4294967295.
    EXPECT_EQ(registry.ReadDword("HKLM\\SOFTWARE\\Dorivan\\Settings", "Count").value(), 42u);
    EXPECT_FALSE(registry.ReadDword("HKLM\\SOFTWARE\\Dorivan\\Settings", "Bad").has_value());
    // Bytes are pairs of hex digits in either case, here set apart by spaces. "abc" has three
    // digits and so no whole number of bytes, and the entire value is refused.
    EXPECT_EQ(registry.ReadBinary("HKLM\\SOFTWARE\\Dorivan\\Settings", "Blob").value(),
              (std::vector<uint8_t>{0x00, 0xff, 0x1a}));
    EXPECT_FALSE(registry.ReadBinary("HKLM\\SOFTWARE\\Dorivan\\Settings", "Odd").has_value());
    EXPECT_EQ(Setting("ScramblerKey", "fallback"), "abcdefghijklmnop");
    EXPECT_EQ(Setting("Missing", "fallback"), "fallback");
}

TEST(Registry, BrokenFileIsNeverOverwritten) {
    TestFolder folder;
    const std::string path = folder.path + "/registry.xml";
    ASSERT_TRUE(WriteFileAtomic(path, "<Registry><Key name="));
    Registry registry;
    EXPECT_FALSE(registry.ReadString("HKLM\\X", "a").has_value());
    // A write has to carry over the rest of the file, which cannot be done when it does not parse.
    // It therefore fails and leaves the text byte for byte.
    EXPECT_FALSE(registry.WriteString("HKLM\\X", "a", "b"));
    EXPECT_EQ(ReadFile(path).value(), "<Registry><Key name=");
}

TEST(Registry, DeleteValueAndKeyWithItsSubkeys) {
    TestFolder folder;
    Registry registry;
    ASSERT_TRUE(registry.WriteString("HKLM\\A", "v", "1"));
    ASSERT_TRUE(registry.WriteString("HKLM\\A\\B", "v", "2"));
    // "AB" starts with the same letters as "A" but is its sibling. A delete that compared bare
    // prefixes, without the separator, would take it along.
    ASSERT_TRUE(registry.WriteString("HKLM\\AB", "v", "3"));
    EXPECT_TRUE(registry.DeleteValue("HKLM\\A", "V"));
    EXPECT_FALSE(registry.ReadString("HKLM\\A", "v").has_value());
    EXPECT_FALSE(registry.DeleteValue("HKLM\\A", "v"));
    // The key's only value is already gone, yet the key can still be deleted, and its subkey B
    // goes with it.
    EXPECT_TRUE(registry.DeleteKey("hklm\\a"));
    EXPECT_FALSE(registry.ReadString("HKLM\\A\\B", "v").has_value());
    EXPECT_EQ(registry.ReadString("HKLM\\AB", "v").value(), "3");
}

TEST(Registry, WritesCreateTheFolder) {
    TestFolder folder;
    // Neither "deep" nor "er" exists yet, so the write has to make both levels.
    Registry registry(folder.path + "/deep/er/registry.xml");
    ASSERT_TRUE(registry.WriteDword("HKCU\\X", "n", 1));
    EXPECT_EQ(registry.ReadDword("HKCU\\X", "n").value(), 1u);
}

TEST(System, WriteFileAtomicReplacesWholeOrNotAtAll) {
    TestFolder folder;
    const std::string path = folder.path + "/data.xml";
    ASSERT_TRUE(WriteFileAtomic(path, "old content"));
    // An atomic replacement puts a new file in the old one's place, and its mode would be the new
    // file's own unless it was carried over.
    chmod(path.c_str(), 0600);
    ASSERT_TRUE(WriteFileAtomic(path, "new content"));
    EXPECT_EQ(ReadFile(path).value(), "new content");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // the file's permissions are kept

    // A write that cannot finish (the file size limit stops it half way)
    // leaves the old file as it was.
    {
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
        // an error that can be handled.
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // Only the soft limit is lowered, so an ordinary user can raise it again. With 64 bytes
        // allowed, the 4096-byte write must break off.
        small.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        bool written = WriteFileAtomic(path, std::string(4096, 'z'));
        // The limit covers the whole process, so it is lifted before any expectation can write to
        // a log file.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(written);
        EXPECT_EQ(ReadFile(path).value(), "new content");
    }
    // So does a folder that refuses new files.
    if (geteuid() != 0) {
        // Mode 0500 lets the folder be entered and listed but takes no new entries, so the write
        // fails although the old file itself is writable. Root ignores such modes and is left out.
        // The 0700 below makes the folder usable again.
        chmod(folder.path.c_str(), 0500);
        EXPECT_FALSE(WriteFileAtomic(path, "lost"));
        chmod(folder.path.c_str(), 0700);
        EXPECT_EQ(ReadFile(path).value(), "new content");
    }
    // A target that is a folder cannot be replaced; the folder is kept and no
    // temporary file stays behind.
    const std::string sub = folder.path + "/sub";
    // The inner folder makes the target non-empty, and its survival shows that nothing was cleared
    // away to make room.
    ASSERT_TRUE(CreateFolderTree(sub + "/inner"));
    EXPECT_FALSE(WriteFileAtomic(sub, "x"));
    EXPECT_TRUE(FolderExists(sub + "/inner"));
    // Counted at the end, this covers the failed writes above as well as the successful ones.
    int leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
        leftovers += entry.path().filename().string().find(".tmp") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(leftovers, 0);
}

TEST(System, ReadFileBoundsTheSize) {
    TestFolder folder;
    const std::string path = folder.path + "/f";
    ASSERT_TRUE(WriteFileAtomic(path, std::string(1000, 'a')));
    // The limit is inclusive: 1000 bytes pass a limit of 1000. With 999 there is no result at all,
    // not a shortened one.
    EXPECT_EQ(ReadFile(path, 1000).value().size(), 1000u);
    EXPECT_FALSE(ReadFile(path, 999).has_value());
    EXPECT_FALSE(ReadFile(folder.path + "/missing").has_value());
    // Linux lets a folder be opened for reading, but reading from it fails; that too must give no
    // value.
    EXPECT_FALSE(ReadFile(folder.path).has_value());
}

TEST(System, SmallServices) {
    TestFolder folder;
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(RandomBytes(a));
    ASSERT_TRUE(RandomBytes(b));
    // Two equal draws of 32 random bytes are practically impossible, so equality would mean the
    // buffers were not filled.
    EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
    EXPECT_NE(CurrentThreadId(), 0u);
    auto space = GetDiskSpace(folder.path);
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->free, space->total);
    EXPECT_FALSE(GetDiskSpace(folder.path + "/missing").has_value());
    // The expected fields hold only in UTC, and tzset makes the C library take up the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
    // 1970 had 365 days, so the first term ends exactly at the new year; 3661 seconds add one
    // hour, one minute and one second. Unlike in struct tm, the year is given in full and months
    // count from 1.
    LocalTime t = ToLocal(3600 * 24 * 365 + 3661, 5);  // 1971-01-01 01:01:01.005 UTC
    EXPECT_EQ(t.year, 1971);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 1);
    EXPECT_EQ(t.minute, 1);
    EXPECT_EQ(t.second, 1);
    EXPECT_EQ(t.millisecond, 5);
}

}  // namespace
