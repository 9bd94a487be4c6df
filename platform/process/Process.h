// Starting other programs: posix_spawn with an argument vector (never a
// shell), and a reaper of our own for the children it started, so that no
// zombie stays behind and the host's SIGCHLD handling is never touched.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Runs on the reaper thread once a started program has ended, with its wait
// status (-1 when someone else reaped it first).
using ProcessExitFn = std::function<void(int pid, int status)>;

// Starts `program` (a path) with argv {program, arguments...} in the caller's
// environment and current folder. The child gets default signal handling and
// an empty signal mask, and no descriptor of ours beyond 0, 1 and 2. Returns
// the pid, or -1 with errno set when the program could not be started.
int SpawnProcess(const std::string& program, const std::vector<std::string>& arguments, ProcessExitFn onExit = {});

// What a program's wait status (as ProcessExitFn gets it) says of its end.
struct ProcessEnd {
    enum class Kind { kUnknown, kExited, kSignalled };
    Kind kind = Kind::kUnknown;  // kUnknown: reaped by someone else (-1) or not an end
    int number = 0;              // the exit status, or the signal that ended it
    // Ended by a signal that asks a program to end (SIGTERM, SIGINT, SIGHUP),
    // rather than by one that kills it outright or reports a fault.
    bool endAsked = false;
};
ProcessEnd DescribeProcessEnd(int waitStatus);

// True while a program started by SpawnProcess has not been reaped.
bool IsSpawnedProcessRunning(int pid);

// Programs started by SpawnProcess and not yet reaped.
size_t SpawnedProcessCount();

// Ends a program started by SpawnProcess: SIGTERM, then SIGKILL when it has
// not ended within `grace`; returns once it has been reaped (its exit
// function may still be running), or false when `pid` is none of ours that
// still runs. The pid is signalled only while it has not been reaped, so a
// pid the system gave to another process since is never touched.
bool EndSpawnedProcess(int pid, std::chrono::milliseconds grace);

}  // namespace platform
