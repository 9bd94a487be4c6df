// Private temporary folders for tests, with the DORIVAN_* settings pointed
// into them so that nothing touches the user's files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <stdlib.h>

namespace testing_support {

// The wall host's layout: the root and the host folder are `root` itself,
// the pipes and the registry live inside it.
inline void PointSettingsAt(const std::string& root) {
    ::setenv("DORIVAN_ROOT", root.c_str(), 1);
    ::setenv("DORIVAN_PIPE_DIR", (root + "/pipes").c_str(), 1);
    ::setenv("DORIVAN_REGISTRY", (root + "/registry.xml").c_str(), 1);
    ::setenv("DORIVAN_HOST_DIR", root.c_str(), 1);
}

// A whole server's layout: the host folder is `dir`, the root (holding the
// registry) is dir/root, the pipes dir/pipes.
inline void PointServerSettingsAt(const std::filesystem::path& dir) {
    ::setenv("DORIVAN_ROOT", (dir / "root").c_str(), 1);
    ::setenv("DORIVAN_REGISTRY", (dir / "root" / "registry.xml").c_str(), 1);
    ::setenv("DORIVAN_PIPE_DIR", (dir / "pipes").c_str(), 1);
    ::setenv("DORIVAN_HOST_DIR", dir.c_str(), 1);
}

// A fresh "/tmp/<prefix>-XXXXXX" folder with the settings pointed at it as
// above; empty (and the settings untouched) when none could be made.
inline std::string MakeSettingsFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    PointSettingsAt(pattern);
    return pattern;
}

// A folder under $TMPDIR (or /tmp) holding separate root, pipe, registry and
// host places, removed with everything in it when the object goes.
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

// A private "$TMPDIR/<prefix>-XXXXXX" folder (under /tmp without TMPDIR),
// removed with its contents when the object goes; the settings are left
// alone. The path is empty when none could be made.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data())) path = pattern;
    }
    // The folder goes with the object it was moved into.
    ScratchFolder(ScratchFolder&& other) noexcept : path(std::exchange(other.path, {})) {}
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

}  // namespace testing_support
