// config.xml: the folder rules, the switches, the connection settings and the
// failures that stop a start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/Debug.h"
#include "server/Utility/SystemConfig.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

// Writes small config.xml files into a folder of its own and checks what LoadSystemConfig makes of
// them: 1 with the fields filled in, or 0 when the start must stop. SetUp points two environment
// variables at that folder, which is how a load without a folder argument finds the file. The
// connection settings are driven by one table, and a message box sink collects the complaint of
// each refused value.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("dorivan-config-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "root");
        // The last argument makes setenv overwrite, so a value left by an earlier test does not
        // survive. This folder stands in for the drives: a path on D: is expected under its
        // subfolder d.
        setenv("DORIVAN_ROOT", (dir / "root").c_str(), 1);
        setenv("DORIVAN_HOST_DIR", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Each call replaces the earlier text, and the temporary stream closes at once, so a load
    // right after it reads the whole file.
    void Write(const std::string& text) { std::ofstream(dir / "config.xml") << text; }
    fs::path dir;
};

struct FolderCase {
    const char* raw;
    const char* expected;  // "@" stands for the host folder, "%" for the drive root
};

// A leading backslash still means a folder below the host folder, while a leading slash is an
// absolute path and stays as it is. A drive letter becomes a lower-case folder, but the rest keeps
// its case: "C:\Wall\DataSource" ends in "/c/Wall/DataSource".
TEST_F(ConfigTest, FolderRules) {
    const FolderCase cases[] = {
        {"webroot", "@/webroot"},
        {"\\webroot", "@/webroot"},
        {"web\\pages", "@/web/pages"},
        {"D:\\web", "%/d/web"},
        {"C:\\Wall\\DataSource", "%/c/Wall/DataSource"},
        {"/srv/web", "/srv/web"},
    };
    std::string host = "/opt/wall";
    std::string root = (dir / "root").string();
    for (const auto& c : cases) {
        std::string expected = c.expected;
        // Only the marker character is replaced, so "@/webroot" becomes "/opt/wall/webroot".
        if (expected[0] == '@') expected = host + expected.substr(1);
        if (expected[0] == '%') expected = root + expected.substr(1);
        EXPECT_EQ(ResolveConfigFolder(c.raw, host), expected) << c.raw;
    }
}

TEST_F(ConfigTest, ReadsEveryField) {
    // The raw string keeps the backslash before DataSource as a single character. The switches use
    // both accepted spellings, "1" and "true".
    Write(R"(<Configuration><DorivanServer>
        <Enable>1</Enable><IPAddress>127.0.0.1</IPAddress><TCPPort>8123</TCPPort>
        <RootDir><DirPath>webroot</DirPath></RootDir>
        <DataSourceDir><DirPath>\DataSource</DirPath></DataSourceDir>
        <Authentication><UseBase64>true</UseBase64><UseDigest>0</UseDigest></Authentication>
        <BrowseDir>1</BrowseDir></DorivanServer></Configuration>)");
    SystemConfig c;
    ASSERT_EQ(LoadSystemConfig(c), 1);
    EXPECT_EQ(c.enable, 1);
    EXPECT_EQ(c.ipAddress, "127.0.0.1");
    EXPECT_EQ(c.tcpPort, 8123);
    // Neither this folder nor DataSource was created, so a load does not require them to exist.
    EXPECT_EQ(c.rootDir, (dir / "webroot").string());
    EXPECT_EQ(c.dataSourceDir, (dir / "DataSource").string());
    EXPECT_EQ(c.useBase64, 1);
    EXPECT_EQ(c.useDigest, 0);
    EXPECT_EQ(c.browseDir, 1);
    // The file names no default documents, so these two, in this order, are what a server element
    // without them gets.
    ASSERT_EQ(c.defaultDocuments.size(), 2u);
    EXPECT_EQ(c.defaultDocuments[0], "index.htm");
    EXPECT_EQ(c.defaultDocuments[1], "index.html");
}

// A switch with an unknown spelling counts as off and does not stop the start, unlike a bad
// number.
TEST_F(ConfigTest, UpperCaseTrueEnablesNothing) {
    Write("<Configuration><DorivanServer><Enable>TRUE</Enable><BrowseDir>True</BrowseDir>"
          "</DorivanServer></Configuration>");
    SystemConfig c;
    ASSERT_EQ(LoadSystemConfig(c), 1);
    EXPECT_EQ(c.enable, 0);
    EXPECT_EQ(c.browseDir, 0);
}

TEST_F(ConfigTest, WithoutServerElementOnlyEnableIsCleared) {
    Write("<Configuration><Other/></Configuration>");
    SystemConfig c;
    // Set beforehand so that the clearing can be seen. The document list stays empty, which shows
    // that its defaults are filled in only when the server element is present.
    c.enable = 1;
    ASSERT_EQ(LoadSystemConfig(c), 1);
    EXPECT_EQ(c.enable, 0);
    EXPECT_TRUE(c.defaultDocuments.empty());
}

// The first load must come before any Write, as SetUp creates the folder but no config.xml.
TEST_F(ConfigTest, MissingUnparsableOrOutOfRangeFails) {
    SystemConfig c;
    EXPECT_EQ(LoadSystemConfig(c), 0);  // no file
    Write("<Configuration><DorivanServer><Enable>1</Enable>");
    EXPECT_EQ(LoadSystemConfig(c), 0);  // does not parse
    Write("<Configuration><DorivanServer><TCPPort>70000</TCPPort></DorivanServer></Configuration>");
    EXPECT_EQ(LoadSystemConfig(c), 0);
    Write("<Configuration><DorivanServer><TCPPort>80x</TCPPort></DorivanServer></Configuration>");
    EXPECT_EQ(LoadSystemConfig(c), 0);
    Write("<Configuration><DorivanServer><IPAddress>" + std::string(256, 'a') +
          "</IPAddress></DorivanServer></Configuration>");
    EXPECT_EQ(LoadSystemConfig(c), 0);
}

// White space around the number, line ends included, is dropped and leading zeros are allowed.
// Signs, inner blanks, hexadecimal and an empty element are refused. Port 0 is a valid value, so
// -1 marks the rows that must fail.
TEST_F(ConfigTest, PortNumbersMayStandBetweenBlanks) {
    struct Row {
        const char* text;
        int port;  // -1: the start stops
    };
    const Row rows[] = {
        {"8080", 8080},  {" 8080 ", 8080},  {"\n\t\t8080\n\t", 8080}, {"\r\n8080\r\n", 8080},
        {"0", 0},        {"65535", 65535},  {"0008080", 8080},      {" 65536 ", -1},
        {"80x", -1},     {"8 080", -1},     {"-1", -1},             {"+80", -1},
        {"", -1},        {"   ", -1},       {"0x50", -1},           {"99999999999999999999999", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.text + "\"");
        Write(std::string("<Configuration><DorivanServer><TCPPort>") + row.text + "</TCPPort></DorivanServer></Configuration>");
        SystemConfig c;
        ASSERT_EQ(LoadSystemConfig(c), row.port < 0 ? 0 : 1);
        if (row.port >= 0) {
            EXPECT_EQ(c.tcpPort, row.port);
        }
    }
}

// The message box lines of a start, kept while a test runs.
std::vector<std::string> complaints;
// The text is copied into a string, so the view does not have to stay valid after the call.
void KeepComplaint(std::string_view text) { complaints.emplace_back(text); }

// The pointer to a member lets one loop read and compare every setting in the table without code
// for each field.
struct ConnectionSetting {
    const char* element;
    uint32_t SystemConfig::*field;
    uint32_t defaultValue;
};

// Both tests below walk this table, so a new row is covered by both. Its element name also selects
// the range: names with "Timeout" in them are checked as seconds, the others as counts.
const ConnectionSetting kConnectionSettings[] = {
    {"HeaderTimeout", &SystemConfig::headerTimeout, 30},
    {"BodyTimeout", &SystemConfig::bodyTimeout, 30},
    {"SendTimeout", &SystemConfig::sendTimeout, 30},
    {"IdleTimeout", &SystemConfig::idleTimeout, 30},
    {"MaxConnections", &SystemConfig::maxConnections, 16384},
    {"MaxConnectionsPerAddress", &SystemConfig::maxConnectionsPerAddress, 512},
};

TEST_F(ConfigTest, ConnectionSettingsDefaultWhenAbsent) {
    Write("<Configuration><DorivanServer><Enable>1</Enable></DorivanServer></Configuration>");
    SystemConfig c;
    // 7 is no setting's default, so the test fails if a load leaves an old value in place when the
    // element is absent.
    c.idleTimeout = 7;
    c.maxConnections = 7;
    ASSERT_EQ(LoadSystemConfig(c), 1);
    for (const ConnectionSetting& setting : kConnectionSettings) {
        EXPECT_EQ(c.*setting.field, setting.defaultValue) << setting.element;
    }
}

// Timeouts run from 1 to 3600 and counts from 1 to 1048576. The row "3601" therefore fails for a
// timeout but is read as 3601 for a count.
TEST_F(ConfigTest, ConnectionSettingsAreStrictNumbersInTheirRange) {
    struct Row {
        const char* text;
        long long timeout;      // seconds read, -1: the start stops
        long long connections;  // count read, -1: the start stops
    };
    const Row rows[] = {
        {"1", 1, 1},
        {"30", 30, 30},
        {" 45 ", 45, 45},
        {"\n\t\t120\n\t", 120, 120},
        {"\r\n600\r\n", 600, 600},
        {"0003600", 3600, 3600},
        {"3601", -1, 3601},
        {"16384", -1, 16384},
        {"1048576", -1, 1048576},
        {"1048577", -1, -1},
        {"0", -1, -1},
        {" 0 ", -1, -1},
        {"-1", -1, -1},
        {"+5", -1, -1},
        {"5s", -1, -1},
        {"5 0", -1, -1},
        {"0x10", -1, -1},
        {"1.5", -1, -1},
        {"", -1, -1},
        {"  ", -1, -1},
        {"99999999999999999999999", -1, -1},
    };
    platform::SetMessageBoxSink(KeepComplaint);
    for (const ConnectionSetting& setting : kConnectionSettings) {
        const bool timeout = std::string_view(setting.element).find("Timeout") != std::string_view::npos;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(setting.element) + " \"" + row.text + "\"");
            Write(std::string("<Configuration><DorivanServer><Enable>1</Enable><") + setting.element + ">" + row.text +
                  "</" + setting.element + "></DorivanServer></Configuration>");
            // Emptied for each row, so the single line expected after a refusal comes from this
            // load.
            complaints.clear();
            SystemConfig c;
            const long long expected = timeout ? row.timeout : row.connections;
            ASSERT_EQ(LoadSystemConfig(c), expected < 0 ? 0 : 1);
            if (expected < 0) {
                // The start stops with a line that names the setting.
                ASSERT_EQ(complaints.size(), 1u);
                EXPECT_NE(complaints[0].find(setting.element), std::string::npos) << complaints[0];
                // After a refused load the fields are not looked at; a caller has only the result
                // to go by.
                continue;
            }
            EXPECT_TRUE(complaints.empty());
            EXPECT_EQ(c.*setting.field, static_cast<uint32_t>(expected));
            // The others keep their defaults.
            for (const ConnectionSetting& other : kConnectionSettings) {
                // The addresses are compared because several settings share the default 30 and
                // values could not tell them apart.
                if (&other != &setting) {
                    EXPECT_EQ(c.*other.field, other.defaultValue) << other.element;
                }
            }
        }
    }
    platform::SetMessageBoxSink(nullptr);
}

}  // namespace
