// Reading the kernel's per-thread scheduler accounting and this program's
// children from /proc.
#include "platform/process/SchedulerTime.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

namespace platform {

namespace {

// Reads at most `size` - 1 bytes of a small /proc file; -1 when it cannot be read.
ssize_t ReadSmall(const char* path, char* buffer, size_t size) {
    const int f = open(path, O_RDONLY | O_CLOEXEC);
    if (f < 0) return -1;
    const ssize_t n = read(f, buffer, size - 1);
    close(f);
    if (n >= 0) buffer[n] = '\0';
    return n;
}

bool ParseNumber(const char*& at, const char* end, uint64_t& value) {
    while (at < end && *at == ' ') ++at;
    const auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc()) return false;
    at = next;
    return true;
}

std::optional<SchedulerTime> ReadSchedStat(const char* path) {
    char text[128];
    const ssize_t n = ReadSmall(path, text, sizeof text);
    if (n <= 0) return std::nullopt;
    const char* at = text;
    SchedulerTime time;
    if (!ParseNumber(at, text + n, time.ranNs) || !ParseNumber(at, text + n, time.waitedNs)) return std::nullopt;
    return time;
}

template <typename Visit>
void ForEachNumberedEntry(const char* folder, Visit visit) {
    DIR* listing = opendir(folder);
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        int number = 0;
        const char* name = entry->d_name;
        const char* end = name + std::char_traits<char>::length(name);
        const auto [next, error] = std::from_chars(name, end, number);
        if (error != std::errc() || next != end || number <= 0) continue;
        if (!visit(number)) break;
    }
    closedir(listing);
}

}  // namespace

std::optional<SchedulerTime> ThreadSchedulerTime(int pid, int tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", pid, tid);
    return ReadSchedStat(path);
}

std::optional<SchedulerTime> OwnThreadSchedulerTime() { return ReadSchedStat("/proc/thread-self/schedstat"); }

std::optional<SchedulerTime> OwnProcessThreadSchedulerTime(uint32_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/schedstat", tid);
    return ReadSchedStat(path);
}

// Whether the thread's state (after the name in parentheses, which may hold
// anything) is R: running, or waiting for a core.
static bool ThreadRunnable(int pid, int tid) {
    char path[64];
    char text[512];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
    const ssize_t n = ReadSmall(path, text, sizeof text);
    if (n <= 0) return false;
    const std::string_view stat(text, static_cast<size_t>(n));
    const size_t paren = stat.rfind(')');
    return paren != std::string_view::npos && paren + 2 < stat.size() && stat[paren + 2] == 'R';
}

std::vector<ThreadTime> ProcessSchedulerTimes(int pid, size_t limit) {
    std::vector<ThreadTime> threads;
    char folder[48];
    std::snprintf(folder, sizeof folder, "/proc/%d/task", pid);
    ForEachNumberedEntry(folder, [&](int tid) {
        if (threads.size() >= limit) return false;
        if (const auto time = ThreadSchedulerTime(pid, tid)) threads.push_back({tid, *time, ThreadRunnable(pid, tid)});
        return threads.size() < limit;
    });
    return threads;
}

std::vector<int> ChildProcessesNamed(std::string_view name, size_t limit) {
    std::vector<int> children;
    // Each thread lists the children it started (a child whose starting
    // thread ended is listed by another): the program's few threads, not the
    // machine's processes, whose reads may each wait on a busy process.
    ForEachNumberedEntry("/proc/self/task", [&](int tid) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/children", tid);
        char text[4096];
        const ssize_t n = ReadSmall(path, text, sizeof text);
        const char* at = text;
        const char* const end = text + std::max<ssize_t>(n, 0);
        uint64_t pid = 0;
        while (children.size() < limit && ParseNumber(at, end, pid)) {
            std::snprintf(path, sizeof path, "/proc/%llu/exe", static_cast<unsigned long long>(pid));
            char exe[4096];
            const ssize_t length = readlink(path, exe, sizeof exe);
            if (length <= 0 || static_cast<size_t>(length) >= sizeof exe) continue;
            std::string_view program(exe, static_cast<size_t>(length));
            // A program file replaced since it started (an update) still names it.
            constexpr std::string_view kDeleted = " (deleted)";
            if (program.ends_with(kDeleted)) program.remove_suffix(kDeleted.size());
            const size_t slash = program.rfind('/');
            if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
            if (program == name) children.push_back(static_cast<int>(pid));
        }
        return children.size() < limit;
    });
    return children;
}

}  // namespace platform
