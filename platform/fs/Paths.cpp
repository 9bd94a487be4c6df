// Where Dorivan's files live: drive-path mapping, folder rules and the fixed
// folders, driven by the DORIVAN_* (and XDG) environment settings and
// /proc/self/exe.
#include "platform/fs/Paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Text.h"

namespace platform {

namespace {

// Turns environment settings and configuration texts into folder and file paths. A folder text
// enters through ResolveFolder, which hands drive paths to MapDrivePath and so places them under
// DriveRoot; NormaliseSeparators and JoinPath do the text work underneath. The environment is read
// again on each call and nothing is cached, so a changed setting shows in the next path asked for.
// Building a path creates nothing on disk: CreatePipeFolder and CreateFolderTree do that as
// separate steps.
std::string EnvOr(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
    return fallback;
}

// Backslashes become '/', runs of separators collapse and a trailing one goes.
std::string NormaliseSeparators(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Turned before the comparison below, so that a mixed run collapses too: "a\/b\" becomes
        // "a/b".
        if (ch == '\\') ch = '/';
        if (ch == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(ch);
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

std::string DriveRoot() {
    const char* root = std::getenv("DORIVAN_ROOT");
    if (root != nullptr && *root != '\0') return NormaliseSeparators(root);
    const char* home = std::getenv("HOME");
    std::string base = (home != nullptr && *home != '\0') ? home : "/tmp";
    return JoinPath(base, ".local/share/dorivan");
}

bool IsDrivePath(std::string_view text) {
    const char letter = base::ToLowerAscii(text.empty() ? '\0' : text[0]);
    // The third character must be a separator, so "C:" and "C:file" are not drive paths and stay
    // ordinary texts.
    return text.size() >= 3 && letter >= 'a' && letter <= 'z' && text[1] == ':' &&
           (text[2] == '\\' || text[2] == '/');
}

std::string MapDrivePath(std::string_view windowsPath) {
    if (!IsDrivePath(windowsPath)) return NormaliseSeparators(windowsPath);
    std::string drive(1, base::ToLowerAscii(windowsPath[0]));
    std::string mapped = JoinPath(DriveRoot(), drive);
    // Only the letter and colon are cut off: "C:\WallLog" leaves "/WallLog", and JoinPath drops
    // that leading '/' again.
    std::string rest = NormaliseSeparators(windowsPath.substr(2));
    // "C:\" leaves just "/"; joining it would put a trailing '/' on the drive's folder.
    if (rest == "/" || rest.empty()) return mapped;
    return JoinPath(mapped, rest);
}

std::string ResolveFolder(std::string_view text, std::string_view base) {
    if (IsDrivePath(text)) return MapDrivePath(text);
    // Tested on the text as written, before backslashes are turned, so only a real '/' makes it
    // absolute.
    if (!text.empty() && text[0] == '/') return NormaliseSeparators(text);
    // A leading backslash is relative to the base too: "\webroot" and
    // "webroot" name the same folder.
    std::string rest = NormaliseSeparators(text);
    std::string folder = NormaliseSeparators(base);
    if (rest.empty() || rest == "/") return folder;
    return JoinPath(folder, rest);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    size_t skip = 0;
    while (skip < name.size() && name[skip] == '/') ++skip;
    name.remove_prefix(skip);
    // With no folder the name stays relative: "" and "/x" give "x".
    if (out.empty()) return std::string(name);
    // The root already ends in its separator: "/" and "etc" give "/etc", not "//etc".
    if (out != "/") out.push_back('/');
    out.append(name);
    return out;
}

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    // readlink() writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    const std::string program(buffer, static_cast<size_t>(n));
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) return ".";
    // For a program directly in the root, the cut below would give an empty text.
    if (slash == 0) return "/";
    return program.substr(0, slash);
}

std::string HostFolder() {
    const char* host = std::getenv("DORIVAN_HOST_DIR");
    if (host != nullptr && *host != '\0') return NormaliseSeparators(host);
    return ProgramFolder();
}

std::string UserDataFolder() {
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return JoinPath(home, ".local/share");
    return {};
}

std::string PipeFolder() {
    const char* pipes = std::getenv("DORIVAN_PIPE_DIR");
    if (pipes != nullptr && *pipes != '\0') return NormaliseSeparators(pipes);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') return JoinPath(NormaliseSeparators(runtime), "dorivan");
    return "/tmp/dorivan-" + std::to_string(getuid());
}

bool CreatePipeFolder() {
    std::string folder = PipeFolder();
    if (!CreateFolderTree(folder, 0700)) return false;
    // Only our own, private folder will do: another user's folder in /tmp
    // could hand our pipes to someone else.
    struct stat info {};
    // lstat() judges the name itself, so a symbolic link there fails the folder test even when it
    // leads to a folder.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) return false;
    // mkdir() leaves an existing folder's mode alone and the umask may have taken bits from a new
    // one, so the exact mode is set here.
    if ((info.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

std::string PipePath(std::string_view name) { return JoinPath(PipeFolder(), name); }

std::string RegistryPath() { return EnvOr("DORIVAN_REGISTRY", JoinPath(DriveRoot(), "registry.xml")); }

bool CreateFolderTree(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    std::string partial;
    size_t pos = 0;
    // Makes each prefix in turn: "/a/b" gives "" (skipped), "/a", then "/a/b".
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        partial = path.substr(0, next);
        if (!partial.empty()) {
            // EEXIST also comes back for a plain file of that name; a deeper mkdir() or the final
            // stat() then fails.
            if (mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
        }
        pos = next + 1;
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace platform
