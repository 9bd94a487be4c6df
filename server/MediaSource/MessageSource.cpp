// The "//Message" source (see MessageSource.h).
#include "server/MediaSource/MessageSource.h"

#include <system_error>

#include "server/MediaSource/MediaSourceKinds.h"
#include "server/Utility/FileDbgLog.h"

namespace wall {

namespace {
// Runs the event channel: a thread queues a live-check command at a fixed period, while PushFrame
// queues messages and events for the subscribers. sourceLock guards starting, stopping, frames and
// roles; the thread's loop does not take it, so a stop can wait for the thread while holding it.
// Once StopSource has run, the source cannot be started again.
std::atomic<uint32_t> liveCheckPeriodMs{CMessageSource::kLiveCheckMs};
}

void CMessageSource::SetLiveCheckPeriodForTest(uint32_t ms) { liveCheckPeriodMs = ms; }

CMessageSource::CMessageSource(platform::iocp::CompletionObject* io, uint32_t serviceId)
    : CBaseMediaSource(io, serviceId) {
    name = kMessageSourceName;
}

// A std::thread destroyed while still joinable ends the process, so it is joined here, while the
// members it uses still exist.
CMessageSource::~CMessageSource() { StopSource(); }

int CMessageSource::StartSource() {
    platform::CScopeLockEx guard(sourceLock);
    if (started) return 1;
    if (stopped) return 0;
    // Set before the thread exists: its loop tests this flag and would otherwise end at once.
    running = true;
    try {
        liveCheckThread = std::thread(&CMessageSource::LiveCheckThread, this, liveCheckPeriodMs.load());
    } catch (const std::system_error&) {
        // `started` and `stopped` are both still false, so a later call may try again.
        running = false;
        return 0;
    }
    started = true;
    return 1;
}

void CMessageSource::LiveCheckThread(uint32_t periodMs) {
    // Only the command queue is touched here (it has its own lock), so the
    // stopping side may hold any other lock while it waits for this thread.
    const CommandRecord tick = CommandRecord::Make(0, kCmdLiveCheck);
    while (running) {
        PushCommand(tick);
        // The wait serves as the pause between checks, and setting the event ends it at once
        // instead of after the full period.
        if (stopEvent.Wait(periodMs)) break;
    }
    running = false;
}

void CMessageSource::JoinThread() {
    running = false;
    stopEvent.Set();
    // A thread cannot join itself. After the first join it is no longer joinable, so
    // RequestStopSource followed by StopSource is fine.
    if (liveCheckThread.joinable() && liveCheckThread.get_id() != std::this_thread::get_id()) liveCheckThread.join();
}

void CMessageSource::RequestStopSource() {
    platform::CScopeLockEx guard(sourceLock);
    JoinThread();
}

void CMessageSource::StopSource() {
    platform::CScopeLockEx guard(sourceLock);
    JoinThread();
    // Only here does IsSourceStarted turn to 0; RequestStopSource ends the thread but leaves this
    // flag.
    started = false;
    stopped = true;
}

int CMessageSource::IsSourceStarted() {
    platform::CScopeLockEx guard(sourceLock);
    return started ? 1 : 0;
}

PushResult CMessageSource::PushFrame(int32_t type, const void* bytes, uint32_t length) {
    // Held over both the subscriber test and the push, so the two see the same state.
    platform::CScopeLockEx guard(sourceLock);
    if (type != kTypeMessage && type != kTypeEvent) return PushResult::Dropped;
    // Nobody would receive it: queuing it would only fill the queue.
    if (clients.empty() && sinks.empty()) return PushResult::Dropped;
    return frames.PushData(type, bytes, length);
}

int CMessageSource::RemoveClient(uint32_t clientId) {
    platform::CScopeLockEx guard(sourceLock);
    for (auto it = roles.begin(); it != roles.end(); ++it) {
        if (it->second == clientId) {
            roles.erase(it);
            break;
        }
    }
    return CBaseMediaSource::RemoveClient(clientId);
}

int CMessageSource::SetRole(const std::string& role, uint32_t clientId) {
    platform::CScopeLockEx guard(sourceLock);
    // A role has one holder: setting it for client 7 and then for client 9 leaves 9.
    roles[role] = clientId;
    return 1;
}

void CMessageSource::RemoveRole(const std::string& role) {
    platform::CScopeLockEx guard(sourceLock);
    roles.erase(role);
}

int CMessageSource::FindRole(const std::string& role, uint32_t* clientId) const {
    platform::CScopeLockEx guard(sourceLock);
    auto it = roles.find(role);
    if (it == roles.end()) return 0;
    // The output may be null when only the role's existence matters; it is left unchanged when the
    // role is not found.
    if (clientId) *clientId = it->second;
    return 1;
}

}  // namespace wall
