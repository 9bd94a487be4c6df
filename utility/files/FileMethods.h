// The file, folder and XML file methods the control gives a page: whole
// text files read and written, choosers, special folders, existence and
// writability probes, folder trees and the file manager; and the two helpers
// other features share (CreateFolderTree, PercentEscape).
//
// Paths from a page are Windows-style or Linux paths: "X:\..." maps through
// the platform's drive mapping, "/..." is taken as it is, and any other text
// is relative to the root of the control's current drive. The current drive
// is the control's own setting (it follows the last drive a folder tree was
// made on), passed per call rather than kept in the process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window/FileChooser.h"

namespace korvane {

// Longest file a whole-file read takes.
constexpr size_t kMaxWholeFile = 64u << 20;

// Members run on the page's thread, so only regular files are opened: a
// FIFO nobody writes, a device or a socket would never answer.
// True when `path` is a regular file that opens for reading.
bool IsReadableRegularFile(const std::string& path);
// The whole of a regular file; nullopt for anything else, for a file that
// cannot be read and for one larger than `limit`.
std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit);

// The local path of a page's path text; `currentDrive` a letter, either case.
std::string LocalPath(std::string_view text, char currentDrive);

// Creates the folder and every missing parent. A drive in the path becomes
// the current drive (false, and the drive unchanged, for a token before ':'
// that is no drive letter); a path without one is taken from the root of
// `currentDrive`. False for an empty path or a level that cannot be made
// (the levels made before it stay).
bool CreateFolderTree(std::string_view path, char& currentDrive);

// Kind 1 escapes ! " # $ % & ' ; and kind 2 the characters Windows forbids
// in file names (" * / : < > ? \ |) as %XX; any other kind, and every other
// byte, stays as it is.
std::string PercentEscape(std::string_view text, int kind);

enum class FileReadResult { Ok, CannotOpen, TooLarge };

struct FileText {
    FileReadResult result = FileReadResult::CannotOpen;
    std::string text;  // UTF-8, up to the first zero character
};

struct FileManagerSettings {
    // Opens a folder in the desktop's file manager.
    std::string opener = "/usr/bin/xdg-open";
    // Asks the desktop's file manager (org.freedesktop.FileManager1) to show
    // a file selected; when that fails, the file's folder is opened instead.
    std::string dbusSend = "/usr/bin/dbus-send";
};

class CFileMethods {
public:
    // `chooser` may be null: every chooser then answers as cancelled.
    explicit CFileMethods(platform::IFileChooser* chooser = nullptr, FileManagerSettings settings = {});

    // ReadXMLFile: the text of a UTF-8 (with or without mark), UTF-16 LE or
    // BE (with mark) file; CannotOpen for a file that cannot be read,
    // TooLarge (also said on the debug output) beyond kMaxWholeFile.
    FileText ReadXMLFile(const std::string& fileName) const;
    // WriteXmlFile: "success" or "fail". Adds ".xml" unless the name ends in
    // ".xml" or ".xls" (any case); makes the folder; writes a UTF-8 mark and
    // the content atomically, so a failed write leaves the old file.
    std::string WriteXmlFile(const std::string& folder, const std::string& fileName, const std::string& content);
    // OpenFileDialog: the chosen path; nullopt when cancelled or when the
    // filter (255) or file name (259) is too long. `filter` is
    // "name|pattern[;pattern]|name|pattern...".
    std::optional<std::string> OpenFileDialog(unsigned isOpen, const std::string& extension,
                                              const std::string& filter, const std::string& fileName);
    // GetFolderPath: the path of a special folder by its Windows folder id
    // (CSIDL), empty for an id without a folder here.
    std::string GetFolderPath(long folderId) const;
    // OpenFolderDialog: the chosen folder, empty when cancelled.
    std::string OpenFolderDialog(const std::string& title, const std::string& rootFolder);
    // CheckFolderPath: "success" when a file can be made in the folder. The
    // probe is a new file under a unique name, removed again; no file of
    // the user's is touched.
    std::string CheckFolderPath(const std::string& folder) const;
    // isExistsFile: "1" when the file is a regular file that can be opened
    // for reading, else "0".
    std::string isExistsFile(const std::string& fileName) const;
    // CreateFolder: "success" or "fail".
    std::string CreateFolder(const std::string& folder);
    // OpenExplorer: a path ending in ':' or '\' (or '/') is a folder to open,
    // any other a file (a regular one) to show selected. False (S_FALSE) when
    // it does not exist; the file manager is started with an argument vector.
    bool OpenExplorer(const std::string& path);

    char CurrentDrive() const { return currentDrive; }

private:
    platform::IFileChooser* chooser;
    FileManagerSettings settings;
    char currentDrive = 'C';
};

}  // namespace korvane
