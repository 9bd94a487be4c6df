// Display commands to the screens' pipes and the start of display programs.
#include "server/Service/DisplayPipe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/Utility/SystemConfig.h"
#include "server/Utility/FileDbgLog.h"
#include "platform/fs/Paths.h"
#include "platform/process/Process.h"

namespace wall {

namespace {

using Clock = std::chrono::steady_clock;

// The program last started for each screen, so that a screen gets one start
// at a time: a second failed write while the first program still loads its
// page (and so does not listen yet) starts nothing.
struct StartState {
    int pid = 0;  // running program started for the screen; 0 when none
    Clock::time_point startedAt{};
    bool reached = false;  // a write has reached the screen since the start
    int quickExits = 0;    // programs in a row that ended soon after their start
    Clock::time_point endedAt{};
};
std::mutex startLock;  // guards starts and restartPolicy
std::array<StartState, kMaxDisplayScreenId + 1> starts;
DisplayRestartPolicy restartPolicy;

// Past this many the wait has long reached its longest.
constexpr int kQuickExitsCounted = 32;

std::string PipeFileName(long long screenId) { return "WallPipe" + std::to_string(screenId); }

std::chrono::milliseconds RestartWaitLocked(int quickExits) {
    if (quickExits <= 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds wait = restartPolicy.firstWait;
    for (int n = 1; n < quickExits && wait < restartPolicy.longestWait; ++n) wait *= 2;
    return std::min(wait, restartPolicy.longestWait);
}

void OnProgramEnded(long long screenId, int pid, int status, const std::shared_ptr<DisplayProgramLink>& link) {
    long long ranMs = -1, waitMs = 0, againMs = 0;
    {
        std::lock_guard<std::mutex> guard(startLock);
        StartState& state = starts[static_cast<size_t>(screenId)];
        if (state.pid == pid) {
            state.pid = 0;
            state.endedAt = Clock::now();
            const auto ran = state.endedAt - state.startedAt;
            ranMs = std::chrono::duration_cast<std::chrono::milliseconds>(ran).count();
            state.quickExits = ran < restartPolicy.quickExit ? std::min(state.quickExits + 1, kQuickExitsCounted) : 0;
            waitMs = RestartWaitLocked(state.quickExits).count();
            // Started again on its own after the first wait at least: a
            // session that is ending the server and its programs together
            // has ended the server by then.
            againMs = std::max(waitMs, static_cast<long long>(restartPolicy.firstWait.count()));
        }
    }
    if (ranMs < 0) {
        // Ended by the server, to make room for another.
        WALL_TRACE("display program %d of screen %lld ended (status %d)", pid, screenId, status);
        return;
    }
    const bool again = DisplayEndCallsForStart(status);
    bool told = false;
    if (link) {
        std::lock_guard<std::mutex> guard(link->lock);
        if (link->launcher) {
            link->launcher->ProgramEnded(screenId, again, std::chrono::milliseconds(againMs));
            told = true;
        }
    }
    WALL_TRACE("display program %d of screen %lld ended (status %d) after %lld ms; %s %lld ms", pid, screenId,
               status, ranMs, again && told ? "started again in" : "next start after",
               again && told ? againMs : waitMs);
}

void TellStarted(const std::shared_ptr<DisplayProgramLink>& link, long long screenId) {
    if (!link) return;
    std::lock_guard<std::mutex> guard(link->lock);
    if (link->launcher) link->launcher->ProgramStarted(screenId);
}

void TellEnded(const std::shared_ptr<DisplayProgramLink>& link, long long screenId) {
    if (!link) return;
    std::lock_guard<std::mutex> guard(link->lock);
    if (link->launcher) link->launcher->ProgramEnded(screenId, false, std::chrono::milliseconds(0));
}

}  // namespace

namespace DisplayCommand {

std::string Make(std::string_view verb, std::string_view payload, long long duration) {
    std::string text;
    text.reserve(verb.size() + payload.size() + 24);
    text.append(verb).append(payload);
    if (duration >= 1) text.append(",").append(std::to_string(duration));
    return text;
}

std::string EnlargeWindow(long long windowId) { return std::string(kEnlargeWindow) + std::to_string(windowId); }

}  // namespace DisplayCommand

std::string DisplayPipeName(long long screenId) { return "\\\\.\\Pipe\\WallPipe" + std::to_string(screenId); }

platform::PipeSendResult SendPipeCommand(std::string_view command, long long screenId) {
    if (screenId < 1) return platform::PipeSendResult::kFailed;
    const platform::PipeSendResult result = platform::SendPipeMessage(PipeFileName(screenId), command);
    if (result == platform::PipeSendResult::kSent && IsDisplayScreen(screenId)) {
        std::lock_guard<std::mutex> guard(startLock);
        starts[static_cast<size_t>(screenId)].reached = true;
    }
    return result;
}

bool DisplayEndCallsForStart(int waitStatus) {
    const platform::ProcessEnd end = platform::DescribeProcessEnd(waitStatus);
    switch (end.kind) {
        case platform::ProcessEnd::Kind::kExited: return end.number != 0;
        case platform::ProcessEnd::Kind::kSignalled: return !end.endAsked;
        case platform::ProcessEnd::Kind::kUnknown: break;
    }
    return true;
}

int StartDisplayProgram(std::string_view hostFolder, long long screenId,
                        const std::shared_ptr<DisplayProgramLink>& link) {
    if (!IsDisplayScreen(screenId)) return 0;
    int stale = 0;
    {
        std::lock_guard<std::mutex> guard(startLock);
        StartState& state = starts[static_cast<size_t>(screenId)];
        const Clock::time_point now = Clock::now();
        if (state.pid != 0 && !state.reached && now - state.startedAt < restartPolicy.startGrace) {
            return 0;  // still coming up
        }
        if (state.pid != 0) {
            // Alive without serving its pipe: it goes before another comes,
            // and counts as a start that failed, so the back-off holds for
            // a program that keeps doing this.
            stale = state.pid;
            state.pid = 0;
            state.endedAt = now;
            state.quickExits = std::min(state.quickExits + 1, kQuickExitsCounted);
        }
    }
    if (stale != 0) {
        // Off the lock: writes to the screens go on while it ends.
        const bool ended = platform::EndSpawnedProcess(stale, std::chrono::milliseconds(kDisplayEndGraceMs));
        WALL_TRACE("display program %d of screen %lld does not serve its pipe: %s", stale, screenId,
                   ended ? "ended" : "already gone");
        TellEnded(link, screenId);
    }
    const std::string folder = hostFolder.empty() ? platform::HostFolder() : std::string(hostFolder);
    const std::string program = platform::JoinPath(folder, kDisplayProgramName);
    int pid = -1;
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(startLock);
        StartState& state = starts[static_cast<size_t>(screenId)];
        const Clock::time_point now = Clock::now();
        // Another start may have come in while the old program ended.
        if (state.pid != 0) return 0;
        if (now - state.endedAt < RestartWaitLocked(state.quickExits)) return 0;
        pid = platform::SpawnProcess(
            program, {std::to_string(screenId), DisplayPipeName(screenId)},
            [screenId, link](int ended, int status) { OnProgramEnded(screenId, ended, status, link); });
        error = errno;
        if (pid > 0) {
            state.pid = pid;
            state.startedAt = now;
            state.reached = false;
            // Told under the lock: the program's end, told after it takes
            // the lock, can never be told first.
            TellStarted(link, screenId);
        }
    }
    if (pid <= 0) {
        WALL_TRACE("cannot start %s for screen %lld: %s", program.c_str(), screenId, std::strerror(error));
        return 0;
    }
    WALL_TRACE("started %s for screen %lld (pid %d)", program.c_str(), screenId, pid);
    return pid;
}

std::chrono::milliseconds DisplayRestartWait(int quickExits) {
    std::lock_guard<std::mutex> guard(startLock);
    return RestartWaitLocked(quickExits);
}

std::chrono::milliseconds DisplayCommandWait() {
    std::lock_guard<std::mutex> guard(startLock);
    return restartPolicy.startGrace;
}

void SetDisplayRestartPolicy(const DisplayRestartPolicy& policy) {
    std::lock_guard<std::mutex> guard(startLock);
    restartPolicy = policy;
    for (StartState& state : starts) state.quickExits = 0;
}

int DisplayProgramPid(long long screenId) {
    if (!IsDisplayScreen(screenId)) return 0;
    std::lock_guard<std::mutex> guard(startLock);
    return starts[static_cast<size_t>(screenId)].pid;
}

// ---- launcher -----------------------------------------------------------------

CDisplayLauncher::CDisplayLauncher(const SystemConfig& config)
    : config(config),
      link(std::make_shared<DisplayProgramLink>()),
      start([this](long long screenId) { StartDisplayProgram(this->config.hostFolder, screenId, link); }) {
    link->launcher = this;
    restartAt.fill(Clock::time_point::max());
}

CDisplayLauncher::~CDisplayLauncher() { Stop(); }

namespace {

// Outcomes after which the same command may still get through: nobody
// listens yet (the program is coming up) or the program is not reading now.
bool WorthWriting(platform::PipeSendResult outcome) {
    return outcome == platform::PipeSendResult::kNobodyListening || outcome == platform::PipeSendResult::kBusy;
}

long long MillisecondsSince(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

platform::PipeSendResult CDisplayLauncher::Send(std::string_view command, long long screenId, bool keptForStart) {
    if (!IsDisplayScreen(screenId)) return SendPipeCommand(command, screenId);
    Waiting& slot = commands[static_cast<size_t>(screenId)];
    std::unique_lock<std::mutex> guard(slot.lock);
    const char* earlierEnded = nullptr;
    const char* earlierWhy = "";
    long long earlierWaitedMs = 0;
    if (slot.waits) {
        // The waiting one goes first when the pipe takes it now: replaced
        // unseen it would be lost to a program that already listens (a SET
        // and the enlargement after it are not the enlargement alone).
        const platform::PipeSendResult earlier = SendPipeCommand(slot.command, screenId);
        if (WorthWriting(earlier)) {
            // Written now it would overtake the waiting one; it replaces it
            // instead, since a display shows the newest command anyway.
            slot.command.assign(command);
            slot.lastOutcome = earlier;
            slot.deadline = Clock::now() + DisplayCommandWait();
            return earlier;
        }
        const bool taken = earlier == platform::PipeSendResult::kSent;
        earlierEnded = taken ? "delivered" : "dropped";
        earlierWhy = taken ? "" : ": refused";
        earlierWaitedMs = MillisecondsSince(slot.since);
        EndWaiting(slot);
    }
    const platform::PipeSendResult outcome = SendPipeCommand(command, screenId);
    const bool keep = outcome == platform::PipeSendResult::kBusy ||
                      (keptForStart && outcome == platform::PipeSendResult::kNobodyListening);
    const bool kept = keep && !Stopping();
    if (kept) {
        slot.waits = true;
        slot.command.assign(command);
        slot.lastOutcome = outcome;
        slot.since = Clock::now();
        slot.deadline = slot.since + DisplayCommandWait();
        ++waitingCommands;
    }
    guard.unlock();
    // Off the lock: the screen's next command need not wait for the trace.
    if (earlierEnded)
        WALL_TRACE("command for screen %lld %s after %lld ms%s", screenId, earlierEnded, earlierWaitedMs, earlierWhy);
    if (!kept) return outcome;
    WALL_TRACE("command for screen %lld waits for its display program (%s)", screenId,
               outcome == platform::PipeSendResult::kBusy ? "busy" : "not listening");
    NoteWaiting();
    return outcome;
}

bool CDisplayLauncher::CommandWaits(long long screenId) {
    if (!IsDisplayScreen(screenId)) return false;
    Waiting& slot = commands[static_cast<size_t>(screenId)];
    std::lock_guard<std::mutex> guard(slot.lock);
    return slot.waits;
}

bool CDisplayLauncher::RestartWaits(long long screenId) {
    if (!IsDisplayScreen(screenId)) return false;
    std::lock_guard<std::mutex> guard(queueLock);
    return restartAt[static_cast<size_t>(screenId)] != Clock::time_point::max();
}

void CDisplayLauncher::NoteWaiting() {
    std::lock_guard<std::mutex> guard(queueLock);
    if (stopping) return;
    WakeLocked();
}

void CDisplayLauncher::DeliverWaiting() {
    for (long long screenId = 1; screenId <= kMaxDisplayScreenId && waitingCommands.load() > 0; ++screenId) {
        Waiting& slot = commands[static_cast<size_t>(screenId)];
        const char* ended = nullptr;
        const char* why = "";
        long long waitedMs = 0;
        {
            std::lock_guard<std::mutex> guard(slot.lock);
            if (!slot.waits) continue;
            const platform::PipeSendResult outcome = SendPipeCommand(slot.command, screenId);
            if (outcome == platform::PipeSendResult::kSent) {
                ended = "delivered";
            } else if (!WorthWriting(outcome)) {
                ended = "dropped";
                why = ": refused";
            } else if (Clock::now() >= slot.deadline) {
                ended = "dropped";
                why = ": not taken in time";
            } else {
                slot.lastOutcome = outcome;
                continue;
            }
            waitedMs = MillisecondsSince(slot.since);
            EndWaiting(slot);
        }
        // Off the lock: the screen's next command need not wait for the trace.
        WALL_TRACE("command for screen %lld %s after %lld ms%s", screenId, ended, waitedMs, why);
    }
}

void CDisplayLauncher::EndWaiting(Waiting& slot) {
    slot.waits = false;
    std::string().swap(slot.command);
    --waitingCommands;
}

void CDisplayLauncher::DropWaiting() {
    for (Waiting& slot : commands) {
        std::lock_guard<std::mutex> guard(slot.lock);
        if (slot.waits) EndWaiting(slot);
    }
}

void CDisplayLauncher::SetStart(StartFn fn) {
    std::lock_guard<std::mutex> guard(queueLock);
    start = std::move(fn);
}

void CDisplayLauncher::SetProgramState(ProgramStateFn fn) {
    std::lock_guard<std::mutex> guard(queueLock);
    programState = std::move(fn);
}

void CDisplayLauncher::WakeLocked() {
    if (!thread.joinable()) thread = std::thread([this] { Run(); });
    wake.notify_one();
}

void CDisplayLauncher::ProgramStarted(long long screenId) {
    if (!IsDisplayScreen(screenId)) return;
    const size_t slot = static_cast<size_t>(screenId);
    std::lock_guard<std::mutex> guard(queueLock);
    if (stopping) return;
    // A start that came first (a command's) makes the one due needless.
    if (restartAt[slot] != Clock::time_point::max()) {
        restartAt[slot] = Clock::time_point::max();
        --restartsWaiting;
    }
    states[slot] = ProgramState::kRunning;
    statesChanged = true;
    WakeLocked();
}

void CDisplayLauncher::ProgramEnded(long long screenId, bool again, std::chrono::milliseconds wait) {
    if (!IsDisplayScreen(screenId)) return;
    const size_t slot = static_cast<size_t>(screenId);
    std::lock_guard<std::mutex> guard(queueLock);
    if (stopping) return;
    states[slot] = ProgramState::kStopped;
    statesChanged = true;
    if (again) {
        if (restartAt[slot] == Clock::time_point::max()) ++restartsWaiting;
        restartAt[slot] = Clock::now() + wait;
    }
    WakeLocked();
}

int CDisplayLauncher::TakeDueRestart(Clock::time_point now) {
    if (restartsWaiting == 0) return 0;
    const auto soonest = std::min_element(restartAt.begin() + 1, restartAt.end());
    if (*soonest > now) return 0;
    *soonest = Clock::time_point::max();
    --restartsWaiting;
    return static_cast<int>(soonest - restartAt.begin());
}

Clock::time_point CDisplayLauncher::NextRestartLocked() const {
    if (restartsWaiting == 0) return Clock::time_point::max();
    return *std::min_element(restartAt.begin() + 1, restartAt.end());
}

void CDisplayLauncher::TellStates(std::unique_lock<std::mutex>& guard) {
    if (!statesChanged) return;
    statesChanged = false;
    std::vector<std::pair<long long, bool>> changed;
    for (size_t screen = 1; screen < states.size(); ++screen) {
        if (states[screen] == told[screen]) continue;
        told[screen] = states[screen];
        changed.emplace_back(static_cast<long long>(screen), states[screen] == ProgramState::kRunning);
    }
    const ProgramStateFn tell = programState;
    if (!tell || changed.empty()) return;
    guard.unlock();
    for (const auto& [screen, running] : changed) tell(screen, running);
    guard.lock();
}

bool CDisplayLauncher::Stopping() const {
    std::lock_guard<std::mutex> guard(queueLock);
    return stopping;
}

void CDisplayLauncher::Request(long long screenId, platform::PipeSendResult outcome) {
    if (!CallsForStart(outcome) || !IsDisplayScreen(screenId)) return;
    std::lock_guard<std::mutex> guard(queueLock);
    if (stopping || waiting[static_cast<size_t>(screenId)]) return;
    // The ring holds each display screen at most once, so it never overflows.
    waiting[static_cast<size_t>(screenId)] = true;
    queue[(queueHead + queueCount) % queue.size()] = static_cast<int>(screenId);
    ++queueCount;
    WakeLocked();
}

void CDisplayLauncher::Stop() {
    {
        // Its programs tell nobody from now on, and so start nothing again.
        std::lock_guard<std::mutex> guard(link->lock);
        link->launcher = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(queueLock);
        stopping = true;
        waiting.fill(false);
        queueCount = 0;
        restartAt.fill(Clock::time_point::max());
        restartsWaiting = 0;
        statesChanged = false;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    DropWaiting();
}

void CDisplayLauncher::Run() {
    std::unique_lock<std::mutex> guard(queueLock);
    // Starts are spaced, so that a burst of screens does not start all their
    // programs in the same instant; waiting commands are written again on
    // their own beat meanwhile.
    Clock::time_point nextStart = Clock::now();
    Clock::time_point nextDelivery = Clock::now();
    for (;;) {
        TellStates(guard);
        if (stopping) return;
        const bool commandsWait = waitingCommands.load() > 0;
        const Clock::time_point startDue = queueCount > 0 ? nextStart : Clock::time_point::max();
        const Clock::time_point restartDue = std::max(NextRestartLocked(), nextStart);
        const Clock::time_point deliveryDue = commandsWait ? nextDelivery : Clock::time_point::max();
        const Clock::time_point soonest = std::min({startDue, restartDue, deliveryDue});
        if (soonest == Clock::time_point::max()) {
            wake.wait(guard, [this] {
                return stopping || queueCount > 0 || waitingCommands.load() > 0 || restartsWaiting > 0 ||
                       statesChanged;
            });
        } else if (soonest > Clock::now()) {
            // Woken early by a new request, command or end, or by the stop.
            wake.wait_until(guard, soonest);
        }
        if (stopping) return;
        const Clock::time_point now = Clock::now();
        if (queueCount > 0 && now >= nextStart) {
            const int screenId = queue[queueHead];
            queueHead = (queueHead + 1) % queue.size();
            --queueCount;
            // Cleared before the start: a failed write meanwhile may ask
            // again, and the start itself refuses a program that is still
            // coming up.
            waiting[static_cast<size_t>(screenId)] = false;
            const StartFn run = start;
            guard.unlock();
            run(screenId);
            guard.lock();
            nextStart = Clock::now() + std::chrono::milliseconds(kDisplayStartWaitMs);
            if (stopping) return;
        }
        // One start again at a time, spaced as the others are.
        if (const int screenId = Clock::now() >= nextStart ? TakeDueRestart(Clock::now()) : 0) {
            const StartFn run = start;
            guard.unlock();
            WALL_TRACE("display program of screen %d ended unasked: started again", screenId);
            run(screenId);
            guard.lock();
            nextStart = Clock::now() + std::chrono::milliseconds(kDisplayStartWaitMs);
            if (stopping) return;
        }
        if (waitingCommands.load() > 0 && Clock::now() >= nextDelivery) {
            guard.unlock();
            DeliverWaiting();
            guard.lock();
            nextDelivery = Clock::now() + std::chrono::milliseconds(kDisplayRetryMs);
        }
    }
}

}  // namespace wall
