// The vendor TCP 1.0 login link (see LoginSession10.h).
#include "engine/QTCP10/LoginSession10.h"

#include <cstring>

#include "base/ByteOrder.h"

namespace engine {

namespace {
// Opens the login link, runs a receive thread on it and exchanges two pairs of command and reply:
// first the session key, then the login record built with that key. Login sends and waits on an
// event; the thread stores the answer in atomics before it sets that event. Connect has to succeed
// before Login, and a failed exchange closes the link.
constexpr uint32_t kLoginReceiveTimeoutMs = 10000;
}

CLoginSession10::CLoginSession10(LinkLostFlag& linkLost) : linkLost(linkLost) {}

CLoginSession10::~CLoginSession10() { Close(); }

bool CLoginSession10::Connect() {
    // A link that is already open is left as it is; only its socket state is reported.
    if (linkState.load() != kClosed) return connection.IsConnected();
    if (!connection.Connect(mediaConfig.host, mediaConfig.loginPort, mediaConfig.connectTimeout)) {
        linkState = kClosed;
        statusCode = kConnectFailed;
        Close();
        return false;
    }
    // Bounds how long a quiet link keeps ReadWhole from looking at running and linkLost again.
    connection.SetReceiveTimeout(kLoginReceiveTimeoutMs);
    // Set before the thread starts, or ReceiveLoop could see false and end at once.
    running = true;
    receiveThread = std::thread([this] { ReceiveLoop(); });
    linkState = kConnected;
    statusCode = 0;
    return true;
}

bool CLoginSession10::Login() {
    if (linkState.load() != kConnected) return false;
    CTCP10Packet ask;
    // Cleared before sending, so that a quick reply is not wiped out ahead of the wait.
    replied.Reset();
    ask.Build(kTcp10AskKey, nullptr, 0);
    if (!connection.Send(ask.Data(), ask.Size()) || !replied.Wait(replyWaitMs) || sessionKey.load() == 0) {
        Close();
        return false;
    }
    linkState = kKeyReceived;
    BuildLoginRecord(mediaConfig.user, mediaConfig.password, sessionKey.load(), mediaConfig.host,
                     mediaConfig.multicastGroup, loginRecord);
    CTCP10Packet login;
    replied.Reset();
    login.Build(kTcp10Login, loginRecord, sizeof loginRecord);
    if (!connection.Send(login.Data(), login.Size()) || !replied.Wait(replyWaitMs) || result[0].load() == 0) {
        Close();
        return false;
    }
    linkState = kLoggedIn;
    return true;
}

// Joins before connection.Close, so the socket is not closed while the thread still uses it. Must
// not be called on the receive thread, which cannot join itself.
void CLoginSession10::Close() {
    running = false;
    connection.Shutdown();  // wakes the receive thread
    if (receiveThread.joinable()) receiveThread.join();
    connection.Close();
    linkState = kClosed;
}

bool CLoginSession10::ReadWhole(uint8_t* into, size_t size) {
    size_t have = 0;
    while (have < size) {
        if (!running.load()) return false;
        int got = connection.Receive(into + have, int(size - have));
        if (got == kReceiveTimedOut) {
            if (linkLost.load()) return false;
            std::this_thread::yield();
            continue;
        }
        if (got <= 0) {
            statusCode = -1;
            return false;
        }
        have += size_t(got);
    }
    return true;
}

void CLoginSession10::ReceiveLoop() {
    uint8_t header[kTcp10HeaderSize];
    while (running.load() && connection.IsConnected()) {
        uint32_t code = 0, length = 0;
        if (!ReadWhole(header, sizeof header)) break;
        // The payload buffer has a fixed size, so the announced length is checked before any
        // payload is read.
        if (!ParseTcp10Header(header, code, length) || length > kTcp10PayloadLimit) break;
        if (length > 0 && !ReadWhole(payload, length)) break;
        if (code == kTcp10Reply + kTcp10AskKey && length >= 4) {
            sessionKey = base::ReadLe32(payload);
            replied.Set();
        } else if (code == kTcp10Reply + kTcp10Login && length >= 4) {
            result[0] = base::ReadLe32(payload);
            result[1] = length >= 8 ? base::ReadLe32(payload + 4) : 0;
            replied.Set();
            break;  // nothing more comes on this link
        }
    }
    running = false;
}

}  // namespace engine
