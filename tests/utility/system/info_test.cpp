// What a page learns about the machine: the system's name from os-release
// texts and, live, as Python's own os-release reader gives it; registry
// values read for ReadRegistry and ReadRegedit from a registry file, which a
// read never changes.
#include "utility/system/SystemInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/RunCommand.h"
#include "tests/support/TestFolder.h"

namespace {

using namespace korvane::machine;

// Gives the file's bytes unchanged, since binary mode keeps line ends as they are, so two calls
// can be compared to show that nothing was written. A file that cannot be opened gives an empty
// string, not an error.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SystemName, FromOsReleaseTexts) {
    // The expected version is PRETTY_NAME, one space, then VARIANT. The space stays when VARIANT
    // is absent or empty, which is why most rows end in a blank. A text with no usable PRETTY_NAME
    // gives "Linux" in its place.
    struct Row {
        const char* text;
        const char* version;
    } rows[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm) "},
        {"NAME=\"Fedora Linux\"\nVARIANT=\"Workstation Edition\"\nPRETTY_NAME=\"Fedora Linux 39 (Workstation Edition)\"\n",
         "Fedora Linux 39 (Workstation Edition) Workstation Edition"},
        {"PRETTY_NAME='Alpine Linux v3.19'\r\nVARIANT=Server\r\n", "Alpine Linux v3.19 Server"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME \\\\ \\x\"\n", "Say \"hi\" $HOME \\ \\x "},
        {"#PRETTY_NAME=\"Commented\"\nPRETTY_NAME_EXTRA=\"Other\"\n PRETTY_NAME=\"Indented\"\nNAME=Plain\n", "Linux "},
        {"PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Last\"", "Last "},
        {"PRETTY_NAME=\"Unclosed\nVARIANT=\"\"\n", "\"Unclosed "},
        {"", "Linux "},
    };
    // Matching quotes and a carriage return before the line end are dropped, and a quote that is
    // never closed stays in the text. A backslash goes only before a character that needs one: \$
    // becomes $, while \x keeps both characters. A commented, longer or indented key does not
    // count, and of two equal keys the last wins.
    for (const Row& row : rows) EXPECT_EQ(OsVersionText(std::string_view(row.text), std::nullopt), row.version) << row.text;
    // Without the file the kernel names the system; without either a blank.
    EXPECT_EQ(OsVersionText(std::nullopt, platform::KernelName{"Linux", "6.1.0-18-amd64", "x86_64"}),
              "Linux 6.1.0-18-amd64 ");
    // A missing file differs from an empty one: the empty text in the last row above gives "Linux
    // ", while no file and no kernel name leave only the separating space.
    EXPECT_EQ(OsVersionText(std::nullopt, std::nullopt), " ");
}

// The script joins the same two fields with the same space, and turns to uname when Python finds
// no os-release file, so both branches can be compared on whatever system runs the test.
TEST(SystemName, LiveAsPythonReadsTheSystem) {
    const std::string python = testing_support::RunCommand(
        "/usr/bin/python3 -c 'import platform\n"
        "try:\n"
        "    info = platform.freedesktop_os_release()\n"
        "    print(info[\"PRETTY_NAME\"] + \" \" + info.get(\"VARIANT\", \"\"))\n"
        "except OSError:\n"
        "    u = platform.uname()\n"
        "    print(u.system + \" \" + u.release + \" \")\n'");
    // A script that failed to run prints nothing to standard output; stopping here keeps that
    // apart from a wrong name. The line end added below is the one Python's print writes.
    ASSERT_FALSE(python.empty());
    EXPECT_EQ(ReadOsVersion() + "\n", python);
}

TEST(ControlVersionText, FourNumbersWithPoints) { EXPECT_EQ(ControlVersion(), "1.0.0.0"); }

// Each test gets its own folder and registry file, because the test framework builds a new fixture
// object for every test.
class RegistryReads : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.path + "/registry.xml";
        // With its closing zero this text takes exactly 1024 bytes, the most a value may have.
        // "Fits" holds it as it is, "Long" has one letter more and so needs 1025. "Wide" passes
        // the same limit as binary: 2050 hex digits are 1025 bytes.
        const std::string longText(1023, 'L');
        std::ofstream(path)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Registry>"
               "<Key name=\"HKLM\\SOFTWARE\\Maker\\App\">"
               "<Value name=\"Folder\" type=\"REG_SZ\">C:\\Program Files\\App</Value>"
               "<Value name=\"Temp\" type=\"REG_EXPAND_SZ\">%TEMP%\\app</Value>"
               "<Value name=\"Empty\" type=\"REG_SZ\"></Value>"
               "<Value name=\"Word\" type=\"REG_SZ\">abc</Value>"
               "<Value name=\"Five\" type=\"REG_DWORD\">5</Value>"
               "<Value name=\"Big\" type=\"REG_DWORD\">300</Value>"
               "<Value name=\"Huge\" type=\"REG_QWORD\">1099511627776</Value>"
               "<Value name=\"One\" type=\"REG_BINARY\">05</Value>"
               "<Value name=\"Bytes\" type=\"REG_BINARY\">01 02 ff</Value>"
               "<Value name=\"List\" type=\"REG_MULTI_SZ\"><String>one</String><String></String>"
               "<String>three</String></Value>"
               "<Value name=\"Long\" type=\"REG_SZ\">" << longText << "L</Value>"
               "<Value name=\"Fits\" type=\"REG_SZ\">" << longText << "</Value>"
               "<Value name=\"Wide\" type=\"REG_BINARY\">" << std::string(2050, 'a') << "</Value>"
               "</Key></Registry>\n";
    }

    testing_support::TestFolder folder;
    std::string path;
};

TEST_F(RegistryReads, ReadRegistryGivesTextValuesOnly) {
    const platform::Registry registry(path);
    struct Row {
        const char* path;
        const char* name;
        // An empty optional means no text was given, so the "Empty" value, which exists and holds
        // "", stays distinct from a missing one.
        std::optional<std::string> text;
    } rows[] = {
        {"SOFTWARE\\Maker\\App", "Folder", "C:\\Program Files\\App"},
        {"software/maker/app", "folder", "C:\\Program Files\\App"},  // as the registry compares
        {"SOFTWARE\\Maker\\App", "Temp", "%TEMP%\\app"},             // not expanded
        {"SOFTWARE\\Maker\\App", "Empty", ""},
        {"SOFTWARE\\Maker\\App", "Fits", std::string(1023, 'L')},
        {"SOFTWARE\\Maker\\App", "Long", std::nullopt},  // with its zero over 1024 bytes
        {"SOFTWARE\\Maker\\App", "Five", std::nullopt},
        {"SOFTWARE\\Maker\\App", "List", std::nullopt},
        {"SOFTWARE\\Maker\\App", "Missing", std::nullopt},
        {"SOFTWARE\\Maker\\Other", "Folder", std::nullopt},
    };
    // The paths in the rows leave out the root, although the file stores the key under HKLM:
    // ReadRegistryText looks there by itself.
    for (const Row& row : rows) EXPECT_EQ(ReadRegistryText(registry, row.path, row.name), row.text) << row.name;
}

TEST_F(RegistryReads, AReadCreatesNoKey) {
    const std::string before = FileText(path);
    // The registry object is a temporary, gone before the file is read again, so a write put off
    // until its destruction would show too.
    EXPECT_EQ(ReadRegistryText(platform::Registry(path), "SOFTWARE\\Maker\\New\\Key", "Value"), std::nullopt);
    EXPECT_EQ(FileText(path), before);
    // A fresh object parses the file anew, and HasKey takes the full name with its root.
    EXPECT_FALSE(platform::Registry(path).HasKey("HKLM\\SOFTWARE\\Maker\\New\\Key"));
    // Nor a file where there was none.
    const std::string none = folder.path + "/none.xml";
    EXPECT_EQ(ReadRegistryText(platform::Registry(none), "SOFTWARE\\Maker\\New", "Value"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(none));
}

// The stored type decides the form of the text: numbers in decimal, binary as decimal bytes with
// commas (01 02 ff gives 1,2,255), and a list with a line end between its strings, so an empty
// string leaves an empty line.
TEST_F(RegistryReads, ReadRegeditGivesTheWholeValueByItsType) {
    const platform::Registry registry(path);
    struct Row {
        const char* name;
        // These are the Windows type numbers: 1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY, 4
        // REG_DWORD, 7 REG_MULTI_SZ, 11 REG_QWORD. The number asked for only admits or refuses the
        // call.
        int32_t type;
        std::optional<std::string> text;
    } rows[] = {
        {"Five", 4, "5"},
        {"Big", 4, "300"},  // the whole number, not its first byte
        {"Huge", 11, "1099511627776"},
        {"Word", 1, "abc"},
        {"Word", 4, "abc"},  // the type asked for is not compared
        {"Temp", 2, "%TEMP%\\app"},
        {"One", 3, "5"},
        {"Bytes", 3, "1,2,255"},
        {"List", 7, "one\n\nthree"},
        {"Five", 5, std::nullopt},  // a type a page may not ask for
        {"Five", 0, std::nullopt},
        {"Missing", 4, std::nullopt},
        {"Long", 1, std::nullopt},  // over the 1024 bytes a value may take
        {"Wide", 3, std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ReadRegeditText(registry, "SOFTWARE\\Maker\\App", row.name, row.type), row.text)
            << row.name << " as " << row.type;
    // A key path or value name of 1024 characters gives no text.
    EXPECT_EQ(ReadRegeditText(registry, std::string(1024, 'p'), "Five", 4), std::nullopt);
    EXPECT_EQ(ReadRegeditText(registry, "SOFTWARE\\Maker\\App", std::string(1024, 'n'), 4), std::nullopt);
}

}  // namespace
