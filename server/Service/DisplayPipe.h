// The display commands sent to each screen's display program over its pipe
// "\\.\Pipe\WallPipe<n>", and the start of that program ("vantrel" in the
// host program's folder) when nobody listens there, and again when one it
// started ends without having been asked to. Starts run on a launcher thread
// of their own, so that no request waits for a program to come up.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/Pipe.h"

namespace wall {

struct SystemConfig;

// The verbs of a display command, each with its comma. A command is the verb,
// the payload and, for a duration of 1 or more, "," and the duration.
namespace DisplayCommand {
inline constexpr std::string_view kUpdate = "UPDATE,";
inline constexpr std::string_view kSet = "SET,";
inline constexpr std::string_view kDelete = "DELETE,";
inline constexpr std::string_view kDeleteAll = "DELETEALL,";
inline constexpr std::string_view kEnlargeWindow = "ENLARGEWINDOW,";

// verb + payload, then "," and the duration when it is 1 or more.
std::string Make(std::string_view verb, std::string_view payload, long long duration = 0);
// "ENLARGEWINDOW,%d" (0 when no window was given).
std::string EnlargeWindow(long long windowId);
}  // namespace DisplayCommand

// The program file started for a screen, in the host program's folder.
inline constexpr const char* kDisplayProgramName = "vantrel";

// Display programs are started for screens 1 to 256 only: each is a process
// of its own, and their start state is a table of that size.
inline constexpr int kMaxDisplayScreenId = 256;
constexpr bool IsDisplayScreen(long long screenId) { return screenId >= 1 && screenId <= kMaxDisplayScreenId; }

inline constexpr int kDisplayStartWaitMs = 100;
// A command waiting for its screen's pipe is written again this often.
inline constexpr int kDisplayRetryMs = 100;
inline constexpr int kDisplayStartGraceSeconds = 30;
// A program being replaced gets this long to end after SIGTERM before SIGKILL.
inline constexpr int kDisplayEndGraceMs = 2000;

// "\\.\Pipe\WallPipe%d" with the screen id.
std::string DisplayPipeName(long long screenId);

// Writes `command` to the screen's pipe as one message and says what came of
// it: kSent only when the whole text went out; kFailed for a screen id
// below 1.
platform::PipeSendResult SendPipeCommand(std::string_view command, long long screenId);

// Whether a write that came to `outcome` means that no display program runs
// for the screen: only a pipe nobody listens on does; a busy pipe or an
// oversize message means one is there.
constexpr bool CallsForStart(platform::PipeSendResult outcome) {
    return outcome == platform::PipeSendResult::kNobodyListening;
}

// A display program that ends soon after its start is taken for a broken
// display: it is not started again for its screen until a wait has passed,
// which doubles with each such end in a row, so a display that cannot stay
// up is not restarted in a loop however many commands fail or however often
// it dies. A program that stays up without serving its pipe (never opened
// within the start grace, or dropped after a write reached it) is ended
// before another starts, and counts as such an end.
struct DisplayRestartPolicy {
    std::chrono::milliseconds quickExit{30000};  // an end sooner than this after the start counts
    std::chrono::milliseconds firstWait{1000};  // after one such end
    std::chrono::milliseconds longestWait{60000};
    std::chrono::milliseconds startGrace{kDisplayStartGraceSeconds * 1000};  // to open its pipe
};
// The wait after `quickExits` such ends in a row (none after none).
std::chrono::milliseconds DisplayRestartWait(int quickExits);
// For tests: the policy from now on, for every screen, with the ends seen so
// far forgotten.
void SetDisplayRestartPolicy(const DisplayRestartPolicy& policy);

// Whether the end of a display program the server did not end itself calls
// for the program to be started again, from its wait status: a crash, a kill
// or an error exit does; an exit with status 0 does not, as the program ends
// so by itself when its window leaves its monitor or is closed, and nor does
// a signal that asks it to end (SIGTERM, as a stopping session sends it). An
// end reaped by someone else (-1) is not known, and does.
bool DisplayEndCallsForStart(int waitStatus);

class CDisplayLauncher;
// How the programs a launcher started reach it: their start and their end
// are told to it while it runs, and to nobody once it stopped.
struct DisplayProgramLink {
    std::mutex lock;
    CDisplayLauncher* launcher = nullptr;  // null once it stopped
};

// Starts the screen's display program as "<host folder>/vantrel <id>
// \\.\Pipe\WallPipe<id>" on the calling thread, without waiting for it to
// come up; the pid, or 0 when nothing was started: a screen outside 1..256,
// a program started for it still coming up (running and not yet reached by
// a write, for at most the start grace), a screen whose program ended soon
// after its start less than DisplayRestartWait ago, or a failed start. A
// program of the screen that still runs past that is ended first (SIGTERM,
// SIGKILL after kDisplayEndGraceMs), so a screen never has two. `hostFolder`
// empty means the host program's folder. The launcher of `link` is told of
// the start, of that program's end, and of an end it was not asked for.
int StartDisplayProgram(std::string_view hostFolder, long long screenId,
                        const std::shared_ptr<DisplayProgramLink>& link = nullptr);

// For tests: the pid of the program last started for the screen while it
// runs, else 0.
int DisplayProgramPid(long long screenId);

// How long a command that found no program waits for the screen's pipe
// (the policy's start grace, the time a starting program has to open it).
std::chrono::milliseconds DisplayCommandWait();

// Runs the starts that failed writes call for, one after the other on a
// thread of its own, kDisplayStartWaitMs apart, and delivers the commands
// that wait for a screen's program: the command that found nobody listening
// (and so started the program) or a busy pipe is written again every
// kDisplayRetryMs until the pipe takes it or DisplayCommandWait() has
// passed. Each screen keeps its newest such command only: a later command
// for the screen is written after the waiting one when the pipe takes that
// one now, and otherwise takes its place rather than overtake it, so a
// screen never gets an older command after a newer one, and a command is
// written once at most. A program it started that ends without being asked
// to (DisplayEndCallsForStart) is started again, with no command, once the
// screen's DisplayRestartWait has passed, and the policy's first wait at
// least: its page asks the server for the screen's stored windows, as at
// any start. The thread comes with the first
// start, waiting command or end, and is joined by Stop() or the destructor.
class CDisplayLauncher {
public:
    using StartFn = std::function<void(long long screenId)>;
    // Whether the screen's program runs, told on the launcher's thread when
    // that changes: false once a program it started has ended, true once
    // one is started again.
    using ProgramStateFn = std::function<void(long long screenId, bool running)>;

    // Starts programs from config.hostFolder as it is at each start.
    explicit CDisplayLauncher(const SystemConfig& config);
    ~CDisplayLauncher();
    CDisplayLauncher(const CDisplayLauncher&) = delete;
    CDisplayLauncher& operator=(const CDisplayLauncher&) = delete;

    // Writes a display command to the screen (SendPipeCommand) and says
    // what came of it. When the write finds nobody listening and
    // `keptForStart` (the command starts the program), or finds the pipe
    // busy, the command is kept for delivery as above. A command for a
    // screen whose earlier command still waits writes that one first; when
    // the pipe takes it, the new command is written after it, else the new
    // one takes its place unwritten and gets the outcome of that write.
    // Screens outside 1..256 are written to once, as they have no program of
    // their own. Never waits on a program; the caller asks for the start
    // (Request) as before.
    platform::PipeSendResult Send(std::string_view command, long long screenId, bool keptForStart);

    // Queues a start of the screen's program when `outcome` calls for one
    // and the screen is a display screen; returns at once. A screen already
    // waiting is queued once.
    void Request(long long screenId, platform::PipeSendResult outcome);
    // Drops what waits (starts and commands), cuts the pause short and joins
    // the thread; requests after it start nothing and keep nothing.
    void Stop();
    bool Stopping() const;

    // Tests put a recorder in place of the start; set before any request.
    void SetStart(StartFn start);
    // Set before any request.
    void SetProgramState(ProgramStateFn fn);

    // Told through the link by the programs this launcher started: one was
    // started for the screen; the screen's program ended, to be started
    // again after `wait` when `again`.
    void ProgramStarted(long long screenId);
    void ProgramEnded(long long screenId, bool again, std::chrono::milliseconds wait);

    // For tests: whether a command waits for the screen's pipe.
    bool CommandWaits(long long screenId);
    // For tests: whether the screen's program waits to be started again.
    bool RestartWaits(long long screenId);

private:
    // The command that waits for one screen's pipe; its lock is held around
    // every write to the screen made through Send, so writes to a screen go
    // out one at a time in the order they were made.
    struct Waiting {
        std::mutex lock;
        bool waits = false;
        std::string command;
        platform::PipeSendResult lastOutcome = platform::PipeSendResult::kNobodyListening;
        std::chrono::steady_clock::time_point since{};
        std::chrono::steady_clock::time_point deadline{};
    };

    void Run();
    // Wakes the thread (starting it when needed) for a command that now waits.
    void NoteWaiting();
    // One more write of each waiting command.
    void DeliverWaiting();
    // Under the slot's lock: the slot keeps no command any more.
    void EndWaiting(Waiting& slot);
    void DropWaiting();

    // Under queueLock: the thread runs (started when it does not yet).
    void WakeLocked();
    // Under queueLock: the screen whose start again is the first due by
    // `now`, taken off the list (0 when none is due); when the next is due.
    int TakeDueRestart(std::chrono::steady_clock::time_point now);
    std::chrono::steady_clock::time_point NextRestartLocked() const;
    // The program states that changed, told off the lock.
    void TellStates(std::unique_lock<std::mutex>& guard);

    enum class ProgramState : uint8_t { kUnknown, kStopped, kRunning };

    const SystemConfig& config;
    std::shared_ptr<DisplayProgramLink> link;
    StartFn start;
    ProgramStateFn programState;
    std::array<Waiting, kMaxDisplayScreenId + 1> commands;
    std::atomic<int> waitingCommands{0};
    mutable std::mutex queueLock;  // guards the queue, stopping and the thread's start
    std::condition_variable wake;
    std::array<bool, kMaxDisplayScreenId + 1> waiting{};
    std::array<int, kMaxDisplayScreenId> queue{};  // a ring of screen ids
    size_t queueHead = 0;
    size_t queueCount = 0;
    bool stopping = false;
    // The programs' ends that call for a start again: when each is due.
    std::array<std::chrono::steady_clock::time_point, kMaxDisplayScreenId + 1> restartAt{};
    int restartsWaiting = 0;
    std::array<ProgramState, kMaxDisplayScreenId + 1> states{};
    std::array<ProgramState, kMaxDisplayScreenId + 1> told{};
    bool statesChanged = false;
    std::thread thread;
};

}  // namespace wall
