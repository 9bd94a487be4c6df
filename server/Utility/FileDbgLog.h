// The wall server's debug trace: time-stamped lines in hourly files
// "DebugTrace_YYYYMMDDhhmmss.log" under the mapped "C:\WallLog", continued in
// a new file past 10 MB, and silent when the log drive is nearly full or the
// folder is missing.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sync/ScopeLock.h"
#include "platform/system/System.h"

namespace wall {

class CFileDbgLog {
public:
    // Seams for tests: the clock and the disk-space reader.
    using ClockFn = std::function<platform::LocalTime()>;
    using SpaceFn = std::function<std::optional<platform::DiskSpace>(const std::string&)>;

    // `folder` is already a Linux path (the mapped "C:\WallLog").
    CFileDbgLog(std::string folder, std::string prefix, ClockFn clock = {}, SpaceFn space = {});
    virtual ~CFileDbgLog();
    CFileDbgLog(const CFileDbgLog&) = delete;
    CFileDbgLog& operator=(const CFileDbgLog&) = delete;

    // 1 when the line was written (or logging is disabled), 0 otherwise.
    int Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // "Class::Function, message, file-line"; used through WALL_TRACE.
    int Trace(const char* prettyFunction, const char* sourceFile, int sourceLine, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    int OpenFile();
    void CloseFile();

    static constexpr long kMaxFileBytes = 0xA00000;            // 10,485,760
    static constexpr uint64_t kMinFreeBytes = 41943040;        // 40 MiB
    static constexpr size_t kLineBytes = 65536;

private:
    int WriteLine(const char* prettyFunction, const char* sourceFile, int sourceLine, const char* format,
                  va_list args);
    int OpenFileLocked(const platform::LocalTime& now);

    mutable platform::CriticalSection logLock;  // guards everything below
    std::string folder;
    std::string prefix;
    std::string path;
    char line[kLineBytes];
    FILE* file = nullptr;
    int64_t hour = -1;
    bool enabled = true;
    ClockFn clock;
    SpaceFn space;
};

// The process-wide trace of the wall server, created on first use.
CFileDbgLog& WallLog();

// "Class::Function" out of the compiler's full signature of a function.
std::string_view QualifiedFunctionName(std::string_view prettyFunction);

// One trace line naming the function it comes from and its source place.
#define WALL_TRACE(...) ::wall::WallLog().Trace(__PRETTY_FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)

}  // namespace wall
