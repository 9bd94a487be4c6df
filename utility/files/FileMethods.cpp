// The file, folder and XML file methods (see FileMethods.h).
#include "utility/files/FileMethods.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/Codec.h"
#include "base/Text.h"
#include "platform/system/Debug.h"
#include "platform/fs/Paths.h"
#include "platform/process/Process.h"
#include "platform/fs/ReadOnlyFile.h"
#include "platform/fs/SpecialFolders.h"
#include "platform/system/System.h"

namespace korvane {

namespace {

constexpr size_t kMaxFilter = 255;    // the chooser's filter buffer less its terminator
constexpr size_t kMaxFileName = 259;  // the chooser's file-name buffer less its terminator

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// One escape for one kind. The same character may stand under both kinds, as '"' does, so a lookup
// has to match kind and character together.
struct EscapeRow {
    int kind;
    char character;
    const char* replacement;
};

constexpr EscapeRow kEscapes[] = {
    {1, '!', "%21"}, {1, '"', "%22"}, {1, '#', "%23"}, {1, '$', "%24"}, {1, '%', "%25"},
    {1, '&', "%26"}, {1, '\'', "%27"}, {1, ';', "%3B"},
    {2, '"', "%22"}, {2, '*', "%2A"}, {2, '/', "%2F"}, {2, ':', "%3A"}, {2, '<', "%3C"},
    {2, '>', "%3E"}, {2, '?', "%3F"}, {2, '\\', "%5C"}, {2, '|', "%7C"},
};

// Windows folder ids (CSIDL values) and the folders that stand for them here.
struct FolderRow {
    long id;
    const char* name;
    platform::SpecialFolder folder;
};

// Ids are compared whole, so an id with extra flag bits set finds no row. Two ids, 0x0000 and
// 0x0010, lead to the same desktop folder.
constexpr FolderRow kFolders[] = {
    {0x0000, "CSIDL_DESKTOP", platform::SpecialFolder::Desktop},
    {0x0005, "CSIDL_PERSONAL", platform::SpecialFolder::Documents},
    {0x000d, "CSIDL_MYMUSIC", platform::SpecialFolder::Music},
    {0x000e, "CSIDL_MYVIDEO", platform::SpecialFolder::Videos},
    {0x0010, "CSIDL_DESKTOPDIRECTORY", platform::SpecialFolder::Desktop},
    {0x0015, "CSIDL_TEMPLATES", platform::SpecialFolder::Templates},
    {0x001a, "CSIDL_APPDATA", platform::SpecialFolder::Config},
    {0x001c, "CSIDL_LOCAL_APPDATA", platform::SpecialFolder::Data},
    {0x0020, "CSIDL_INTERNET_CACHE", platform::SpecialFolder::Cache},
    {0x0027, "CSIDL_MYPICTURES", platform::SpecialFolder::Pictures},
    {0x0028, "CSIDL_PROFILE", platform::SpecialFolder::Home},
};

// Text files name their encoding by a mark; without one they are UTF-8.
std::string DecodeText(const std::string& bytes) {
    // substr stops at the end of the text, so a file shorter than the mark compares unequal
    // instead of being read past its end.
    auto startsWith = [&](std::string_view mark) { return std::string_view(bytes).substr(0, mark.size()) == mark; };
    if (startsWith("\xFF\xFE") || startsWith("\xFE\xFF")) {
        const bool little = bytes[0] == '\xFF';
        std::vector<uint16_t> units;
        units.reserve(bytes.size() / 2);
        // Starts behind the two-byte mark and takes whole pairs; an odd last byte is dropped. The
        // bytes FF FE 41 00 and FE FF 00 41 both give the unit 0x0041.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            auto low = static_cast<uint8_t>(bytes[little ? i : i + 1]);
            auto high = static_cast<uint8_t>(bytes[little ? i + 1 : i]);
            units.push_back(static_cast<uint16_t>(low | (high << 8)));
        }
        // The converter gets only a pointer, so the list needs its own terminator; it also covers
        // a file that holds nothing but the mark.
        units.push_back(0);
        return base::Utf8FromUtf16(units.data());  // ends at the first zero character
    }
    std::string_view text(bytes);
    if (startsWith("\xEF\xBB\xBF")) text.remove_prefix(3);
    text = text.substr(0, text.find('\0'));
    return base::ValidUtf8(text);
}

bool EndsWithXmlOrXls(std::string_view name) {
    return base::EndsWithNoCase(name, ".xml") || base::EndsWithNoCase(name, ".xls");
}

// "file://" and the path with every byte but the unreserved ones and '/'
// escaped, so the text carries no separator of the tool it is handed to.
std::string FileUri(std::string_view path) {
    std::string uri = "file://";
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        uri += base::PercentEncode(path.substr(at, slash - at));
        if (slash < path.size()) uri += '/';
        at = slash + 1;
    }
    return uri;
}

// A failed start is only logged. OpenExplorer does not learn of it, and the call may also come
// from the exit callback there, when no caller is left to tell.
void StartOpener(const std::string& opener, const std::string& folder) {
    if (platform::SpawnProcess(opener, {folder}) < 0)
        platform::DebugOutput("OpenExplorer: %s cannot be started to open %s\n", opener.c_str(), folder.c_str());
}

// Splits at every bar first, then pairs the items up. "Video|*.mp4;*.avi|All|*.*" gives two rows,
// the first with two patterns. The items are views into the caller's text, so the rows copy what
// they keep.
std::vector<platform::FileFilter> ParseFilter(std::string_view filter) {
    std::vector<std::string_view> items;
    while (!filter.empty()) {
        size_t bar = filter.find('|');
        items.push_back(filter.substr(0, bar));
        filter = bar == std::string_view::npos ? std::string_view{} : filter.substr(bar + 1);
    }
    std::vector<platform::FileFilter> filters;
    // Needs a name and its patterns, so a last name without patterns is left out.
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i].empty()) break;  // the list ends at an empty name, as "||" ends it
        platform::FileFilter row;
        row.name.assign(items[i]);
        std::string_view patterns = items[i + 1];
        while (!patterns.empty()) {
            size_t semicolon = patterns.find(';');
            std::string_view pattern = base::Trim(patterns.substr(0, semicolon));
            // Blank patterns are skipped: "*.jpg; *.png;" gives two patterns, not three.
            if (!pattern.empty()) row.patterns.emplace_back(pattern);
            patterns = semicolon == std::string_view::npos ? std::string_view{} : patterns.substr(semicolon + 1);
        }
        filters.push_back(std::move(row));
    }
    return filters;
}

}  // namespace

bool IsReadableRegularFile(const std::string& path) {
    platform::ReadOnlyFile file;
    return !path.empty() && file.Open(path.c_str()) == platform::ReadOnlyFile::Kind::File;
}

std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit) {
    platform::ReadOnlyFile file;
    // The reported size is held against the limit before the buffer is allocated, so an oversized
    // file costs no memory.
    if (path.empty() || file.Open(path.c_str()) != platform::ReadOnlyFile::Kind::File || file.Size() > limit)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(file.Size()), '\0');
    size_t got = 0;
    // A file that grows while it is read is read up to the bound.
    for (;;) {
        // A full buffer does not prove the end of the file, so it is enlarged and read again until
        // a read gives 0 bytes. It may grow to one byte over the limit: with a limit of 100, a
        // file of 100 bytes gets a buffer of 101 and ends there, while one that has grown to 101
        // fills it and is refused.
        if (got == bytes.size()) {
            if (bytes.size() > limit) return std::nullopt;
            bytes.resize(std::min(limit + 1, bytes.size() + 65536));
            if (got == bytes.size()) return std::nullopt;
        }
        long n = file.ReadAt(bytes.data() + got, bytes.size() - got, got);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > limit) return std::nullopt;
    // Cuts off the unused room, also when the file turned out shorter than its reported size.
    bytes.resize(got);
    return bytes;
}

// A drive letter in the text wins over the current drive. "D:clips" is taken from the root of D,
// as "D:\clips", since no folder per drive is kept. Empty text gives an empty path, which callers
// such as ReadXMLFile and WriteXmlFile take as failure.
std::string LocalPath(std::string_view text, char currentDrive) {
    if (text.empty()) return {};
    if (text.size() >= 2 && IsLetter(text[0]) && text[1] == ':')
        return platform::MapDrivePath(std::string(1, text[0]) + ":\\" + std::string(text.substr(2)));
    if (text[0] == '/') return platform::MapDrivePath(text);
    return platform::MapDrivePath(std::string(1, currentDrive) + ":\\" + std::string(text));
}

bool CreateFolderTree(std::string_view path, char& currentDrive) {
    if (path.empty()) return false;
    if (path[0] == '/') return platform::CreateFolderTree(platform::MapDrivePath(path));
    size_t colon = path.find(':');
    if (colon != std::string_view::npos) {
        // The colon must be the second character, behind a letter. "ab:\x" and "1:\x" are refused
        // here, before the drive is touched.
        if (colon != 1 || !IsLetter(path[0])) return false;
        // The drive is stored in upper case, 'd' as 'D', and before any folder is made, so it
        // stays changed even when the creation below fails.
        currentDrive = static_cast<char>(path[0] >= 'a' ? path[0] - 'a' + 'A' : path[0]);
        path.remove_prefix(2);
    }
    // A bare "D:" leaves nothing behind the drive. LocalPath would answer empty text with an empty
    // path, so the root of the drive is passed instead.
    return platform::CreateFolderTree(LocalPath(path.empty() ? std::string_view("\\") : path, currentDrive));
}

// Walks the input, not the output, so a '%' it has written is never escaped again: kind 1 turns
// "a%b" into "a%25b". Kind 2 leaves '%' as it is.
std::string PercentEscape(std::string_view text, int kind) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const char* replacement = nullptr;
        for (const EscapeRow& row : kEscapes)
            if (row.kind == kind && row.character == c) replacement = row.replacement;
        if (replacement)
            out += replacement;
        else
            out += c;
    }
    return out;
}

// The chooser is kept as a plain pointer and not owned, so it must outlive this object.
CFileMethods::CFileMethods(platform::IFileChooser* chooserToUse, FileManagerSettings settingsToUse)
    : chooser(chooserToUse), settings(std::move(settingsToUse)) {}

FileText CFileMethods::ReadXMLFile(const std::string& fileName) const {
    FileText out;
    std::string path = LocalPath(fileName, currentDrive);
    if (path.empty()) return out;
    std::optional<std::string> bytes = ReadRegularFile(path, kMaxWholeFile);
    // ReadRegularFile gives the same empty answer for every failure, so the size is asked for
    // again here to tell a file that is too large from one that cannot be opened. The error_code
    // forms keep a file that has vanished meanwhile from throwing.
    if (!bytes) {
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > kMaxWholeFile) {
            platform::DebugOutput("ReadXMLFile: %s is larger than %zu bytes\n", path.c_str(), kMaxWholeFile);
            out.result = FileReadResult::TooLarge;
        }
        return out;
    }
    out.result = FileReadResult::Ok;
    out.text = DecodeText(*bytes);
    return out;
}

std::string CFileMethods::WriteXmlFile(const std::string& folder, const std::string& fileName,
                                       const std::string& content) {
    std::string folderPath = LocalPath(folder, currentDrive);
    if (folderPath.empty() || fileName.empty()) return "fail";
    // Gets the page's own text, not the mapped path, so that a drive named in it can become the
    // current drive. That happens only when the folder has to be made; an existing one leaves the
    // drive alone.
    if (!platform::FolderExists(folderPath) && !CreateFolderTree(folder, currentDrive)) return "fail";
    std::string name = fileName;
    // "report" becomes "report.xml" and "a.txt" becomes "a.txt.xml", while "report.XLS" stays as
    // it is.
    if (!EndsWithXmlOrXls(name)) name += ".xml";
    std::string path = platform::JoinPath(LocalPath(folder, currentDrive), platform::MapDrivePath(name));
    std::string_view body(content);
    // The content ends at its first zero character, the same rule DecodeText follows, and the mark
    // put before it is the one DecodeText strips, so ReadXMLFile can read the file back.
    body = body.substr(0, body.find('\0'));
    std::string bytes = "\xEF\xBB\xBF";
    bytes += body;
    // Atomic: a write that fails leaves the file as it was.
    return platform::WriteFileAtomic(path, bytes) ? "success" : "fail";
}

std::optional<std::string> CFileMethods::OpenFileDialog(unsigned isOpen, const std::string& extension,
                                                        const std::string& filter, const std::string& fileName) {
    // Both limits count bytes, not characters, so a name with many non-ASCII letters reaches them
    // sooner.
    if (filter.size() > kMaxFilter || fileName.size() > kMaxFileName) {
        platform::DebugOutput("OpenFileDialog: a filter of at most %zu and a file name of at most %zu bytes\n",
                              kMaxFilter, kMaxFileName);
        return std::nullopt;
    }
    if (!chooser) return std::nullopt;
    platform::FileChoiceRequest request;
    request.open = isOpen != 0;
    request.filters = ParseFilter(filter);
    // A bare name such as "clip.avi" is only a suggestion and goes on unchanged; mapping it would
    // tie it to the root of the current drive.
    bool isPath = fileName.find_first_of("\\/:") != std::string::npos;
    request.fileName = isPath ? LocalPath(fileName, currentDrive) : fileName;
    std::optional<std::string> chosen = chooser->ChooseFile(request);
    if (!chosen || chosen->empty()) return std::nullopt;
    // A saved name the user typed without an extension gets the default one.
    if (!request.open && !extension.empty()) {
        size_t slash = chosen->rfind('/');
        // Only the last part of the path is searched for a dot: "/data/v1.2/clip" with "mp4"
        // becomes "/data/v1.2/clip.mp4". The extension is expected without its own dot, since one
        // is added.
        std::string_view last = std::string_view(*chosen).substr(slash == std::string::npos ? 0 : slash + 1);
        if (last.find('.') == std::string_view::npos) *chosen += "." + extension;
    }
    return chosen;
}

std::string CFileMethods::GetFolderPath(long folderId) const {
    for (const FolderRow& row : kFolders)
        if (row.id == folderId) return platform::SpecialFolderPath(row.folder);
    return {};
}

std::string CFileMethods::OpenFolderDialog(const std::string& title, const std::string& rootFolder) {
    if (!chooser) return {};
    std::optional<std::string> chosen = chooser->ChooseFolder(title, LocalPath(rootFolder, currentDrive));
    return chosen ? *chosen : std::string();
}

std::string CFileMethods::CheckFolderPath(const std::string& folder) const {
    std::string path = LocalPath(folder, currentDrive);
    std::error_code error;
    // This lets a path to a plain file through as well; creating the probe beneath it then fails,
    // and the answer is still "fail".
    if (path.empty() || !std::filesystem::exists(path, error)) return "fail";
    // A fresh name, created exclusively: an existing file is never opened,
    // overwritten or removed (a link of that name is not followed either).
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint8_t random[8];
        if (!platform::RandomBytes(random)) return "fail";
        std::string name = ".probe-";
        base::AppendHexLower(name, random, sizeof random);
        std::string probe = platform::JoinPath(path, name);
        if (std::FILE* file = std::fopen(probe.c_str(), "wx")) {
            std::fclose(file);
            std::remove(probe.c_str());
            return "success";
        }
        // Only a name already taken is worth another try. Other errors, such as missing rights or
        // a read-only file system, would come back each time. errno has to be read before any
        // other call can change it.
        if (errno != EEXIST) return "fail";
    }
    return "fail";
}

std::string CFileMethods::isExistsFile(const std::string& fileName) const {
    return IsReadableRegularFile(LocalPath(fileName, currentDrive)) ? "1" : "0";
}

std::string CFileMethods::CreateFolder(const std::string& folder) {
    return CreateFolderTree(folder, currentDrive) ? "success" : "fail";
}

bool CFileMethods::OpenExplorer(const std::string& path) {
    if (path.empty()) return false;
    // Taken from the page's own text, because the ending that tells a folder from a file may not
    // survive the mapping.
    const char last = path.back();
    std::string local = LocalPath(path, currentDrive);
    if (last == ':' || last == '\\' || last == '/') {
        if (!platform::FolderExists(local)) return false;
        StartOpener(settings.opener, local);
        return true;
    }
    if (!IsReadableRegularFile(local)) return false;
    std::string folder = std::filesystem::path(local).parent_path().string();
    // The file manager shows the file selected; when it offers no such
    // interface, its folder is opened instead.
    std::string opener = settings.opener;
    // With --print-reply the tool waits for the answer, so a refused call shows in its exit
    // status. It splits an array argument at commas, which is why the path goes through FileUri.
    // The callback holds copies of both strings and not this object, as it may run after the
    // method has returned.
    int pid = platform::SpawnProcess(
        settings.dbusSend,
        {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "--type=method_call",
         "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", "array:string:" + FileUri(local),
         "string:"},
        [opener, folder](int, int status) {
            if (status != 0) StartOpener(opener, folder);
        });
    // Here the tool could not be started at all, so the folder is opened directly. True then means
    // that the file exists and showing it was attempted, not that a window appeared.
    if (pid < 0) StartOpener(opener, folder);
    return true;
}

}  // namespace korvane
