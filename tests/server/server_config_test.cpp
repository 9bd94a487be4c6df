// config.xml: the folder rules, the switches and the failures that stop a start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/Utility/SystemConfig.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

// Checks how config.xml becomes a SystemConfig, and how the folder names in it are mapped to
// paths. LoadSystemConfig is given no path, so the fixture builds a fresh temporary folder for
// each test and names it in the environment; a test then writes config.xml there, loads it and
// compares the fields. A return of 1 means loaded, 0 means the start must stop. FolderRules needs
// no file, since it calls ResolveConfigFolder directly with a made-up host folder.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("dorivan-config-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by a killed run with the same process id could still hold a config.xml,
        // and the check for a missing file relies on there being none.
        fs::remove_all(dir);
        fs::create_directories(dir / "root");
        setenv("DORIVAN_ROOT", (dir / "root").c_str(), 1);
        setenv("DORIVAN_HOST_DIR", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the load; a second call truncates the file and replaces the first text.
    void Write(const std::string& text) { std::ofstream(dir / "config.xml") << text; }
    fs::path dir;
};

struct FolderCase {
    const char* raw;
    const char* expected;  // "@" stands for the host folder, "%" for the drive root
};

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
        if (expected[0] == '@') expected = host + expected.substr(1);
        // For D:\web the expected "%/d/web" becomes root + "/d/web": the drive letter is lowered,
        // while Wall and DataSource in the C: row keep their case.
        if (expected[0] == '%') expected = root + expected.substr(1);
        EXPECT_EQ(ResolveConfigFolder(c.raw, host), expected) << c.raw;
    }
}

TEST_F(ConfigTest, ReadsEveryField) {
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
    EXPECT_EQ(c.rootDir, (dir / "webroot").string());
    EXPECT_EQ(c.dataSourceDir, (dir / "DataSource").string());
    EXPECT_EQ(c.useBase64, 1);
    EXPECT_EQ(c.useDigest, 0);
    EXPECT_EQ(c.browseDir, 1);
    // The file names no default documents; the load supplies these two, in this order.
    ASSERT_EQ(c.defaultDocuments.size(), 2u);
    EXPECT_EQ(c.defaultDocuments[0], "index.htm");
    EXPECT_EQ(c.defaultDocuments[1], "index.html");
}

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
    // Set beforehand, so that the 0 below can only come from the load and not from a default.
    c.enable = 1;
    ASSERT_EQ(LoadSystemConfig(c), 1);
    EXPECT_EQ(c.enable, 0);
    EXPECT_TRUE(c.defaultDocuments.empty());
}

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

TEST_F(ConfigTest, PortNumbersMayStandBetweenBlanks) {
    struct Row {
        const char* text;
        int port;  // -1: the start stops
    };
    // Blanks around the number are dropped, a blank inside it is not, and signs, hex and empty
    // text are refused. 65535 is the highest port taken; the last row is too long for a 64-bit
    // integer and must fail rather than wrap.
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
        if (row.port >= 0) EXPECT_EQ(c.tcpPort, row.port);
    }
}

}  // namespace
