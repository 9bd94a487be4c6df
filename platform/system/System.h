// Small operating-system services: thread ids, random bytes, clocks, disk
// space, atomic file writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The kernel's id of the calling thread.
uint32_t CurrentThreadId();

// Fills `out` from the system's random source (getrandom); false on failure.
bool RandomBytes(std::span<uint8_t> out);

// Wall-clock time with milliseconds, and its local calendar form.
struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
    int64_t unixSeconds;
};
LocalTime NowLocal();
LocalTime ToLocal(int64_t unixSeconds, int millisecond = 0);

// Milliseconds of the monotonic clock, for time-outs and intervals: it does
// not jump when the wall clock is set.
int64_t MonotonicMs();

struct DiskSpace {
    uint64_t total;
    uint64_t free;
};
// Space of the file system holding `path`; nullopt when it cannot be read.
std::optional<DiskSpace> GetDiskSpace(const std::string& path);

// Writes a file atomically: a temporary file in the same folder, flushed, then
// renamed over the target. False (and the target untouched) on any failure.
bool WriteFileAtomic(const std::string& path, std::string_view data);

// True when `name` is what WriteFileAtomic leaves beside `fileName` (both bare
// names) when a save is cut short: its temporary file.
bool IsAtomicWriteLeftover(std::string_view name, std::string_view fileName);

// Reads a whole file; nullopt when it cannot be opened. `limit` bounds the size.
std::optional<std::string> ReadFile(const std::string& path, size_t limit = 64u << 20);

bool FolderExists(const std::string& path);
bool FileExists(const std::string& path);

}  // namespace platform
