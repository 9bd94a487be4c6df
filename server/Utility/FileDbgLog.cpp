// The wall server's debug trace files (see FileDbgLog.h).
#include "server/Utility/FileDbgLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "platform/system/Debug.h"
#include "platform/fs/Paths.h"

namespace wall {

namespace {

// Counts whole hours since the Unix epoch instead of taking the hour of day, so 23:10 today and
// 23:10 tomorrow differ. 7199 seconds give 1, 7200 give 2.
int64_t HourNumber(const platform::LocalTime& t) { return t.unixSeconds / 3600; }

}  // namespace

CFileDbgLog::CFileDbgLog(std::string folder, std::string prefix, ClockFn clock, SpaceFn space)
    : folder(std::move(folder)), prefix(std::move(prefix)), clock(std::move(clock)), space(std::move(space)) {
    // `this->` matters: the plain names are the parameters, which have already been moved from.
    if (!this->clock) this->clock = [] { return platform::NowLocal(); };
    if (!this->space) this->space = [](const std::string& p) { return platform::GetDiskSpace(p); };
    line[0] = '\0';
    OpenFile();
}

CFileDbgLog::~CFileDbgLog() { CloseFile(); }

// WriteLine calls this while it holds logLock, so the lock has to be re-entrant.
void CFileDbgLog::CloseFile() {
    platform::CScopeLockEx guard(logLock);
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

int CFileDbgLog::OpenFile() {
    platform::CScopeLockEx guard(logLock);
    return OpenFileLocked(clock());
}

int CFileDbgLog::OpenFileLocked(const platform::LocalTime& now) {
    // Never fill the log drive: below 2 % or 40 MiB free the trace stays silent.
    auto disk = space(folder);
    // The zero total is ruled out before the division below.
    if (!disk || disk->total == 0 || disk->free == 0) return 0;
    // Whole percent, rounded down: 19 free of 1000 give 1 and are refused, 20 give 2 and pass.
    uint64_t share = disk->free * 100 / disk->total;
    if (share <= 1 || disk->free <= kMinFreeBytes) return 0;

    char name[64];
    std::snprintf(name, sizeof name, "_%04d%02d%02d%02d%02d%02d.log", now.year, now.month, now.day,
                  now.hour, now.minute, now.second);
    std::string newPath = platform::JoinPath(folder, prefix + name);
    // Append mode continues a file that already has this name; "e" keeps the descriptor from being
    // inherited by executed programs.
    FILE* f = std::fopen(newPath.c_str(), "a+e");
    if (!f) return 0;
    // The previous file is closed only once the new one is open, so a failed OpenFile leaves a
    // running trace as it was.
    if (file) std::fclose(file);
    file = f;
    path = std::move(newPath);
    // Set only on success: when the hourly switch fails, the hour still differs and the next line
    // tries again.
    hour = HourNumber(now);
    return 1;
}

int CFileDbgLog::Write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Without function and source place, no prefix and no ", file-line" ending with its newline
    // are added, so the format has to bring its own line end.
    const int result = WriteLine(nullptr, nullptr, 0, format, args);
    va_end(args);
    return result;
}

int CFileDbgLog::Trace(const char* prettyFunction, const char* sourceFile, int sourceLine, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = WriteLine(prettyFunction, sourceFile, sourceLine, format, args);
    va_end(args);
    return result;
}

// Holds logLock from the file switch to the flush, because the `line` buffer is shared by all
// callers and lines must not mix.
int CFileDbgLog::WriteLine(const char* prettyFunction, const char* sourceFile, int sourceLine, const char* format,
                           va_list args) {
    platform::CScopeLockEx guard(logLock);
    if (!enabled) return 1;
    platform::LocalTime now = clock();
    if (HourNumber(now) != hour) {
        CloseFile();
        if (!OpenFileLocked(now)) return 0;
    }
    if (!file) return 0;
    long size = std::ftell(file);
    // In append mode the position after opening need not be the end, so the size is read after
    // seeking there.
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    // Tested before the line is added, so a file can end past the limit by its last line.
    if (size > kMaxFileBytes) {
        CloseFile();
        if (!OpenFileLocked(now)) return 0;
    }
    // Longer texts are cut at the line buffer; the trace is for people to read.
    size_t used = 0;
    if (prettyFunction) {
        const std::string_view name = QualifiedFunctionName(prettyFunction);
        // The name is a view without a closing NUL, hence the explicit precision.
        used = static_cast<size_t>(std::snprintf(line, sizeof line, "%.*s, ", static_cast<int>(name.size()), name.data()));
    }
    int n = std::vsnprintf(line + used, sizeof line - used, format, args);
    if (n < 0) return 0;
    // vsnprintf returns the length it wanted to write, so `used` may now lie beyond the buffer;
    // the checks below rely on that to notice a cut text.
    used += static_cast<size_t>(n);
    if (sourceFile && used < sizeof line) {
        n = std::snprintf(line + used, sizeof line - used, ", %s-%d\n", sourceFile, sourceLine);
        if (n > 0) used += static_cast<size_t>(n);
    }
    // A cut text lost its newline; it is put into the last place before the NUL, index 65534 of
    // 65536.
    if (used >= sizeof line && sizeof line >= 2) line[sizeof line - 2] = '\n';
    int written = std::fprintf(file, "%02d:%02d:%02d.%03d,0x%08x,%s", now.hour, now.minute, now.second,
                               now.millisecond, platform::CurrentThreadId(), line);
    // Flushing after each line hands it to the system at once, so it survives a crash of the
    // process.
    if (std::fflush(file) != 0 || written < 0) return 0;
    return 1;
}

std::string_view QualifiedFunctionName(std::string_view pretty) {
    // "virtual void wall::CHttpUserService::OnAccept(uintptr_t, ...) const" -> "CHttpUserService::OnAccept":
    // the name ends at the parameter list's opening parenthesis (templates
    // and operators aside, which the trace does not name) and starts after
    // the last blank before it, or after an unnamed namespace, which gcc
    // spells "{anonymous}" and clang "(anonymous namespace)".
    constexpr std::string_view kClangAnonymous = "(anonymous namespace)::";
    constexpr std::string_view kGccAnonymous = "{anonymous}::";
    size_t open = pretty.find('(');
    while (open != std::string_view::npos && pretty.substr(open, kClangAnonymous.size()) == kClangAnonymous) {
        open = pretty.find('(', open + kClangAnonymous.size());
    }
    if (open == std::string_view::npos) return pretty;
    std::string_view name = pretty.substr(0, open);
    size_t start = 0;
    for (std::string_view anonymous : {kClangAnonymous, kGccAnonymous}) {
        // The last match counts, so with nested unnamed namespaces the name starts after the
        // innermost. "void wall::{anonymous}::Run(int)" gives "Run".
        const size_t at = name.rfind(anonymous);
        if (at != std::string_view::npos) start = std::max(start, at + anonymous.size());
    }
    // Zero means no unnamed namespace was found. Only then does the blank decide, since clang's
    // spelling contains a blank itself. A constructor has no return type and no blank, so it keeps
    // start 0 and loses only "wall::" below.
    if (start == 0) {
        const size_t blank = name.rfind(' ');
        if (blank != std::string_view::npos) start = blank + 1;
    }
    name.remove_prefix(start);
    constexpr std::string_view kOwn = "wall::";
    if (name.substr(0, kOwn.size()) == kOwn) name.remove_prefix(kOwn.size());
    return name;
}

CFileDbgLog& WallLog() {
    static CFileDbgLog log(platform::MapDrivePath("C:\\WallLog"), "DebugTrace");
    return log;
}

}  // namespace wall
