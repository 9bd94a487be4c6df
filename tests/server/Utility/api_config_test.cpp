// The POST body limit of config.xml: its default, a value read, and values
// that stop the start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/Utility/SystemConfig.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

// Loads a small config.xml that holds only the switch and the element under test, then checks the
// result of LoadSystemConfig and the limit it read. A result of 1 means the settings are usable, 0
// that the start must stop.
class PostLimitConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        dir = fs::temp_directory_path() / ("dorivan-postlimit-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "root");
        ::setenv("DORIVAN_ROOT", (dir / "root").c_str(), 1);
        ::setenv("DORIVAN_HOST_DIR", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Each call replaces the file. The stream is a temporary that closes at the end of its
    // statement, so the text is complete before it is loaded.
    int Load(const std::string& element, SystemConfig& config) {
        std::ofstream(dir / "config.xml") << "<Configuration><DorivanServer><Enable>1</Enable>" << element
                                          << "</DorivanServer></Configuration>";
        return LoadSystemConfig(config, dir.string());
    }
    fs::path dir;
};

TEST_F(PostLimitConfig, DefaultAndValue) {
    SystemConfig config;
    ASSERT_EQ(Load("", config), 1);
    EXPECT_EQ(config.maxPostBody, 4u * 1024 * 1024);
    ASSERT_EQ(Load("<MaxPostBody>1000</MaxPostBody>", config), 1);
    EXPECT_EQ(config.maxPostBody, 1000u);
    // This is 1024 * 1024 * 1024, the highest value accepted; one more is refused in the next
    // test.
    ASSERT_EQ(Load("<MaxPostBody>1073741824</MaxPostBody>", config), 1);
    EXPECT_EQ(config.maxPostBody, 1073741824u);
    // The layout of the file around the number is no part of it.
    ASSERT_EQ(Load("<MaxPostBody>\n\t 2048 \n</MaxPostBody>", config), 1);
    EXPECT_EQ(config.maxPostBody, 2048u);
}

TEST_F(PostLimitConfig, UnusableValuesStopTheStart) {
    for (const char* text : {"0", " 0 ", "-1", "4M", "", " ", "1 000", "1073741825", "99999999999"}) {
        SystemConfig config;
        EXPECT_EQ(Load(std::string("<MaxPostBody>") + text + "</MaxPostBody>", config), 0) << text;
    }
}

}  // namespace
