// The user's special folders (desktop, documents, pictures...) as the
// desktop names them in the XDG user directories file, for controls that
// hand a page the path of a well-known folder.
#pragma once

#include <string>
#include <string_view>

namespace platform {

enum class SpecialFolder { Home, Desktop, Documents, Music, Pictures, Videos, Templates, Config, Data, Cache };

// The folder's path, whether or not it exists (nothing is created); empty
// when HOME is unset. The user folders come from
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), falling back as
// xdg-user-dir does: $HOME/Desktop for the desktop, $HOME for the others.
std::string SpecialFolderPath(SpecialFolder folder);

// The value of `key` (XDG_DESKTOP_DIR...) in the text of a user-dirs.dirs
// file: a quoted "$HOME/..." or absolute path; empty when absent or not of
// that form.
std::string UserDirFromText(std::string_view text, std::string_view key, std::string_view home);

}  // namespace platform
