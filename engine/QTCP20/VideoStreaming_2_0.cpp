// The vendor TCP 2.0 stream link (see VideoStreaming_2_0.h).
#include "engine/QTCP20/VideoStreaming_2_0.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/fs/Paths.h"
#include "platform/system/System.h"

namespace engine {

namespace {
// Frame buffer sizes are whole multiples of this step, so slightly larger packets do not each
// cause a new allocation.
constexpr size_t kBufferStep = 262144;
constexpr const char* kFunctionName = "CVideoStreaming_2_0::GetOneFrame2";
constexpr const char* kSourceName = "QTCP20\\VideoStreaming_2_0";
// WriteErrorLine also compares against this value to choose the text form without a receive
// result.
constexpr int kLineWrongStart = 349;
constexpr int kLineReadFailed = 424;
}  // namespace

CVideoStreaming_2_0::CVideoStreaming_2_0() = default;

CVideoStreaming_2_0::~CVideoStreaming_2_0() {
    Close();
    delete[] frameBuffer;
}

bool CVideoStreaming_2_0::ConnectLink() {
    ResetPacket();
    if (!Connect(linkConfig.host, linkConfig.port, linkConfig.connectTimeout)) {
        linkState = kLinkClosed;
        statusCode = kStreamConnectFailed;
        return false;
    }
    SetReceiveTimeout(linkConfig.receiveTimeoutMs);
    linkState = kLinkConnected;
    statusCode = 0;
    return true;
}

bool CVideoStreaming_2_0::Login(uint32_t* sessionId) {
    if (linkState != kLinkConnected) {
        // Closed gives 201; refused or already streaming gives 204, so a refused link has to go
        // through ConnectLink again before another login.
        statusCode = linkState > kLinkClosed ? kStreamLoginWrongState : kStreamLoginNoConnection;
        return false;
    }
    uint8_t request[kLoginBlockSize];
    uint8_t reply[kLoginBlockSize];
    BuildStreamLogin(linkConfig, request);
    LoginOutcome outcome = ExchangeLogin(*this, request, reply);
    uint32_t session = base::ReadLe32(reply + 4);
    // A zero session id counts as a refusal even when the reply was accepted. A reply that did not
    // arrive whole also ends in state 2 with 203, as this link has no separate code for it.
    if (outcome == LoginOutcome::Accepted && session != 0) {
        linkState = kLinkStreaming;
        statusCode = 0;
        if (sessionId) *sessionId = session;
        return true;
    }
    linkState = kLinkRefused;
    statusCode = kStreamLoginRefused;
    return false;
}

// Forgets the read position but leaves frameBuffer alone, which is why ReadPacket can call it
// before handing out a finished packet.
void CVideoStreaming_2_0::ResetPacket() {
    prefixHave = 0;
    inBody = false;
    packetTotal = 0;
    bodyHave = 0;
}

void CVideoStreaming_2_0::DropLink() {
    Close();
    linkState = kLinkClosed;
    ResetPacket();
}

void CVideoStreaming_2_0::WriteErrorLine(int receiveResult, int line) {
    // Written only where the log folder exists; the folder is never created.
    std::string folder = platform::MapDrivePath("C:\\QDKLog");
    if (!platform::FolderExists(folder)) return;
    char name[64];
    // Object address and socket number together form the name, so links that are open side by side
    // write to separate files.
    std::snprintf(name, sizeof name, "0x%08" PRIxPTR "_%d.txt", reinterpret_cast<uintptr_t>(this), SocketNumber());
    FILE* file = std::fopen(platform::JoinPath(folder, name).c_str(), "a+");
    if (!file) return;
    if (line == kLineWrongStart)
        std::fprintf(file, "ERR.%s, %s-%d\n", kFunctionName, kSourceName, line);
    else
        std::fprintf(file, "ERR.%s, ret:%d, %s-%d\n", kFunctionName, receiveResult, kSourceName, line);
    std::fclose(file);
}

// Reads in two stages, prefix and then body, with the progress held in members. A time-out returns
// -2 without touching them, so the next call goes on at the same byte. Every other way out resets
// them, so that the next call begins with a new prefix.
int CVideoStreaming_2_0::ReadPacket(bool logErrors) {
    if (!IsConnected()) {
        ResetPacket();
        return -1;
    }
    while (prefixHave < kStreamPrefixSize) {
        int got = Receive(prefix + prefixHave, static_cast<int>(kStreamPrefixSize - prefixHave));
        if (got == kReceiveTimedOut) return -2;
        if (got <= 0) {
            DropLink();
            return -1;
        }
        prefixHave += static_cast<size_t>(got);
    }
    // On a resumed call inBody is already true. Running this block again would set bodyHave back
    // to 12 and lose the body bytes already received.
    if (!inBody) {
        uint64_t total = 0;
        if (!ParseStreamPrefix(prefix, total)) {
            if (logErrors) WriteErrorLine(0, kLineWrongStart);
            ResetPacket();
            return -1;  // out of step; the socket stays open
        }
        // This has to stay ahead of the casts to size_t and int below, because total is a 64-bit
        // value taken from the wire.
        if (total > kMaxFrameSize) {
            // A length no camera sends: the stream cannot be followed any more.
            if (logErrors) WriteErrorLine(-1, kLineReadFailed);
            DropLink();
            return -1;
        }
        if (static_cast<uint64_t>(frameCapacity) < total) {
            // Rounds up to the next step: 300000 / 262144 is 1, so two steps or 524288 bytes are
            // allocated. An exact multiple gets one step more, so 262144 also gives 524288.
            size_t grown = (static_cast<size_t>(total) / kBufferStep + 1) * kBufferStep;
            auto* fresh = new (std::nothrow) uint8_t[grown];
            if (!fresh) {
                DropLink();
                return -1;
            }
            // The old contents need no copy, since the only bytes read of this packet are still in
            // prefix. The old buffer is released only once the new one exists, so a failed
            // allocation leaves the members valid.
            delete[] frameBuffer;
            frameBuffer = fresh;
            frameCapacity = static_cast<int>(grown);
        }
        std::memcpy(frameBuffer, prefix, kStreamPrefixSize);
        packetTotal = static_cast<size_t>(total);
        // The count includes the prefix, making it the write offset into frameBuffer as well. A
        // packet of just 12 bytes skips the loop below.
        bodyHave = kStreamPrefixSize;
        inBody = true;
    }
    while (bodyHave < packetTotal) {
        int got = Receive(frameBuffer + bodyHave, static_cast<int>(packetTotal - bodyHave));
        if (got == kReceiveTimedOut) return -2;
        if (got <= 0) {
            if (logErrors) WriteErrorLine(got, kLineReadFailed);
            DropLink();
            return -1;
        }
        bodyHave += static_cast<size_t>(got);
    }
    // Taken before ResetPacket, which sets packetTotal to 0.
    int total = static_cast<int>(packetTotal);
    ResetPacket();
    if (IsEchoedStreamType(frameBuffer[4])) {
        // The echo is the same packet with type 0, sent in one call.
        uint8_t type = frameBuffer[4];
        frameBuffer[4] = 0;
        {
            std::lock_guard<std::mutex> guard(sendLock);
            // The cast selects the raw byte send of the base class; this class's own Send would
            // wrap the echo in a control packet. The lock is the one Send uses, so the two cannot
            // mix on the wire.
            static_cast<CTCPConnection&>(*this).Send(frameBuffer, static_cast<size_t>(total));
        }
        // The caller must see the type the camera sent, not the 0 used for the echo.
        frameBuffer[4] = type;
    }
    return total;
}

// The buffer remains the link's property. The next read overwrites it, or frees it when a larger
// packet arrives, so the caller has to finish with it or copy it first.
int CVideoStreaming_2_0::GetOneFrame2(uint8_t** buffer, int* capacity) {
    int result = ReadPacket(true);
    if (result > 0) {
        if (buffer) *buffer = frameBuffer;
        if (capacity) *capacity = frameCapacity;
    }
    return result;
}

int CVideoStreaming_2_0::ReadFrame(void* buffer, int capacity) {
    int result = ReadPacket(false);
    if (result <= 0) return result;
    // Checked after the whole packet has been read, so a buffer that is too small does not put the
    // stream out of step.
    if (!buffer || capacity < result) return -3;
    std::memcpy(buffer, frameBuffer, static_cast<size_t>(result));
    return result;
}

bool CVideoStreaming_2_0::Send(const void* payload, int length) {
    if (length < 0) return false;
    return SendControlPacket(*this, sendLock, kCmdStreamControl, payload, static_cast<size_t>(length));
}

}  // namespace engine
