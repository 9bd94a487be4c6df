// The user's special folders from the XDG user directories (see SpecialFolders.h).
#include "platform/fs/SpecialFolders.h"

#include <cstdlib>

#include "base/Text.h"
#include "platform/system/System.h"

namespace platform {

namespace {

// Finds the path of a well-known user folder from HOME, the XDG variables and the desktop's
// user-dirs.dirs file. SpecialFolderPath answers the home and base folders from the environment
// alone; for the others it finds the row in kUserDirs, reads the file and lets UserDirFromText
// pick out the key. Nothing is cached, so the file is read again for each such request.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// $XDG_..._HOME when it is an absolute path (the rule of the base
// directory specification), else $HOME/<fallback>.
std::string BaseDirectory(const char* variable, const char* fallback, const std::string& home) {
    std::string value = Environment(variable);
    // A relative value is ignored like an unset one: with home "/home/u", ".config" then gives
    // "/home/u/.config".
    if (!value.empty() && value.front() == '/') return value;
    return home + "/" + fallback;
}

struct UserDirRow {
    SpecialFolder folder;
    const char* key;
    const char* fallback;  // under $HOME; empty: $HOME itself
};

constexpr UserDirRow kUserDirs[] = {
    {SpecialFolder::Desktop, "XDG_DESKTOP_DIR", "Desktop"},
    {SpecialFolder::Documents, "XDG_DOCUMENTS_DIR", ""},
    {SpecialFolder::Music, "XDG_MUSIC_DIR", ""},
    {SpecialFolder::Pictures, "XDG_PICTURES_DIR", ""},
    {SpecialFolder::Videos, "XDG_VIDEOS_DIR", ""},
    {SpecialFolder::Templates, "XDG_TEMPLATES_DIR", ""},
};

}  // namespace

std::string UserDirFromText(std::string_view text, std::string_view key, std::string_view home) {
    // Overwritten by each usable line of the key; a later malformed line is skipped and leaves the
    // earlier value standing.
    std::string found;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = base::Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        size_t equals = line.find('=');
        // The whole trimmed name must match, so a longer name that merely begins with the key is
        // passed over.
        if (equals == std::string_view::npos || base::Trim(line.substr(0, equals)) != key) continue;
        std::string_view value = base::Trim(line.substr(equals + 1));
        // The length test matters for a lone quote, which is both first and last character.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        // With home "/home/u", "$HOME/Music/" becomes "/home/u/Music/" and then loses its trailing
        // '/'.
        value = value.substr(1, value.size() - 2);
        // The file names "$HOME/..." or an absolute path, nothing else.
        if (value == "$HOME")
            found.assign(home);
        else if (value.substr(0, 6) == "$HOME/")
            found = std::string(home) + std::string(value.substr(5));
        else if (!value.empty() && value.front() == '/')
            found.assign(value);
        else
            continue;
        while (found.size() > 1 && found.back() == '/') found.pop_back();
    }
    return found;  // the last line of the key wins, as the shell reading it would
}

std::string SpecialFolderPath(SpecialFolder folder) {
    std::string home = Environment("HOME");
    // Without HOME even an absolute XDG variable is not consulted.
    if (home.empty()) return {};
    switch (folder) {
        case SpecialFolder::Home: return home;
        case SpecialFolder::Config: return BaseDirectory("XDG_CONFIG_HOME", ".config", home);
        case SpecialFolder::Data: return BaseDirectory("XDG_DATA_HOME", ".local/share", home);
        case SpecialFolder::Cache: return BaseDirectory("XDG_CACHE_HOME", ".cache", home);
        default: break;
    }
    for (const UserDirRow& row : kUserDirs) {
        if (row.folder != folder) continue;
        std::optional<std::string> text = ReadFile(BaseDirectory("XDG_CONFIG_HOME", ".config", home) + "/user-dirs.dirs",
                                                   1u << 16);
        // A missing file, an absent key and an unusable value all end as an empty path, and so in
        // the row's fallback.
        std::string path = text ? UserDirFromText(*text, row.key, home) : std::string();
        if (!path.empty()) return path;
        return *row.fallback ? home + "/" + row.fallback : home;
    }
    return {};
}

}  // namespace platform
