// A private temporary folder for one test, with the DORIVAN_* settings
// pointed into it so that nothing touches the user's files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace testing_support {

class TestFolder {
public:
    TestFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/dorivan-test-XXXXXX";
        char* made = mkdtemp(pattern.data());
        path = made ? made : "";
        setenv("DORIVAN_ROOT", (path + "/root").c_str(), 1);
        setenv("DORIVAN_PIPE_DIR", (path + "/pipes").c_str(), 1);
        setenv("DORIVAN_REGISTRY", (path + "/registry.xml").c_str(), 1);
        setenv("DORIVAN_HOST_DIR", (path + "/host").c_str(), 1);
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    std::string path;
};

}  // namespace testing_support
