// The polled vendor TCP 2.0 control link (see VideoControl20.h).
#include "engine/QTCP20/VideoControl20.h"

#include <chrono>
#include <new>
#include <thread>

namespace engine {

CVideoControl20::CVideoControl20() = default;

CVideoControl20::~CVideoControl20() {
    Disconnect();
    // A buffer pointer handed out by ReadPacket ends its life here; callers only borrow it.
    delete[] packetBuffer;
}

bool CVideoControl20::ConnectLink() {
    // Bytes left from a packet cut off on an earlier connection would otherwise be taken as the
    // start of the new link's first header.
    ResetPacket();
    return ConnectControlLink(*this, linkConfig, linkState, statusCode);
}

bool CVideoControl20::Login() {
    return LoginControlLink(*this, linkConfig, kLoginKindControl, linkConfig.channel, linkState, statusCode);
}

void CVideoControl20::KeepAlive() {
    if (!IsConnected()) return;
    if (!Send(kCmdKeepAlive, nullptr, 0)) Disconnect();
}

// The read can be resumed: packetHave counts header and payload bytes together, so after a
// time-out the next call skips whatever is complete and parses the kept header again. With a
// payload of 20 the total is 32; a time-out after 18 bytes returns 0 and the next call asks for
// the remaining 14.
int CVideoControl20::ReadPacket(uint8_t** buffer, int* capacity) {
    if (!IsConnected()) {
        Disconnect();
        return -1;
    }
    if (!packetBuffer) {
        packetBuffer = new (std::nothrow) uint8_t[kPacketLimit];
        if (!packetBuffer) return -1;
        packetCapacity = kPacketLimit;
    }
    while (packetHave < kControlHeaderSize) {
        int got = Receive(packetBuffer + packetHave, static_cast<int>(kControlHeaderSize - packetHave));
        if (got == kReceiveTimedOut) return 0;
        if (got <= 0) {
            Disconnect();
            return -1;
        }
        packetHave += static_cast<size_t>(got);
    }
    uint32_t command = 0, length = 0;
    // The payload may be at most 4096 - 12 = 4084 bytes. Comparing it with the room left, before
    // adding the header size, keeps a huge length out of the sum below.
    if (!ParseControlHeader(packetBuffer, command, length) || length > kPacketLimit - kControlHeaderSize) {
        Disconnect();
        return -1;
    }
    const size_t total = kControlHeaderSize + length;
    while (packetHave < total) {
        int got = Receive(packetBuffer + packetHave, static_cast<int>(total - packetHave));
        if (got == kReceiveTimedOut) return 0;
        if (got <= 0) {
            Disconnect();
            return -1;
        }
        packetHave += static_cast<size_t>(got);
    }
    // Only the count is cleared. The bytes stay in the buffer for the caller until the next
    // ReadPacket writes over them.
    ResetPacket();
    if (buffer) *buffer = packetBuffer;
    if (capacity) *capacity = packetCapacity;
    return static_cast<int>(total);
}

bool CVideoControl20::Send(uint32_t command, const void* payload, int length) {
    // A negative length would become a huge size_t in the cast below.
    if (length < 0) return false;
    return SendControlPacket(*this, sendLock, command, payload, static_cast<size_t>(length));
}

void CVideoControl20::Disconnect() {
    // The pause lets the camera read the end of session before the close;
    // with nothing sent there is nothing to wait for.
    if (IsConnected() && Send(kCmdEndSession, nullptr, 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Close();
    ResetPacket();
    linkState = kLinkClosed;
}

}  // namespace engine
