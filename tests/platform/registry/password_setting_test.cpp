// The stored-password settings: the key and the default administrator's
// stored password come from the registry file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/registry/PasswordSetting.h"

namespace {

using namespace platform;

// The settings are read once per process, so they are checked in a fresh one.
TEST(PasswordFormDeathTest, SettingsComeFromTheRegistryFile) {
    // In this style each EXPECT_EXIT runs the test program anew, and the child repeats this test
    // from the top up to its own statement. It thus starts with settings not yet read, and makes
    // its own folder and registry file under its own process id.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto folder = std::filesystem::temp_directory_path() /
                        ("password-settings-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(folder);
    const auto registry = folder / "registry.xml";
    {
        std::ofstream file(registry);
        file << "<Registry><Key name=\"HKLM\\SOFTWARE\\Dorivan\\Settings\">"
                "<Value name=\"PasswordKey\" type=\"REG_SZ\">0123456789ABCDEF</Value>"
                "<Value name=\"AdminPassword\" type=\"REG_SZ\">fy+y/+tp</Value>"
                "</Key></Registry>";
    }
    // The environment is changed only in the child, before the first use of a setting. Exit code 0
    // means that encoding and decoding both agree with the file.
    EXPECT_EXIT(
        {
            ::setenv("DORIVAN_REGISTRY", registry.c_str(), 1);
            ::setenv("DORIVAN_ROOT", folder.c_str(), 1);
            const bool ok = EncodePassword("admin") == "fy+y/+tp" && DecodePassword(AdminPasswordSetting()) == "admin";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // With no file at the given path the built-in values apply, and they must fit each other: the
    // default stored password decodes to "a" with the default key.
    EXPECT_EXIT(
        {
            ::setenv("DORIVAN_REGISTRY", (folder / "absent.xml").c_str(), 1);
            ::setenv("DORIVAN_ROOT", folder.c_str(), 1);
            const bool ok = AdminPasswordSetting() == "QbTzWrNs" && DecodePassword(AdminPasswordSetting()) == "a";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(folder);
}

}  // namespace
