// The relay control link (see SEVideoControl.h).
#include "engine/relay/SEVideoControl.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "base/ByteOrder.h"

namespace engine {

namespace {
// Sends requests over one TCP connection and pairs them with the server's replies, which a receive
// thread collects. Login connects, Open starts the thread, and ReceiveLoop gathers whole messages
// that Dispatch sorts by type. A caller that needs a reply resets an event, sends and waits;
// Dispatch stores the reply in a cache or in the pending command and sets that event. The order is
// Login, Open, then commands and settings; CloseLink joins the thread, after which Login can begin
// again.
constexpr uint32_t kReceiveTimeoutMs = 3000;
constexpr uint32_t kSettingsWaitMs = 5000;
// SendCommand waits 12 steps of 500 ms, 6 seconds in all, and looks at running between them.
constexpr int kAnswerSteps = 12;
constexpr uint32_t kAnswerStepMs = 500;
constexpr int kPayloadPatienceSeconds = 15;

bool SendLogin(CTCPConnection& link, uint32_t linkValue, const EngineConfig& engine, int timeoutSeconds,
               bool* receiveFailed) {
    auto login = std::make_shared<CSEPacket>(linkValue, kRelayLogin);
    // strnlen stops at the field size, so a name that fills its field without a terminator is not
    // read past the end.
    login->AppendBlock(engine.user, strnlen(engine.user, sizeof engine.user));
    login->AppendBlock(engine.password, strnlen(engine.password, sizeof engine.password));
    return RelayRequest(link, login, timeoutSeconds, receiveFailed);
}
}  // namespace

CSEVideoControl::CSEVideoControl() : videoCache(DefaultRelayVideoConfig()) {}

CSEVideoControl::~CSEVideoControl() { CloseLink(); }

bool CSEVideoControl::Send(uint32_t type, const void* payload, size_t length) {
    auto packet = std::make_shared<CSEPacket>(kRelayControlLink, type);
    return packet->Append(payload, length) && SendRelayPacket(connection, packet);
}

bool CSEVideoControl::Login() {
    if (!connection.Connect(engineConfig.host, engineConfig.controlPort, mediaConfig.connectTimeout)) {
        linkState = kClosed;
        statusCode = kRefusedByServer;
        return false;
    }
    connection.SetReceiveTimeout(kReceiveTimeoutMs);
    linkState = kLoggedIn;
    bool receiveFailed = false;
    if (!SendLogin(connection, kRelayControlLink, engineConfig, mediaConfig.connectTimeout, &receiveFailed)) {
        statusCode = kLoginRefused;
        return false;
    }
    statusCode = 0;
    return true;
}

bool CSEVideoControl::Open() {
    if (started.load()) return true;
    int state = linkState.load();
    if (state != kLoggedIn) {
        statusCode = state == kClosed ? kNotLoggedIn : kWrongState;
        return false;
    }
    // Stop leaves the old thread unjoined, and assigning over a joinable std::thread ends the
    // process, so CloseLink has to come first.
    if (receiveThread.joinable()) {
        statusCode = kThreadPresent;
        return false;
    }
    auto open = std::make_shared<CSEPacket>(kRelayControlLink, kRelayOpen, CSEPacket::kSource);
    uint8_t desc[kRelaySourceDescSize];
    BuildRelaySourceDesc(mediaConfig, desc);
    open->Append(desc, sizeof desc);
    open->AppendU32(0);
    if (!RelayRequest(connection, open, mediaConfig.connectTimeout, nullptr)) {
        linkState = kRefused;
        statusCode = kRefusedByServer;
        return false;
    }
    // Both are set before the thread starts: ReceiveLoop leaves at once while running is false,
    // and a later kOpened could overwrite its kReceiving.
    linkState = kOpened;
    running = true;
    receiveThread = std::thread([this] { ReceiveLoop(); });
    statusCode = 0;
    started = true;
    return true;
}

void CSEVideoControl::WakeWaiters() {
    videoEvent.Set();
    motionEvent.Set();
    answerEvent.Set();
}

// Leaves the socket open and does not wait for the thread, which on a silent link notices running
// at its next receive time-out, within about 3 seconds.
void CSEVideoControl::Stop() {
    Send(kRelayStop, nullptr, 0);
    linkState = kLoggedIn;
    running = false;
    started = false;
    WakeWaiters();
}

// running goes false first, so the thread takes the broken connection for a wanted end and reports
// no loss. The socket is closed only after the join, when nothing receives on it any more. Must
// not run on the receive thread, which cannot join itself.
void CSEVideoControl::CloseLink() {
    running = false;
    if (connection.IsConnected()) Send(kRelayLogout, nullptr, 0);
    connection.Shutdown();  // wakes the receive thread
    if (receiveThread.joinable()) receiveThread.join();
    connection.Close();
    started = false;
    linkState = kClosed;
    WakeWaiters();
}

bool CSEVideoControl::SendCommand(CommandRecord* command) {
    if (!command || !connection.IsConnected()) return false;
    if ((command->dataLength > 0 && !command->data) || (command->answerSize > 0 && !command->answer)) return false;
    auto packet = std::make_shared<CSEPacket>(kRelayControlLink, kRelayCommand, CSEPacket::kCommand);
    if (!packet->AppendU32(command->code) || !packet->AppendBlock(command->data, command->dataLength) ||
        !packet->AppendBlock(command->answer, command->answerSize))
        return false;
    {
        // Dispatch writes the answer straight into the caller's record, so the record must outlive
        // this call; pending is cleared under the same lock before returning.
        std::lock_guard<std::mutex> guard(pendingLock);
        pending = command;
    }
    // Reset before sending, or the event of a quick answer could be wiped out and the wait run to
    // its end.
    answerEvent.Reset();
    bool ok = SendRelayPacket(connection, packet);
    if (ok && command->code == kRelayStreamControl) {
        ok = false;
        for (int step = 0; step < kAnswerSteps && !ok && running.load(); ++step) ok = answerEvent.Wait(kAnswerStepMs);
        ok = ok && running.load();
    }
    std::lock_guard<std::mutex> guard(pendingLock);
    pending = nullptr;
    return ok;
}

// Asks again on an open link, then returns the cache whatever happened: after a failed send or 5
// silent seconds that is the last known settings, or the constructor's defaults.
void CSEVideoControl::GetVideoConfig(VideoConfig* out) {
    if (!out) return;
    if (started.load() && linkState.load() >= kOpened) {
        videoEvent.Reset();
        if (Send(kRelayVideoRequest, nullptr, 0)) videoEvent.Wait(kSettingsWaitMs);
    }
    std::lock_guard<std::mutex> guard(cacheLock);
    *out = videoCache;
}

void CSEVideoControl::GetMotionInfo(MotionInfo* out) {
    if (!out) return;
    if (started.load() && linkState.load() >= kOpened) {
        motionEvent.Reset();
        if (Send(kRelayMotionRequest, nullptr, 0)) motionEvent.Wait(kSettingsWaitMs);
    }
    std::lock_guard<std::mutex> guard(cacheLock);
    *out = motionCache;
}

// The struct goes out as it lies in memory, so its layout is part of the message format.
bool CSEVideoControl::SetVideoConfig(const VideoConfig& config) { return Send(kRelaySetVideo, &config, sizeof config); }

bool CSEVideoControl::SetMotionInfo(const MotionInfo& info) { return Send(kRelaySetMotion, &info, sizeof info); }

bool CSEVideoControl::SetTransferFlag(uint8_t flag) {
    int state = linkState.load();
    if (state != kOpened && state != kReceiving) return false;
    return Send(kRelayTransferFlag, &flag, 1);
}

void CSEVideoControl::ReceiveLoop() {
    linkState = kReceiving;
    bool lost = false;
    while (running.load() && connection.IsConnected()) {
        size_t have = 0;
        while (have < kRelayHeaderSize && running.load()) {
            int got = connection.Receive(receiveBuffer + have, int(kRelayHeaderSize - have));
            if (got == kReceiveTimedOut) continue;
            if (got <= 0) break;
            have += size_t(got);
        }
        if (!running.load()) break;
        if (have < kRelayHeaderSize) {
            lost = true;
            break;
        }
        RelayHeader header = ParseRelayHeader(receiveBuffer);
        if (header.length == 0) continue;
        if (header.length > kRelayControlLimit) {
            // Reading on would take the rest of this message for headers.
            lost = true;
            break;
        }
        // One limit for the whole payload, tested only when a receive times out: a sender that
        // falls silent halfway is dropped at the first time-out after 15 seconds.
        auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(kPayloadPatienceSeconds);
        size_t bodyHave = 0;
        while (bodyHave < header.length && running.load()) {
            int got = connection.Receive(receiveBuffer + kRelayHeaderSize + bodyHave, int(header.length - bodyHave));
            if (got == kReceiveTimedOut) {
                if (std::chrono::steady_clock::now() >= patience) break;
                continue;
            }
            if (got <= 0) break;
            bodyHave += size_t(got);
        }
        // Tested before the length, so that a payload cut short by Stop or CloseLink does not
        // count as a lost link.
        if (!running.load()) break;
        if (bodyHave < header.length) {
            lost = true;
            break;
        }
        Dispatch(receiveBuffer, kRelayHeaderSize + header.length);
    }
    if (lost) {
        running = false;
        statusCode = kSocketError;
        connection.Shutdown();
        // The same path as a server message: "VEXo" and the link-lost code.
        uint8_t local[kRelayHeaderSize + 8];
        base::WriteLe32(local, 8);
        base::WriteLe32(local + 4, kRelayControlLink);
        base::WriteLe32(local + 8, kRelayLinkLost);
        std::memcpy(local + kRelayHeaderSize, "VEXo", 4);
        // The code goes to the callback as the other links hand theirs: a
        // 32-bit value as it lies in this process's memory.
        const uint32_t code = kControlLinkDropped;
        std::memcpy(local + kRelayHeaderSize + 4, &code, 4);
        // In Dispatch n is 8 and the type falls to the default case, so the callback gets the 4
        // bytes after the tag: the code.
        Dispatch(local, sizeof local);
    }
    WakeWaiters();
}

void CSEVideoControl::Dispatch(const uint8_t* message, size_t length) {
    if (length < kRelayHeaderSize) return;
    RelayHeader header = ParseRelayHeader(message);
    if (header.link != kRelayControlLink && header.link != kRelayEitherLink) return;
    const uint8_t* payload = message + kRelayHeaderSize;
    const size_t n = length - kRelayHeaderSize;
    if (header.length != n) return;
    switch (header.type) {
    case kRelayAnswer: {
        // code, block of the command data, answer length, answer bytes
        if (n < 8) return;
        uint32_t dataLength = base::ReadLe32(payload + 4);
        // Each test subtracts only what is known to be there, so the unsigned values cannot wrap.
        // With n = 20 and 4 data bytes, 8 bytes remain: the answer length at offset 12 and at most
        // 4 answer bytes.
        if (dataLength > n - 8 || n - 8 - dataLength < 4) return;
        const uint8_t* answerAt = payload + 8 + dataLength;
        uint32_t answerLength = base::ReadLe32(answerAt);
        if (answerLength > n - 12 - dataLength) return;
        std::lock_guard<std::mutex> guard(pendingLock);
        if (!pending || pending->code != kRelayStreamControl) return;
        if (answerLength > 0) {
            // The answer must be shorter than the buffer: with answerSize 64, 63 bytes are copied,
            // while 64 set answerSize to 0. The event is set in both cases, so the caller has to
            // look at answerSize.
            if (pending->answer && answerLength < pending->answerSize) {
                std::memcpy(pending->answer, answerAt + 4, answerLength);
                pending->answerSize = answerLength;
            } else {
                pending->answerSize = 0;
            }
        }
        answerEvent.Set();
        return;
    }
    case kRelayVideoConfig:
        if (n >= sizeof(VideoConfig)) {
            std::lock_guard<std::mutex> guard(cacheLock);
            std::memcpy(&videoCache, payload, sizeof videoCache);
        }
        // Set even when the payload was too short, so the waiter returns at once with the older
        // settings.
        videoEvent.Set();
        return;
    case kRelayMotionInfo:
        if (n >= sizeof(MotionInfo)) {
            std::lock_guard<std::mutex> guard(cacheLock);
            std::memcpy(&motionCache, payload, sizeof motionCache);
        }
        motionEvent.Set();
        return;
    case kRelayIgnored:
        return;
    default:
        // The callback does not see the first 4 payload bytes; a payload of exactly 4 is reported
        // with length 0.
        if (n >= 4) controlCallback.Notify(payload + 4, int(n - 4));
        return;
    }
}

}  // namespace engine
