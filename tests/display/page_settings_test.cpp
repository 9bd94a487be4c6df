// The display program's settings for its page: host root from the registry
// file, the wall server's address and port, the administrator's password in
// both stored forms, and the command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "display/CommandLine.h"
#include "display/PageSettings.h"
#include "platform/registry/Registry.h"
#include "platform/registry/PasswordSetting.h"
#include "tests/support/TestFolder.h"

namespace fs = std::filesystem;

namespace {

// Makes the missing parent folders first, since opening an output stream creates the file but no
// folder; the settings tests count on this for the host root and its DataSource folder.
void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the code under test reads the complete text. An existing file is replaced, not
    // appended to.
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
    // A file that can't be opened reads as an empty text here, with no error.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The "0x" form of a text: a seed byte, then each byte the XOR of its neighbours.
std::string PasswordX(const std::string& text, unsigned seed = 0xA5) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x";
    unsigned previous = seed;
    auto add = [&](unsigned byte) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    };
    // The seed is written as a byte of its own, so an empty text still gives one pair, "0xa5" with
    // the default seed.
    add(previous);
    for (unsigned char c : text) {
        // The chain runs over the encoded bytes, so the decoder gets each character back as the
        // XOR of two neighbouring pairs. With seed A5, "se" gives A5, then A5^73 = D6, then D6^65
        // = B3: "0xa5d6b3".
        previous ^= c;
        add(previous);
    }
    return out;
}

TEST(CommandLine, SplitsAtRunsOfBlanks) {
    struct Row {
        std::vector<std::string_view> arguments;
        std::vector<std::string> tokens;
    };
    // Blanks split within an argument as well as between arguments, and backslashes are plain
    // characters. No arguments, or blanks alone, give an empty list, which is still a success and
    // not the empty optional.
    const Row rows[] = {
        {{"2", "\\\\.\\Pipe\\WallPipe2"}, {"2", "\\\\.\\Pipe\\WallPipe2"}},
        {{" 3 \\\\.\\Pipe\\WallPipe3"}, {"3", "\\\\.\\Pipe\\WallPipe3"}},  // the whole line as one argument
        {{"  7   x  ", "y", "extra"}, {"7", "x", "y", "extra"}},
        {{"1"}, {"1"}},
        {{}, {}},
        {{"   "}, {}},
    };
    for (const Row& row : rows) {
        const auto tokens = display::SplitCommandLine(row.arguments);
        ASSERT_TRUE(tokens.has_value());
        EXPECT_EQ(*tokens, row.tokens);
    }
    // The limit is inclusive and covers the arguments together: the longest text passes alone, but
    // fails as soon as "b" follows it. The texts are named variables because the call takes views
    // into them.
    const std::string longest(display::kCommandLineLimit, 'a');
    EXPECT_TRUE(display::SplitCommandLine({longest}).has_value());
    const std::string tooLong(display::kCommandLineLimit + 1, 'a');
    EXPECT_FALSE(display::SplitCommandLine({tooLong}).has_value());
    EXPECT_FALSE(display::SplitCommandLine({longest, "b"}).has_value());
}

TEST(CommandLine, DeviceNameKeepsTheScreenIdText) {
    // The id is appended as text, never read as a number, so "02" keeps its zero and names another
    // device than "2".
    EXPECT_EQ(display::MonitorDeviceName("2"), "\\\\.\\DISPLAY2");
    EXPECT_EQ(display::MonitorDeviceName("02"), "\\\\.\\DISPLAY02");
}

TEST(PasswordX, Decoding) {
    struct Row {
        std::string text;
        std::string password;
    };
    // Each result byte is the XOR of two neighbouring pairs: 10^30 = 20 and 30^71 = 41. The colon
    // cut comes after decoding. In the row with the unpaired digit, 00 and 40 give 40, which is
    // "@".
    const Row rows[] = {
        {"0x" "10" "30" "71", std::string("\x20\x41", 2)},  // three pairs give two bytes
        {PasswordX("secret"), "secret"},
        {PasswordX("user:secret"), "user"},          // cut before the last colon
        {PasswordX("a:b:c"), "a:b"},
        {PasswordX(":secret"), ":secret"},           // a colon in the first place does not cut
        {PasswordX("pass:"), "pass"},
        {"0x41", ""},                                // one byte only seeds the chain
        {"0x", ""},
        {"0X4142", ""},                              // the x is lower case
        {"4142", ""},
        {"", ""},
        {"0x" "00" "4", "@"},                        // an unpaired last digit is a high half
        {"0x" "0g" "41", "A"},                       // a foreign digit counts 0
        {"0x" "aA" "Ab", std::string(1, '\x01')},
    };
    for (const Row& row : rows) EXPECT_EQ(display::DecodePasswordX(row.text), row.password) << row.text;
}

TEST(ValidUtf8, ReplacesForeignBytes) {
    struct Row {
        std::string in, out;
    };
    // Each rejected byte gets its own replacement character, so a bad sequence of three bytes
    // gives three of them. The last row is a code point above U+10FFFF. The literals are split
    // before "b" because a hex escape would take it in as another digit.
    const Row rows[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE7\x9B\xA3\xF0\x9F\x8E\xA5", "\xC3\xA9\xE7\x9B\xA3\xF0\x9F\x8E\xA5"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                     // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) EXPECT_EQ(display::ValidUtf8(row.in), row.out);
}

class HostRoot : public ::testing::Test {
protected:
    testing_support::TestFolder folder;

    // Stores the value, then compares the registry file before and after the lookup, since reading
    // the host root must not change it. The checks are EXPECT because ASSERT can't be used in a
    // function that returns a value.
    std::string Root(const std::string& value) {
        platform::Registry registry;
        EXPECT_TRUE(registry.WriteString("HKLM\\SOFTWARE\\Dorivan\\Server", "PD Path", value));
        const std::string before = ReadText(registry.Path());
        const std::string root = display::GetHostRoot(registry, "/opt/program");
        EXPECT_EQ(ReadText(registry.Path()), before);
        return root;
    }
};

TEST_F(HostRoot, FolderOfTheStoredPath) {
    // The last part of the path is cut off, and a drive path is mapped below the test folder. A
    // value with no separator is joined whole to the program folder.
    EXPECT_EQ(Root("/srv/wall/wallhost"), "/srv/wall");
    EXPECT_EQ(Root("C:\\Dorivan\\Server\\host.exe"), folder.path + "/root/c/Dorivan/Server");
    EXPECT_EQ(Root("/wallhost"), "/wallhost");  // a separator only in the first place: the whole value
    EXPECT_EQ(Root("data"), "/opt/program/data");
    EXPECT_EQ(Root(""), "");
    // One character over the limit. A shorter value of this shape would come back whole, as
    // "/wallhost" does, so the empty result is due to the length alone.
    EXPECT_EQ(Root("/" + std::string(display::kHostPathLimit, 'a')), "");
}

TEST_F(HostRoot, MissingValueOrFileIsEmpty) {
    EXPECT_EQ(display::GetHostRoot(platform::Registry(), "/opt/program"), "");
    EXPECT_FALSE(fs::exists(platform::Registry().Path()));  // nothing created by reading
    platform::Registry registry;
    // Now the file exists and holds the same value name under another key, so the lookup has to
    // match the key too.
    ASSERT_TRUE(registry.WriteString("HKLM\\SOFTWARE\\Dorivan\\Other", "PD Path", "/x/y"));
    EXPECT_EQ(display::GetHostRoot(registry, "/opt/program"), "");
}

class Settings : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    // Built from folder, so it must stay declared after it: members are initialized in the order
    // of their declaration.
    std::string root = folder.path + "/host";
};

TEST_F(Settings, FromBothFiles) {
    WriteText(root + "/config.xml",
              "<Configuration><DorivanServer><Enable>1</Enable><TCPPort>8090</TCPPort>"
              "<IPAddress>0.0.0.0</IPAddress></DorivanServer></Configuration>");
    // "Admin" is passed over because the id is matched by case, and the third user because the
    // first match wins. Within that user PasswordX goes before Password, and "wins:1" is cut at
    // its colon.
    WriteText(root + "/DataSource/UserConfig.xml",
              "<UserConfig><Users>"
              "<User id=\"Admin\"><Password>" + platform::EncodePassword("other") + "</Password></User>"
              "<User id=\"admin\"><Password>" + platform::EncodePassword("plain") + "</Password>"
              "<PasswordX>" + PasswordX("wins:1") + "</PasswordX></User>"
              "<User id=\"admin\"><Password>" + platform::EncodePassword("later") + "</Password></User>"
              "</Users></UserConfig>");
    ::setenv("XDG_DATA_HOME", "/home/someone/.data", 1);
    // The environment variable has to be set before this call, which derives configRoot from it.
    const display::PageSettings settings = display::ReadPageSettings(root, "3");
    EXPECT_EQ(settings.hostRoot, root);
    EXPECT_EQ(settings.configRoot, "/home/someone/.data/DorivanClient");
    EXPECT_EQ(settings.screenId, "3");
    EXPECT_EQ(settings.serverHost, "127.0.0.1");
    EXPECT_EQ(settings.serverPort, "8090");
    EXPECT_EQ(settings.serverAccount, "admin");
    EXPECT_EQ(settings.serverPassword, "wins");
}

TEST_F(Settings, StoredPasswordFormAndAddressKeptAsWritten) {
    WriteText(root + "/config.xml",
              "<Configuration><DorivanServer><IPAddress>192.168.1.20</IPAddress></DorivanServer></Configuration>");
    WriteText(root + "/DataSource/UserConfig.xml",
              "<UserConfig><Users><User id=\"admin\"><Password>QbTzWrNs</Password></User></Users></UserConfig>");
    // With no PasswordX the Password element is decoded instead, and a missing port stays empty
    // rather than taking a default.
    const display::PageSettings settings = display::ReadPageSettings(root, "1");
    EXPECT_EQ(settings.serverHost, "192.168.1.20");
    EXPECT_EQ(settings.serverPort, "");
    EXPECT_EQ(settings.serverPassword, "a");  // the default administrator password
}

TEST_F(Settings, MissingOrDamagedFilesLeaveFieldsEmpty) {
    display::PageSettings settings = display::ReadPageSettings(root, "1");
    EXPECT_EQ(settings.serverHost, "");
    EXPECT_EQ(settings.serverPort, "");
    EXPECT_EQ(settings.serverPassword, "");
    // The account name doesn't come from the files, so it is set even when both are missing.
    EXPECT_EQ(settings.serverAccount, "admin");

    // The address itself is complete and only its closing tag is cut, yet the host must stay
    // empty: nothing is taken from a document that doesn't parse.
    WriteText(root + "/config.xml", "<Configuration><DorivanServer><IPAddress>1.2.3.4</IPAdd");
    WriteText(root + "/DataSource/UserConfig.xml",
              "<UserConfig><Users><User id=\"admin\"><Name>no password</Name></User>"
              "<User id=\"admin\"><Password>QbTzWrNs</Password></User></Users></UserConfig>");
    settings = display::ReadPageSettings(root, "1");
    EXPECT_EQ(settings.serverHost, "");
    EXPECT_EQ(settings.serverPassword, "");  // only the first "admin" counts
}

}  // namespace
