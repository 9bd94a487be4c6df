// Where Dorivan's files live on Linux: the mapping of Windows drive paths,
// the folder rules for texts from configuration files, and the fixed folders
// (the program's own, host program, the user's data, pipes, registry file).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// $DORIVAN_ROOT, else $HOME/.local/share/dorivan.
std::string DriveRoot();

// True for "X:\..." / "X:/..." (a drive letter, a colon and a separator).
bool IsDrivePath(std::string_view text);

// "C:\WallLog" -> "<drive root>/c/WallLog". A text that is not a drive path
// is returned with its backslashes turned into '/'.
std::string MapDrivePath(std::string_view windowsPath);

// Folder texts from configuration files and callers: "/..." is absolute, a
// drive path is mapped, anything else is relative to `base`; backslashes are
// separators. The result has no trailing '/' (except for "/").
std::string ResolveFolder(std::string_view text, std::string_view base);

// Joins a folder and a name with exactly one '/'.
std::string JoinPath(std::string_view folder, std::string_view name);

// The folder of this program's file (/proc/self/exe), whatever
// DORIVAN_HOST_DIR says; "." when it cannot be read.
std::string ProgramFolder();

// Folder of /proc/self/exe, or $DORIVAN_HOST_DIR when set.
std::string HostFolder();

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; empty when neither is set. Not created.
std::string UserDataFolder();

// $DORIVAN_PIPE_DIR, else $XDG_RUNTIME_DIR/dorivan, else /tmp/dorivan-<uid>.
// CreatePipeFolder() makes it (mode 0700) and returns false when it cannot.
std::string PipeFolder();
bool CreatePipeFolder();
std::string PipePath(std::string_view name);

// $DORIVAN_REGISTRY, else <drive root>/registry.xml.
std::string RegistryPath();

// Creates a folder and its parents; true when it exists afterwards.
bool CreateFolderTree(const std::string& path, unsigned mode = 0755);

}  // namespace platform
