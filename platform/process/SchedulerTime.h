// The kernel's scheduler accounting of threads (/proc/<pid>/task/<tid>/schedstat):
// how long a thread ran, and how long it waited on a run queue for a core.
// It tells a thread that was kept from running from one that ran, or slept.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

struct SchedulerTime {
    uint64_t ranNs = 0;     // time spent running on a core
    uint64_t waitedNs = 0;  // time spent runnable, waiting for a core
};

// One thread's; nullopt when the thread is gone or the kernel does not tell.
std::optional<SchedulerTime> ThreadSchedulerTime(int pid, int tid);

// The calling thread's.
std::optional<SchedulerTime> OwnThreadSchedulerTime();

// A thread of this process (by its kernel id), read from any of its threads.
std::optional<SchedulerTime> OwnProcessThreadSchedulerTime(uint32_t tid);

struct ThreadTime {
    int tid = 0;
    SchedulerTime time;
    // Running or waiting for a core when read. The kernel adds a wait to
    // `waitedNs` only once the thread gets a core again: a thread kept from
    // running all along shows no wait at all until then, only this state
    // and a run time that stands still.
    bool runnable = false;
};
// Every thread of a process (at most `limit` of them); empty when it is gone.
std::vector<ThreadTime> ProcessSchedulerTimes(int pid, size_t limit = 1024);

// This program's own children whose program file is named `name` (its last
// path part), at most `limit` of them. They are found through the children
// the kernel lists for each of this program's threads, never by reading every
// process of the machine.
std::vector<int> ChildProcessesNamed(std::string_view name, size_t limit = 64);

}  // namespace platform
