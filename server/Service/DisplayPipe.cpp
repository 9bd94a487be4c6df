// Display commands to the screens' pipes and the start of display programs.
#include "server/Service/DisplayPipe.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "server/DataSource/ScreenConfigDataSource.h"
#include "server/Utility/SystemConfig.h"
#include "server/Utility/FileDbgLog.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace wall {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxScreen = CScreenConfigDataSource::kMaxScreenId;

// What this thread's last write to a screen came to: the routes write and
// then ask for a start on the same thread, and only a write that found
// nobody listening may lead to one.
struct LastWrite {
    int screenId = 0;
    platform::PipeSendResult outcome = platform::PipeSendResult::kFailed;
};
thread_local LastWrite lastWrite;

// The program last started for each screen, so that a screen gets one start
// at a time: a second failed write while the first program still loads its
// page (and so does not listen yet) starts nothing.
struct StartState {
    int pid = 0;  // running program started for the screen; 0 when none
    Clock::time_point startedAt{};
    bool reached = false;  // a write has reached the screen since the start
};
std::mutex startLock;  // guards starts
std::array<StartState, kMaxScreen + 1> starts;

std::string PipeFileName(int screenId) { return "WallPipe" + std::to_string(screenId); }

void OnProgramEnded(int screenId, int pid, int status) {
    {
        std::lock_guard<std::mutex> guard(startLock);
        if (starts[screenId].pid == pid) starts[screenId].pid = 0;
    }
    WALL_TRACE("display program %d of screen %d ended (status %d)", pid, screenId,
                    status);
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

std::string DisplayPipeName(int screenId) { return "\\\\.\\Pipe\\WallPipe" + std::to_string(screenId); }

int SendPipeCommand(std::string_view command, int screenId, platform::PipeSendResult* outcome) {
    platform::PipeSendResult result = platform::PipeSendResult::kFailed;
    if (CScreenConfigDataSource::IsValidScreenId(screenId)) {
        result = platform::SendPipeMessage(PipeFileName(screenId), command);
        lastWrite = {screenId, result};
        if (result == platform::PipeSendResult::kSent) {
            std::lock_guard<std::mutex> guard(startLock);
            starts[screenId].reached = true;
        }
    }
    if (outcome != nullptr) *outcome = result;
    return result == platform::PipeSendResult::kSent ? 1 : 0;
}

void StartDisplayProgram(const SystemConfig& config, int screenId) {
    StartDisplayProgram(config.hostFolder, screenId);
}

void StartDisplayProgram(std::string_view hostFolder, int screenId) {
    if (!CScreenConfigDataSource::IsValidScreenId(screenId)) return;
    // A busy pipe or an oversize message means a program is there.
    if (lastWrite.screenId == screenId && lastWrite.outcome != platform::PipeSendResult::kNobodyListening) return;

    const std::string folder = hostFolder.empty() ? platform::HostFolder() : std::string(hostFolder);
    const std::string program = platform::JoinPath(folder, kDisplayProgramName);
    int pid = -1;
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(startLock);
        StartState& state = starts[screenId];
        const Clock::time_point now = Clock::now();
        if (state.pid != 0 && !state.reached && now - state.startedAt < std::chrono::seconds(kDisplayStartGraceSeconds)) {
            return;  // still coming up
        }
        pid = platform::SpawnProcess(program, {std::to_string(screenId), DisplayPipeName(screenId)},
                                     [screenId](int ended, int status) { OnProgramEnded(screenId, ended, status); });
        error = errno;
        if (pid > 0) state = StartState{pid, now, false};
    }
    if (pid <= 0) {
        WALL_TRACE("cannot start %s for screen %d: %s", program.c_str(), screenId,
                        std::strerror(error));
        return;
    }
    WALL_TRACE("started %s for screen %d (pid %d)", program.c_str(), screenId, pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(kDisplayStartWaitMs));
}

int DisplayProgramPid(int screenId) {
    if (!CScreenConfigDataSource::IsValidScreenId(screenId)) return 0;
    std::lock_guard<std::mutex> guard(startLock);
    return starts[screenId].pid;
}

}  // namespace wall
