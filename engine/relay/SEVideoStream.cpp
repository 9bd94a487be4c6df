// The relay stream link (see SEVideoStream.h).
#include "engine/relay/SEVideoStream.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "base/ByteOrder.h"
#include "engine/kinds/SourceKinds.h"
#include "platform/system/System.h"

namespace engine {

namespace {
// Fetches frames from a relay server on the caller's own thread. After Login and Open or OpenLong,
// each ReadFrame call reads messages until one is a frame; settings, times and file details met on
// the way go through Dispatch into caches and set an event. No receive thread is started here, so
// a getter that sends a request and waits gets its answer only while another thread is reading
// frames. A broken link goes through Failed, which closes it, and reading then needs a new Login
// and Open.
constexpr uint32_t kReceiveTimeoutMs = 3000;
constexpr int64_t kHeaderPatienceMs = 15000;
// Each piece of payload received moves the deadline on by this much: a deadline of 15000 is 18000
// after three pieces, so a large frame on a slow link is not cut off while data keeps coming.
constexpr int64_t kPayloadExtensionMs = 1000;
constexpr size_t kFrameStep = 262144;
constexpr int kWaitStepMs = 100;

bool IsFileSource(int mediaType) { return kinds::IsRelayRawFile(kinds::KindOf(mediaType)); }

}  // namespace

CSEVideoStream::CSEVideoStream() : now(platform::MonotonicMs), videoCache(DefaultRelayVideoConfig()) {}

CSEVideoStream::~CSEVideoStream() { CloseLink(); }

bool CSEVideoStream::Send(uint32_t type, const void* payload, size_t length) {
    auto packet = std::make_shared<CSEPacket>(kRelayStreamLink, type);
    return packet->Append(payload, length) && SendRelayPacket(*link, packet);
}

bool CSEVideoStream::Login() {
    if (!link->Connect(engineConfig.host, engineConfig.streamPort, mediaConfig.connectTimeout)) {
        linkState = kClosed;
        statusCode = kConnectFailed;
        return false;
    }
    link->SetReceiveTimeout(kReceiveTimeoutMs);
    linkState = kLoggedIn;
    auto login = std::make_shared<CSEPacket>(kRelayStreamLink, kRelayLogin);
    login->AppendBlock(engineConfig.user, strnlen(engineConfig.user, sizeof engineConfig.user));
    login->AppendBlock(engineConfig.password, strnlen(engineConfig.password, sizeof engineConfig.password));
    if (!RelayRequest(*link, login, mediaConfig.connectTimeout, nullptr)) {
        statusCode = kLoginRefused;
        return false;
    }
    statusCode = 0;
    return true;
}

// Shared end of both ways to open. The reply is read directly from the link, which works because
// Read returns at once while streaming is false. After Stop the state is kLoggedIn again, so the
// source can be reopened without a new login; after a refusal it cannot.
bool CSEVideoStream::OpenWith(const SEPacketPtr& packet) {
    if (streaming.load()) return true;
    int state = linkState.load();
    if (state != kLoggedIn) {
        statusCode = state == kClosed ? kOpenNotLoggedIn : kOpenWrongState;
        return false;
    }
    if (!RelayRequest(*link, packet, mediaConfig.connectTimeout, nullptr)) {
        linkState = kRefused;
        statusCode = kOpenRefused;
        return false;
    }
    linkState = kStreaming;
    statusCode = 0;
    streaming = true;
    return true;
}

bool CSEVideoStream::Open() {
    uint8_t desc[kRelaySourceDescSize];
    BuildRelaySourceDesc(mediaConfig, desc);
    const bool withTransform = transform.IsSet();
    auto open = std::make_shared<CSEPacket>(kRelayStreamLink, withTransform ? kRelayOpenTransform : kRelayOpen,
                                            CSEPacket::kSource);
    open->Append(desc, sizeof desc);
    if (withTransform) open->AppendBlock(transform.values, sizeof transform.values);
    open->AppendU32(0);
    if (!OpenWith(open)) return false;
    // Asks ahead without waiting: the answers come in between the frames, and Read puts them in
    // the caches that the getters look at first.
    if (IsFileSource(mediaConfig.mediaType)) {
        Send(kRelayBeginRequest, nullptr, 0);
        Send(kRelayEndRequest, nullptr, 0);
        Send(kRelayVideoRequest, nullptr, 0);
    }
    return true;
}

bool CSEVideoStream::OpenLong(const void* extra, size_t length) {
    uint8_t desc[kRelaySourceDescLongSize];
    BuildRelaySourceDescLong(mediaConfig, desc);
    const bool withExtra = transform.IsSet() || (extra && length > 0);
    auto open = std::make_shared<CSEPacket>(kRelayStreamLink, withExtra ? kRelayOpenLongExtra : kRelayOpenLong,
                                            CSEPacket::kSource);
    open->Append(desc, sizeof desc);
    // The extended form has two places in fixed order, transform then extra. A missing one is
    // filled with a zero word, so that the other keeps its place.
    if (withExtra) {
        if (transform.IsSet())
            open->AppendBlock(transform.values, sizeof transform.values);
        else
            open->AppendU32(0);
        if (extra && length > 0) {
            if (!open->AppendBlock(extra, length)) return false;
        } else {
            open->AppendU32(0);
        }
    } else {
        open->AppendU32(0);
    }
    return OpenWith(open);
}

void CSEVideoStream::WakeWaiters() {
    for (platform::Event* e : {&videoEvent, &motionEvent, &beginEvent, &endEvent, &currentEvent, &fileEvent}) e->Set();
}

void CSEVideoStream::Stop() {
    Send(kRelayStop, nullptr, 0);
    linkState = kLoggedIn;
    // Cleared before the events are set, so a getter that waits in steps does not begin another
    // one.
    streaming = false;
    WakeWaiters();
}

// Shutdown comes before Close to release a fetch that is blocked in Receive. That fetch is not
// waited for, so the thread making it must have left before the object is destroyed.
void CSEVideoStream::CloseLink() {
    if (link->IsConnected()) Send(kRelayLogout, nullptr, 0);
    link->Shutdown();  // a fetch waiting in another thread returns at once
    link->Close();
    linkState = kClosed;
    streaming = false;
    WakeWaiters();
}

// Returns -1 so that Read can end with it directly. CloseLink clears streaming, and later reads
// return -1 without touching the socket.
int CSEVideoStream::Failed() {
    statusCode = kSocketError;
    Stop();
    CloseLink();
    return -1;
}

// Returns 1 when all bytes are in, -1 on a failed receive, and timeoutResult when a receive times
// out past the deadline. A timeoutResult of -2 also marks a payload read, the only kind that
// extends the deadline; the caller's variable is changed, so the extension carries over to its
// next call.
int CSEVideoStream::ReadExact(uint8_t* into, size_t size, int64_t& deadline, int timeoutResult) {
    size_t have = 0;
    while (have < size) {
        int got = link->Receive(into + have, int(size - have));
        if (got == kReceiveTimedOut) {
            if (now() >= deadline) return timeoutResult;
            continue;
        }
        if (got <= 0) return -1;
        have += size_t(got);
        if (timeoutResult == -2) deadline += kPayloadExtensionMs;
    }
    return 1;
}

int CSEVideoStream::Read(uint8_t* callerBuffer, size_t callerSize, uint8_t** frame, int* capacity) {
    for (;;) {
        if (!streaming.load()) return -1;
        // Set anew for each message, so a call that meets several answers before a frame can last
        // longer than 15 seconds.
        int64_t deadline = now() + kHeaderPatienceMs;
        uint8_t head[kRelayHeaderSize];
        int got = ReadExact(head, sizeof head, deadline, 0);
        if (got == 0) return 0;
        if (got < 0) return Failed();
        RelayHeader header = ParseRelayHeader(head);
        if (header.length > kMaxFrameSize) return Failed();  // no buffer is sized from it
        const bool ours = header.link == kRelayStreamLink || header.link == kRelayEitherLink;
        // A frame is known by exclusion: whatever is on this link and not listed here is handed to
        // the caller. A type given its own case in Dispatch must be added here too, or its payload
        // is returned as a frame.
        const bool media = ours && header.type != kRelayVideoConfig && header.type != kRelayMotionInfo &&
                           header.type != kRelayBeginTime && header.type != kRelayEndTime &&
                           header.type != kRelayCurrentTime && header.type != kRelayFileInfo &&
                           header.type != kRelayIgnored && header.type != kRelayEndOfStream;
        // Leaves room for the header, which is copied in front later so that Dispatch sees one
        // continuous message.
        uint8_t* into = small + kRelayHeaderSize;
        if (media) {
            if (callerBuffer) {
                // A frame larger than the caller's buffer closes the link, so the buffer has to
                // fit the largest frame expected.
                if (header.length > callerSize) return Failed();
                into = callerBuffer;
            } else {
                if (header.length > frameCapacity || !frameBuffer) {
                    // Rounds up to the next step with at least one byte to spare: 300000 gives
                    // 524288, and so does 262144. An empty frame still gets a buffer of one step.
                    size_t grown = (header.length / kFrameStep + 1) * kFrameStep;
                    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[grown]);
                    if (!buffer) return Failed();
                    // The old buffer is released only once the new one exists. Pointers from
                    // earlier in-place reads end here, and even without growth the next frame
                    // overwrites the data.
                    frameBuffer = std::move(buffer);
                    frameCapacity = grown;
                }
                into = frameBuffer.get();
                if (frame) *frame = frameBuffer.get();
                if (capacity) *capacity = int(frameCapacity);
            }
        } else if (header.length > sizeof small - kRelayHeaderSize) {
            // Not a frame, and more than any answer holds: read past it.
            uint8_t scrap[4096];
            size_t left = header.length;
            // A length of 10000 is read as 4096, 4096 and 1808 bytes, which leaves the link at the
            // next header.
            while (left > 0) {
                size_t n = left < sizeof scrap ? left : sizeof scrap;
                got = ReadExact(scrap, n, deadline, -2);
                if (got != 1) return got == -2 ? -2 : Failed();
                left -= n;
            }
            continue;
        }
        if (header.length > 0) {
            got = ReadExact(into, header.length, deadline, -2);
            if (got == -2) return -2;
            if (got < 0) return Failed();
        }
        if (media) return int(header.length);
        std::memcpy(small, head, sizeof head);
        // The end of the stream also gives -1 but skips Failed, so the link stays connected and
        // statusCode is not set to kSocketError.
        if (Dispatch(small, kRelayHeaderSize + header.length) == kEnd) return -1;
    }
}

int CSEVideoStream::ReadFrame(void* buffer, int size) {
    if (!buffer || size < 0) return -1;
    return Read(static_cast<uint8_t*>(buffer), size_t(size), nullptr, nullptr);
}

int CSEVideoStream::ReadFrameInPlace(uint8_t** frame, int* capacity) { return Read(nullptr, 0, frame, capacity); }

CSEVideoStream::Outcome CSEVideoStream::Dispatch(const uint8_t* message, size_t length) {
    if (length < kRelayHeaderSize) return kSkipped;
    RelayHeader header = ParseRelayHeader(message);
    if (header.link != kRelayStreamLink && header.link != kRelayEitherLink) return kSkipped;
    const uint8_t* p = message + kRelayHeaderSize;
    const size_t n = length - kRelayHeaderSize;
    if (header.length != n) return kSkipped;
    switch (header.type) {
    case kRelayVideoConfig:
        if (n >= sizeof(VideoConfig)) {
            std::lock_guard<std::mutex> guard(cacheLock);
            std::memcpy(&videoCache, p, sizeof videoCache);
        }
        videoEvent.Set();
        return kHandled;
    case kRelayMotionInfo:
        if (n >= sizeof(MotionInfo)) {
            std::lock_guard<std::mutex> guard(cacheLock);
            std::memcpy(&motionCache, p, sizeof motionCache);
        }
        motionEvent.Set();
        return kHandled;
    case kRelayBeginTime:
        if (n >= 4) beginTime = static_cast<int32_t>(base::ReadLe32(p));
        beginEvent.Set();
        return kHandled;
    case kRelayEndTime:
        if (n >= 4) endTime = static_cast<int32_t>(base::ReadLe32(p));
        endEvent.Set();
        return kHandled;
    case kRelayCurrentTime:
        if (n >= 4) currentTime = static_cast<int32_t>(base::ReadLe32(p));
        currentEvent.Set();
        return kHandled;
    case kRelayFileInfo:
        // The last field, fileSize, starts at offset 80 and takes 8 bytes, hence 88. A shorter
        // payload changes nothing but still sets the event.
        if (n >= 88) {
            std::lock_guard<std::mutex> guard(cacheLock);
            std::memcpy(&videoCache, p, sizeof videoCache);
            // Filling these as well lets GetBeginTime and GetEndTime answer without a request of
            // their own.
            beginTime = static_cast<int32_t>(base::ReadLe32(p + 32));
            endTime = static_cast<int32_t>(base::ReadLe32(p + 36));
            fileBlock.beginTime = static_cast<int64_t>(base::ReadLe64(p + 40));
            fileBlock.endTime = static_cast<int64_t>(base::ReadLe64(p + 48));
            fileBlock.beginZoneMinutes = static_cast<int32_t>(base::ReadLe32(p + 56));
            fileBlock.beginDaylight = static_cast<int32_t>(base::ReadLe32(p + 60));
            fileBlock.endZoneMinutes = static_cast<int32_t>(base::ReadLe32(p + 64));
            fileBlock.endDaylight = static_cast<int32_t>(base::ReadLe32(p + 68));
            fileBlock.keyFrameCount = static_cast<int32_t>(base::ReadLe32(p + 72));
            fileBlock.fileSize = static_cast<int64_t>(base::ReadLe64(p + 80));
        }
        fileEvent.Set();
        return kHandled;
    case kRelayIgnored:
        return kHandled;
    case kRelayEndOfStream:
        return kEnd;
    default:
        return kMedia;
    }
}

bool CSEVideoStream::SendCommand(CommandRecord* command) {
    if (!command || !link->IsConnected()) return false;
    if ((command->dataLength > 0 && !command->data) || (command->answerSize > 0 && !command->answer)) return false;
    const uint32_t code = command->code;
    // Covers 0xBAC00005 to 0xBAC0000B; kRelaySeek lies below and is always passed on. The flag
    // turns true on kRelayPlay and false on kRelayPause, and repeating either returns true with
    // nothing sent. Others in the range, such as 0xBAC00007, go out only while the flag is true,
    // except kRelayStepAlways.
    if (IsFileSource(mediaConfig.mediaType) && code >= kRelayPlay && code <= kRelayPlay + 6) {
        // Playback commands that do not fit the paused state are not sent.
        if (code == kRelayPlay) {
            if (paused.load()) return true;
            paused = true;
        } else if (code == kRelayPause) {
            if (!paused.load()) return true;
            paused = false;
        } else if (code != kRelayStepAlways && !paused.load()) {
            return true;
        }
    }
    auto packet = std::make_shared<CSEPacket>(kRelayStreamLink, kRelayCommand, CSEPacket::kCommand);
    if (!packet->AppendU32(code) || !packet->AppendBlock(command->data, command->dataLength) ||
        !packet->AppendBlock(command->answer, command->answerSize))
        return false;
    return SendRelayPacket(*link, packet);
}

void CSEVideoStream::GetVideoConfig(VideoConfig* out) {
    if (!out) return;
    {
        std::lock_guard<std::mutex> guard(cacheLock);
        // While streaming, a frameRate of 0 means the settings are still to be asked for. The lock
        // is dropped before the wait below, because Dispatch needs it to store the answer.
        if (!streaming.load() || videoCache.frameRate != 0) {
            *out = videoCache;
            return;
        }
    }
    // A failed request or a time-out leaves the caller with zeros.
    std::memset(out, 0, sizeof *out);
    if (linkState.load() < 3) return;
    videoEvent.Reset();
    if (!Send(kRelayVideoRequest, nullptr, 0)) return;
    for (int waited = 0; waited < 5000 && streaming.load(); waited += kWaitStepMs)
        if (videoEvent.Wait(kWaitStepMs)) {
            std::lock_guard<std::mutex> guard(cacheLock);
            *out = videoCache;
            return;
        }
}

// Unlike GetVideoConfig this asks on every call while streaming, and falls back to the cached
// values when no answer comes.
void CSEVideoStream::GetMotionInfo(MotionInfo* out) {
    if (!out) return;
    if (streaming.load() && linkState.load() >= kStreaming) {
        motionEvent.Reset();
        if (Send(kRelayMotionRequest, nullptr, 0)) motionEvent.Wait(5000);
    }
    std::lock_guard<std::mutex> guard(cacheLock);
    *out = motionCache;
}

bool CSEVideoStream::SetVideoConfig(const VideoConfig& config) { return Send(kRelaySetVideo, &config, sizeof config); }

bool CSEVideoStream::SetMotionInfo(const MotionInfo& info) { return Send(kRelaySetMotion, &info, sizeof info); }

bool CSEVideoStream::SetTransferFlag(uint8_t flag) {
    if (linkState.load() <= kRefused) return false;
    bool sent = Send(kRelayTransferFlag, &flag, 1);
    // A file source keeps its flag, which SendCommand goes by.
    if (sent && !IsFileSource(mediaConfig.mediaType)) paused = false;
    return sent;
}

// Sends the request and waits in steps of 100 ms, so 6000 means up to 60 waits, ending early when
// streaming stops. The result is whatever the cache then holds: with clearFirst, 0 when no answer
// came, otherwise the earlier value.
int CSEVideoStream::WaitTime(platform::Event& event, uint32_t request, std::atomic<int32_t>& cache, int milliseconds,
                             bool clearFirst) {
    if (clearFirst) cache = 0;
    event.Reset();
    if (!Send(request, nullptr, 0)) return cache.load();
    for (int waited = 0; waited < milliseconds && streaming.load(); waited += kWaitStepMs)
        if (event.Wait(kWaitStepMs)) return cache.load();
    return cache.load();
}

int CSEVideoStream::GetBeginTime() {
    if (!streaming.load()) return 0;
    // Zero stands for not known yet; any other value is kept and returned without asking again.
    if (beginTime.load() != 0) return beginTime.load();
    if (linkState.load() < 3) return 0;
    int value = WaitTime(beginEvent, kRelayBeginRequest, beginTime, 5000, false);
    if (value == 0) beginTime = 0;
    return value;
}

int CSEVideoStream::GetEndTime() {
    if (!streaming.load()) return 0;
    if (endTime.load() != 0) return endTime.load();
    if (linkState.load() < 3) return 0;
    return WaitTime(endEvent, kRelayEndRequest, endTime, 5000, false);
}

int CSEVideoStream::GetCurrentTime() {
    if (!streaming.load() || linkState.load() < 3) return 0;
    // The position moves on, so the cache is cleared first and a missing answer gives 0, not an
    // old position.
    return WaitTime(currentEvent, kRelayCurrentRequest, currentTime, 6000, true);
}

// Sends no request: it succeeds only after Read has met a file details message with both times
// non-zero. The caller's memory must hold sizeof fileBlock bytes.
bool CSEVideoStream::GetFileInfo(void* block64) {
    std::lock_guard<std::mutex> guard(cacheLock);
    if (fileBlock.beginTime == 0 || fileBlock.endTime == 0 || !block64) return false;
    std::memcpy(block64, &fileBlock, sizeof fileBlock);
    return true;
}

bool CSEVideoStream::GetRawFileInfo(RawFileInfo* info) {
    if (!info) return false;
    std::lock_guard<std::mutex> guard(cacheLock);
    return RawFileInfoFromBlock(*info, fileBlock);
}

}  // namespace engine
