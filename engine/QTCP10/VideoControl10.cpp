// The vendor TCP 1.0 control link (see VideoControl10.h).
#include "engine/QTCP10/VideoControl10.h"

#include <chrono>
#include <cstring>

#include "base/ByteOrder.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

namespace {
// Runs one control connection from two sides: owner calls send packets, while a receive thread
// started by Connect reads what the camera sends and hands it to Dispatch. A Request sleeps on the
// replied event until Dispatch sets it, so answers travel from the receive thread to the caller
// through result, videoInfo and motionInfo. Connect must come before Login, and StartVideo
// switches on the keep-alive check inside the receive loop. Disconnect stops the thread and
// returns the state to kClosed, which a new Connect needs.
constexpr uint32_t kControlTimeoutMs = 3000;
// Counts receive time-outs without a complete packet: six of 3000 ms end the link after about 18
// seconds.
constexpr int kHeaderMissLimit = 6;
constexpr int64_t kKeepAliveLostSeconds = 91;
constexpr int64_t kKeepAliveQuietSeconds = 5;

int64_t SystemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Digital-input levels of cameras outside the model list come inverted and
// in a 0-15 scale.
uint8_t MapDigitalInput(uint8_t v, bool model) {
    // Listed models need only 0 and 1 moved to 2 and 3, the values the other branch also yields
    // for its two highest levels.
    if (model) return v == 0 ? 2 : v == 1 ? 3 : v;
    // A level and its complement to 15 mean the same: 2 and 13 both give 1. Values 4 to 11 pass
    // unchanged.
    switch (v) {
    case 0: case 15: return 3;
    case 1: case 14: return 2;
    case 2: case 13: return 1;
    case 3: case 12: return 0;
    default: return v;
    }
}
}  // namespace

CVideoControl10::CVideoControl10(LinkLostFlag& linkLost) : linkLost(linkLost), now(SystemSeconds) {}

CVideoControl10::~CVideoControl10() {
    // Set before Disconnect so that a receive loop ending meanwhile does not call back into an
    // owner that is being torn down.
    closing = true;
    Disconnect();
}

bool CVideoControl10::Connect() {
    // A link that was lost keeps its old state until Disconnect, so reconnecting requires
    // Disconnect first; otherwise this only reports whether the socket is open.
    if (linkState.load() != kClosed) return connection.IsConnected();
    // Disconnect called on the receive thread cannot join it, so that is made up here: assigning
    // to a std::thread that is still joinable terminates the program.
    if (receiveThread.joinable()) receiveThread.join();  // a loop that ended on its own
    if (!connection.Connect(mediaConfig.host, mediaConfig.controlPort, mediaConfig.connectTimeout)) {
        linkState = kClosed;
        statusCode = kConnectFailed;
        Disconnect();
        return false;
    }
    connection.SetReceiveTimeout(kControlTimeoutMs);
    firstHeaderSent = false;
    // Must be set before the thread starts, or its loop would see false and end at once.
    running = true;
    receiveThread = std::thread([this] { ReceiveLoop(); });
    linkState = kConnected;
    statusCode = 0;
    return true;
}

bool CVideoControl10::SendPacket(uint32_t command, const void* payload, size_t length) {
    CTCP10Packet out;
    if (!out.Build(command, payload, length)) return false;
    std::lock_guard<std::mutex> guard(sendLock);
    return connection.Send(out.Data(), out.Size());
}

// Must not be called from the control callback: that runs on the receive thread, which alone sets
// the event, so the wait would run its full 3 seconds. The event is shared by several kinds of
// reply, so requests go out one at a time.
bool CVideoControl10::Request(uint32_t command, const void* payload, size_t length) {
    // Reset comes before the send; afterwards it could wipe out a reply that had already arrived.
    replied.Reset();
    return SendPacket(command, payload, length) && replied.Wait(kControlTimeoutMs);
}

bool CVideoControl10::Login() {
    if (linkState.load() != kConnected) return false;
    // Cleared so that the answer to an earlier join cannot pass for acceptance of this one.
    result[0] = 0;
    uint8_t key[4];
    base::WriteLe32(key, sessionKey);
    if (!Request(kTcp10JoinSession, key, sizeof key) || result[0].load() == 0) {
        Disconnect();
        return false;
    }
    linkState = kLoggedIn;
    if (!Request(kTcp10GetVideoInfo, nullptr, 0)) {
        Disconnect();
        return false;
    }
    // From here a lost link is reported to the callback, even if closing had been set earlier.
    closing = false;
    return true;
}

bool CVideoControl10::GetVideoInfo(VideoInfo10* out) {
    if (linkState.load() == kClosed) {
        if (out) std::memset(out, 0, sizeof *out);
        return false;
    }
    if (!Request(kTcp10GetVideoInfo, nullptr, 0)) return false;
    std::lock_guard<std::mutex> guard(replyLock);
    if (out) *out = videoInfo;
    return true;
}

bool CVideoControl10::PrepareStream() { return SendPacket(kTcp10PrepareStream, nullptr, 0); }

bool CVideoControl10::StartVideo() {
    // Control-only media kinds tell the camera to stop video, yet still get the keep-alive below.
    const bool controlOnly = kinds::ControlOnly(kinds::KindOf(mediaConfig.mediaType));
    bool sent = SendPacket(controlOnly ? kTcp10StopVideo : kTcp10StartVideo, nullptr, 0);
    int64_t t = now();
    // The times are stored before keepAlive is set. With lastReply still 0, the receive thread
    // would compute a huge silence and give the link up at once.
    lastCheck = t;
    lastReply = t;
    keepAlive = true;
    return sent;
}

bool CVideoControl10::GetMotion(MotionInfo* out) {
    if (!connection.IsConnected()) return false;
    if (!Request(kTcp10GetMotion, nullptr, 0)) {
        // Unlike GetVideoInfo, an unanswered motion request ends the whole link.
        Disconnect();
        return false;
    }
    std::lock_guard<std::mutex> guard(replyLock);
    if (out) *out = motionInfo;
    return true;
}

bool CVideoControl10::SetMotion(const MotionInfo& info) { return SendPacket(kTcp10SetMotion, &info, sizeof info); }

bool CVideoControl10::SendCommand(uint32_t code, void* payload, size_t length) {
    if (!connection.IsConnected()) return false;
    // The shift changes the caller's own buffer, 0x01 becoming 0x10, so a buffer used again must
    // be filled again.
    if (code == kTcp10DigitalOutput && payload && length > 0) *static_cast<uint8_t*>(payload) <<= 4;
    if (code == 0xA0000051u) code = kTcp10FrameRate;
    return SendPacket(code, payload, length);
}

void CVideoControl10::Disconnect() {
    if (connection.IsConnected()) {
        SendPacket(kTcp10StopVideo, nullptr, 0);
        SendPacket(kTcp10EndSession, nullptr, 0);
    }
    // Cleared before the shutdown, so the woken loop takes the failed read for a wanted end and
    // not for a lost link.
    running = false;
    connection.Shutdown();  // wakes the receive thread
    // Joining comes before Close so the thread is done with the socket; a callback that
    // disconnects runs on that thread and cannot join itself.
    if (receiveThread.joinable() && receiveThread.get_id() != std::this_thread::get_id()) receiveThread.join();
    connection.Close();
    keepAlive = false;
    linkState = kClosed;
    firstHeaderSent = false;
}

StatusBytes CVideoControl10::ReadStatus() const {
    std::lock_guard<std::mutex> guard(statusLock);
    return statusBytes;
}

void CVideoControl10::ClearMotion(uint8_t shown) {
    std::lock_guard<std::mutex> guard(statusLock);
    if (statusBytes.motion == shown) statusBytes.motion = 0;
}

// False means the link counts as lost. With the last keep-alive reply at second 100, nothing is
// sent up to 104, a keep-alive goes out on each pass from 105 to 190, and 191 gives up.
bool CVideoControl10::KeepAliveCheck() {
    if (!connection.IsConnected()) return false;
    int64_t t = now();
    lastCheck = t;
    int64_t away = t - lastReply.load();
    // The default clock is the system time, which may be set back; the distance counts in either
    // direction.
    if (away < 0) away = -away;
    if (away >= kKeepAliveLostSeconds) return false;
    if (away < kKeepAliveQuietSeconds) return true;
    return SendPacket(kTcp10KeepAlive, nullptr, 0);
}

int CVideoControl10::ReadWhole(uint8_t* into, size_t size) {
    size_t have = 0;
    // Time-outs add up over the whole payload; data arriving between them does not reset the
    // count.
    int misses = 0;
    while (have < size) {
        if (!running.load()) return -1;
        int got = connection.Receive(into + have, int(size - have));
        if (got == kReceiveTimedOut) {
            if (++misses >= 2) return -1;  // a camera does not stall inside a packet
            continue;
        }
        if (got <= 0) {
            statusCode = -1;
            return -1;
        }
        have += size_t(got);
    }
    return 1;
}

void CVideoControl10::ReceiveLoop() {
    linkLost = false;
    int headerMisses = 0;
    size_t headerHave = 0;
    bool lost = false;
    while (running.load() && connection.IsConnected()) {
        // Checked only between packets; a partly read header is completed first.
        if (keepAlive.load() && headerHave == 0 && !KeepAliveCheck()) {
            lost = true;
            break;
        }
        int got = connection.Receive(packet + headerHave, int(kTcp10HeaderSize - headerHave));
        // Tested before the result is judged, because Disconnect makes the read fail on purpose.
        if (!running.load()) break;
        if (got == kReceiveTimedOut) {
            if (++headerMisses >= kHeaderMissLimit) {
                lost = true;
                break;
            }
            std::this_thread::yield();
            continue;
        }
        if (got <= 0) {
            statusCode = -1;
            lost = true;
            break;
        }
        headerHave += size_t(got);
        if (headerHave < kTcp10HeaderSize) continue;
        headerHave = 0;
        uint32_t code = 0, length = 0;
        // After a wrong magic or an oversized length the next packet start is unknown, so the link
        // is given up. The limit also keeps the payload inside the packet buffer.
        if (!ParseTcp10Header(packet, code, length) || length > kTcp10PayloadLimit) {
            lost = true;
            break;
        }
        if (!firstHeaderSent) {
            firstHeaderSent = true;
            SendPacket(kTcp10FirstHeader, nullptr, 0);
        }
        if (length > 0 && ReadWhole(packet + kTcp10HeaderSize, length) != 1) {
            // ReadWhole also fails when Disconnect cleared running, and that is no loss.
            lost = running.load();
            break;
        }
        Dispatch(code, length);
        headerMisses = 0;
    }
    running = false;
    if (lost) {
        // While closing, the owner gets no notice, but linkLost is still set for those who wait on
        // it.
        if (!closing.load()) {
            uint32_t notice = kLinkLostNotice;
            controlCallback.Notify(&notice, 4);
        }
        linkLost = true;
    }
}

void CVideoControl10::Dispatch(uint32_t code, uint32_t length) {
    uint8_t* payload = packet + kTcp10HeaderSize;
    // The callback data starts at the command, without the 4 magic bytes: a 1-byte payload gives
    // 12 + 1 - 4 = 9 bytes.
    const int callbackLength = int(kTcp10HeaderSize + length - 4);
    switch (code) {
    case kTcp10Reply + kTcp10JoinSession: {
        // A reply too short to hold the value counts as 0, which Login treats as a refusal.
        result[0] = length >= 4 ? base::ReadLe32(payload) : 0;
        result[1] = length >= 8 ? base::ReadLe32(payload + 4) : 0;
        replied.Set();
        return;
    }
    case kTcp10Reply + kTcp10KeepAlive:
        lastReply = now();
        return;
    case kTcp10DigitalInput:
    case kTcp10DigitalInput2:
        if (length >= 1) {
            uint8_t v = MapDigitalInput(payload[0] & 0x0F, modelFlag.load());
            {
                std::lock_guard<std::mutex> guard(statusLock);
                statusBytes.digitalInput = v;
            }
            // Written back so the callback sees the same mapped level as the status bytes.
            payload[0] = v;
        }
        break;
    case kTcp10MotionState:
        if (length >= 1) {
            std::lock_guard<std::mutex> guard(statusLock);
            statusBytes.motion = payload[0];
        }
        break;
    case kTcp10StatusNotice: {
        if (length < 1) break;
        uint8_t b = payload[0];
        // An odd byte gives 0, an even one below 16 gives 1, and others stay: 0x01 becomes 0, 0x02
        // becomes 1, 0x20 stays 0x20.
        uint8_t status = (b & 1) ? 0 : (b >> 4) == 0 ? 1 : b;
        {
            std::lock_guard<std::mutex> guard(statusLock);
            statusBytes.status = status;
        }
        std::memcpy(noticeCopy, packet, kTcp10HeaderSize + length);
        noticeCopy[kTcp10HeaderSize + length - 1] = status;
        controlCallback.Notify(noticeCopy + 4, callbackLength);
        return;
    }
    case kTcp10Reply + kTcp10GetMotion:
        // A record that is too short leaves the earlier values in place but still wakes the
        // waiting request.
        if (length >= sizeof(MotionInfo)) {
            std::lock_guard<std::mutex> guard(replyLock);
            std::memcpy(&motionInfo, payload, sizeof motionInfo);
        }
        replied.Set();
        return;
    case kTcp10Reply + kTcp10GetVideoInfo:
        if (length >= sizeof(VideoInfo10)) {
            std::lock_guard<std::mutex> guard(replyLock);
            std::memcpy(&videoInfo, payload, sizeof videoInfo);
        }
        replied.Set();
        return;
    // 0x21 is 33, the PrepareStream command; its reply ends here and does not reach the callback.
    case kTcp10Reply + 0x21:
        replied.Set();
        return;
    default:
        break;
    }
    controlCallback.Notify(packet + 4, callbackLength);
}

}  // namespace engine
