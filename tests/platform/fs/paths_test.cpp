// Drive-path mapping, folder rules and the fixed folders, the program's own
// folder and the user's data folder.
#include "platform/fs/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "tests/support/TestFolder.h"

namespace {

using namespace platform;
using testing_support::TestFolder;
namespace fs = std::filesystem;

// Checks path mapping, joining, folder creation and environment-dependent folders by comparing
// returned strings and states on disk with expected values. The two mapping tables share
// FolderCase and Expand, which puts the drive root of the running test into an expected path.
// Tests whose results lie below a temporary folder create a TestFolder before the first call. The
// last two tests change variables through EnvSetting, whose destructor puts the earlier value
// back, also when a failed assertion leaves the test early.
struct FolderCase {
    const char* text;
    const char* base;
    const char* expected;  // "<root>" stands for the drive root
};

std::string Expand(const std::string& text, const std::string& root) {
    std::string out = text;
    size_t at = out.find("<root>");
    // Replaces the first marker alone; 6 is its length with the angle brackets. Text without the
    // marker comes back unchanged.
    if (at != std::string::npos) out.replace(at, 6, root);
    return out;
}

TEST(Paths, ResolveFolderTable) {
    TestFolder folder;
    const std::string root = folder.path + "/root";
    // A drive path ignores the base and gets a lower-case folder for its letter, a path starting
    // with a slash stands alone, and the rest is joined to the base. A leading backslash still
    // counts as relative, so \webroot on /w gives /w/webroot. Trailing separators go, except that
    // / stays /.
    const FolderCase cases[] = {
        {"webroot", "/w", "/w/webroot"},
        {"\\webroot", "/w", "/w/webroot"},
        {"D:\\web", "/w", "<root>/d/web"},
        {"d:/web/", "/w", "<root>/d/web"},
        {"/abs", "/w", "/abs"},
        {"/abs/", "/w", "/abs"},
        {"/", "/w", "/"},
        {"Data\\Source\\", "/w/", "/w/Data/Source"},
        {"a\\\\b", "/w", "/w/a/b"},
        {"", "/w", "/w"},
        {"C:\\", "/w", "<root>/c"},
        {"C:\\WallLog", "/host", "<root>/c/WallLog"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveFolder(c.text, c.base), Expand(c.expected, root)) << "text " << c.text;
    }
}

TEST(Paths, MapDrivePathTable) {
    TestFolder folder;
    const std::string root = folder.path + "/root";
    // The base column stays empty because MapDrivePath takes the text alone. A relative name just
    // has its backslashes turned, and C: without a separator after it is no drive path, so it
    // comes back as given.
    const FolderCase cases[] = {
        {"C:\\WallLog", "", "<root>/c/WallLog"},
        {"C:\\QDKLog\\0x00000001_1.txt", "", "<root>/c/QDKLog/0x00000001_1.txt"},
        {"c:/CMS_UTILITY/", "", "<root>/c/CMS_UTILITY"},
        {"Z:\\", "", "<root>/z"},
        {"relative\\name", "", "relative/name"},
        {"C:", "", "C:"},
    };
    for (const auto& c : cases) EXPECT_EQ(MapDrivePath(c.text), Expand(c.expected, root)) << c.text;
    EXPECT_TRUE(IsDrivePath("C:\\x"));
    EXPECT_TRUE(IsDrivePath("e:/"));
    EXPECT_FALSE(IsDrivePath("C:"));
    EXPECT_FALSE(IsDrivePath("1:\\x"));
    EXPECT_FALSE(IsDrivePath("/c/x"));
}

TEST(Paths, JoinPathUsesOneSeparator) {
    EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
    EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
    EXPECT_EQ(JoinPath("/", "b"), "/b");
    EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(Paths, FixedFoldersFollowTheSettings) {
    TestFolder folder;
    EXPECT_EQ(DriveRoot(), folder.path + "/root");
    EXPECT_EQ(HostFolder(), folder.path + "/host");
    EXPECT_EQ(RegistryPath(), folder.path + "/registry.xml");
    EXPECT_EQ(PipePath("WallPipe1"), folder.path + "/pipes/WallPipe1");

    ASSERT_TRUE(CreatePipeFolder());
    struct stat info {};
    ASSERT_EQ(stat((folder.path + "/pipes").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the owner has full access,
    // group and others none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Without the setting the exact folder is left open; it has to be an absolute path.
    unsetenv("DORIVAN_HOST_DIR");
    EXPECT_FALSE(HostFolder().empty());
    EXPECT_EQ(HostFolder().front(), '/');
    // The registry file then falls back to the drive root, which still lies below the test folder.
    unsetenv("DORIVAN_REGISTRY");
    EXPECT_EQ(RegistryPath(), folder.path + "/root/registry.xml");
}

TEST(Paths, CreateFolderTreeMakesParents) {
    TestFolder folder;
    std::string deep = folder.path + "/x/y/z";
    EXPECT_TRUE(CreateFolderTree(deep));
    // The second call finds the whole tree in place and must report success as well.
    EXPECT_TRUE(CreateFolderTree(deep));
    struct stat info {};
    EXPECT_EQ(stat(deep.c_str(), &info), 0);
    // A file in the way is not a folder.
    std::string file = folder.path + "/file";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(CreateFolderTree(file + "/below"));
}

// Sets or (for null) removes an environment variable for the life of the object.
class EnvSetting {
public:
    // Keeps the name as a pointer, so it must outlive the object; the tests pass literals. The
    // value is copied, since a later setenv may invalidate what getenv returned. A variable that
    // was not set leaves saved empty, and the destructor then removes it.
    explicit EnvSetting(const char* name) : name(name) {
        if (const char* value = std::getenv(name)) saved = value;
    }
    ~EnvSetting() { Set(saved ? saved->c_str() : nullptr); }
    void Set(const char* value) const {
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }

private:
    const char* name;
    std::optional<std::string> saved;
};

TEST(Paths, ProgramFolderIsTheTestProgramsOwn) {
    // Whatever the host folder setting says.
    const EnvSetting host("DORIVAN_HOST_DIR");
    host.Set("/nonexistent/host");
    // canonical() resolves links on both sides, so two spellings of one folder compare equal. It
    // throws when a path does not exist.
    EXPECT_EQ(fs::canonical(platform::ProgramFolder()), fs::canonical(fs::path(DORIVAN_BINARY_DIR) / "bin"));
}

TEST(Paths, UserDataFolderTable) {
    const EnvSetting xdg("XDG_DATA_HOME");
    const EnvSetting home("HOME");
    struct Case {
        const char* xdg;   // null: unset
        const char* home;  // null: unset
        const char* expected;
    };
    // An absolute XDG_DATA_HOME wins even without HOME; otherwise .local/share below HOME is used.
    // When neither gives a folder, the result is an empty string.
    const Case cases[] = {
        {"/data/xdg", "/home/u", "/data/xdg"},
        {"relative/xdg", "/home/u", "/home/u/.local/share"},  // not absolute: ignored
        {"", "/home/u/", "/home/u/.local/share"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {"/data/xdg", nullptr, "/data/xdg"},
        {nullptr, "", ""},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        xdg.Set(c.xdg);
        home.Set(c.home);
        EXPECT_EQ(platform::UserDataFolder(), c.expected)
            << "XDG_DATA_HOME " << (c.xdg ? c.xdg : "(unset)") << ", HOME " << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
