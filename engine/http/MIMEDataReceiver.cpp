// The multipart stream reader (see MIMEDataReceiver.h).
#include "engine/http/MIMEDataReceiver.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "base/HttpHead.h"
#include "base/Multipart.h"
#include "base/Text.h"
#include "platform/system/System.h"

namespace engine {

namespace {

// The length test comes first, so memcmp never reads past `length` when the buffered data is
// shorter than the text.
bool StartsWith(const uint8_t* data, size_t length, std::string_view text) {
    return length >= text.size() && std::memcmp(data, text.data(), text.size()) == 0;
}

// The view copies nothing. It holds only while the bytes stay where they are, so it must not be
// used after the part buffer is compacted or the frame array is reallocated.
std::string_view AsText(const uint8_t* data, size_t length) {
    return std::string_view(reinterpret_cast<const char*>(data), length);
}

struct TypeRow {
    std::string_view prefix;
    int code;
};

// Compared in order as case-sensitive prefixes: "audio/pcm" must not take
// "audio/PCMU".
constexpr TypeRow kTypeTable[] = {
    {"image/jpeg", kFrameJpeg},     {"video/mpeg4", kFrameMpeg4},       {"video/h264", kFrameH264},
    {"video/H.264I", kFrameH264},   {"video/H.264P", kFrameH264},       {"audio/pcm", kFramePcmLE},
    {"audio/basic", kFrameG711U},   {"audio/PCMU", kFrameG711U},        {"audio/PCMA", kFrameG711A},
    {"audio/G723", kFrameG726_24},  {"audio/G726-24", kFrameG726_24},   {"audio/24KADPCM", kFrameG726_24},
    {"audio/G726-32", kFrameG726_32}, {"audio/32KADPCM", kFrameG726_32},
};

// A boundary as RFC 2046 allows it (1 to 70 of its characters; the blank it
// also allows inside is refused here, which no camera uses).
bool IsBoundaryText(std::string_view text) {
    // The length limit works together with DecideBodyForm, which stops waiting for a line end
    // after 72 + 2 bytes: "--", 70 characters and a line break.
    if (text.empty() || text.size() > 70) return false;
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// The request asks for "bytes=0-", which the cameras and servers this reads
// from answer with the whole stream (200); a static file server answers it
// as a range (206). That answer is the whole body too when its range starts
// at byte 0 and it is no multipart list of ranges.
bool WholeBodyFromStart(const HttpResponseHead& head) {
    // "bytes 0-999/1000" becomes "0-999/1000" and passes, while "bytes 100-999/1000" is refused.
    // Without a Content-Range the view is empty and the prefix test fails, so a 206 that names no
    // range is refused as well.
    std::string_view range = base::TrimBlanks(head.Header(base::kHttpContentRange));
    if (!base::StartsWithNoCase(range, "bytes")) return false;
    range = base::TrimBlanks(range.substr(5));
    return range.starts_with("0-") &&
           !base::StartsWithNoCase(base::TrimBlanks(head.Header(base::kHttpContentType)), "multipart/byteranges");
}

}  // namespace

// The table is searched first, then the types without a media code. The match is by prefix, so
// "image/jpeg; x=1" still gives kFrameJpeg. An empty type matches nothing and gives -2. Callers
// must not pass -2 on as a read result, because kPartTimedOut has the same value.
int MediaCodeForContentType(std::string_view type, bool inPart) {
    for (const TypeRow& row : kTypeTable)
        if (type.starts_with(row.prefix)) return row.code;
    auto starts = [&](std::string_view p) { return type.starts_with(p); };
    if (starts("text/xml") || starts("application/octet-stream")) return -1;
    if (inPart && (starts("text/html") || starts("text/plain"))) return -1;
    return -2;
}

bool IsAudioMediaCode(int code) { return code == kFramePcm || code == kFramePcmLE || (code >= 6 && code <= 9); }

// Both fixed buffers are allocated once and kept until destruction. The frame array is not made
// here: EnsureItem allocates it when a part or a plain read first needs room.
CMIMEDataReceiver::CMIMEDataReceiver(CPtrFrameBinEx* bin)
    : frameBin(bin),
      partBuffer(new uint8_t[kPartBufferSize]),
      rawBuffer(new uint8_t[kRawBufferSize]) {}

// A virtual call in a destructor runs this class's own Close, never an override in a derived
// class.
CMIMEDataReceiver::~CMIMEDataReceiver() { Close(); }

// Puts framing and de-chunking back to the start of a body. The frame array and both buffers keep
// their memory; only the positions into them are reset, so bytes left from an earlier stream can't
// be taken for the next one.
void CMIMEDataReceiver::ResetStreamState() {
    partBegin = partEnd = 0;
    phase = Phase::Delimiter;
    partType.clear();
    partLength = -1;
    partFilled = 0;
    scanFrom = 0;
    rawBegin = rawEnd = 0;
    chunkPhase = ChunkPhase::Size;
    chunkLeft = 0;
}

void CMIMEDataReceiver::Close() {
    running = false;
    // `source` points into the session after Open, so it is cleared before the session is deleted.
    source = nullptr;
    {
        std::lock_guard guard(sessionLock);
        session.reset();
        // Clearing the flag under the lock ends the effect of an earlier Shutdown, so the object
        // can be opened again. Open also comes through here when it fails, so one Shutdown fails
        // one Open, not the ones after it.
        shutDown.store(false);
    }
    contentType.clear();
    boundary.clear();
    dashBoundary.clear();
    contentLength = -1;
    bodyLeft = -1;
    multipart = false;
    chunked = false;
    bodyUndecided = false;
    ResetStreamState();
}

void CMIMEDataReceiver::Shutdown() {
    // The flag first: an Open whose connect is being made when this comes
    // sees it once that connect is in, and a later one sees the open socket.
    shutDown.store(true);
    std::lock_guard guard(sessionLock);
    if (session) session->Shutdown();
}

// Sets how the body will be read from the two header values, for both Open and OpenSource. On
// false some fields are already changed, so the callers must Close afterwards, as both do.
bool CMIMEDataReceiver::TakeAnswer(std::string_view value, std::string_view transferEncoding) {
    contentType.clear();
    boundary.clear();
    // Parameters are cut off: "multipart/x-mixed-replace; boundary=frame" leaves
    // "multipart/x-mixed-replace". Without a ';' find gives npos and substr keeps the whole value.
    std::string_view type = base::TrimBlanks(value.substr(0, value.find(';')));
    if (type.empty() || type.size() > 255) return false;
    contentType.assign(type);
    boundary.assign(base::MultipartBoundary(value).value_or(std::string_view()));
    chunked = base::StartsWithNoCase(base::TrimBlanks(transferEncoding), "chunked");
    multipart = base::EqualsNoCase(contentType, "multipart/x-mixed-replace");
    // Without a boundary the parts can't be told apart, so such an answer is refused here rather
    // than at the first read.
    if (multipart && boundary.empty()) return false;
    dashBoundary = "--" + boundary;
    // Only notes that the question is open. The body bytes are not here yet, so ReadFrame has
    // DecideBodyForm settle it before its first read.
    bodyUndecided = !multipart && acceptUnlabelled && base::EqualsNoCase(contentType, "application/octet-stream");
    ResetStreamState();
    return true;
}

bool CMIMEDataReceiver::OpenSource(IBodySource* bodySource, std::string_view contentTypeValue,
                                   std::string_view transferEncoding) {
    // Closing first drops any earlier session or source. The new source is only borrowed: it must
    // outlive the reading, and Close just forgets the pointer.
    Close();
    if (!bodySource || !TakeAnswer(contentTypeValue, transferEncoding)) {
        Close();
        return false;
    }
    source = bodySource;
    return true;
}

bool CMIMEDataReceiver::Open(const char* host, int port, int scheme, const char* user, const char* password,
                             const char* uri, int connectTimeoutSeconds, int receiveTimeoutSeconds,
                             int* status, char* errorBody, int errorBodySize) {
    if (status) *status = 0;
    if (errorBody && errorBodySize > 0) errorBody[0] = '\0';
    // An open receiver must be closed before it is opened again. This early return leaves the
    // running session untouched, unlike the failures below, which close.
    if (session || !host) return false;
    {
        std::lock_guard guard(sessionLock);
        session = std::make_unique<CSimpleHttpSession>();
    }
    CSimpleHttpSession& http = *session;
    // The error body is copied before Close, because Close deletes the session that `http` refers
    // to. After `fail` nothing may touch `http`, so each use returns at once.
    auto fail = [&](int code) {
        if (status) *status = code;
        if (errorBody && errorBodySize > 0)
            base::CopyToField(errorBody, static_cast<size_t>(errorBodySize), http.ErrorBody());
        Close();
        return false;
    };
    // A connect cannot be woken: a Shutdown meanwhile is seen once it is in.
    if (shutDown.load() || !http.Connect(host, port, connectTimeoutSeconds) || shutDown.load()) return fail(0);
    // Seconds become milliseconds, and anything below 1 becomes 5000. This is the wait of a single
    // socket read; the timeoutMs of the readers is checked only between such reads.
    http.SetReceiveTimeout(receiveTimeoutSeconds < 1 ? 5000u : static_cast<uint32_t>(receiveTimeoutSeconds) * 1000u);
    if (!http.SetRequest("GET", uri)) return fail(0);
    http.SetHeader(base::kHttpHost, host);
    http.SetHeader(base::kHttpRange, "bytes=0-");
    http.SetHeader(base::kHttpConnection, "Keep-Alive");
    http.retryOnChallenge = true;
    http.scheme = static_cast<AuthScheme>(scheme);
    if (user && *user) http.SetCredentials(user, password);

    // Holds the last challenge status, -1 before any. The first 401 or 407 sends the request
    // again; the same status twice in a row means the answer to the challenge was refused, and
    // ends the loop.
    int previous = -1;
    for (;;) {
        // If sending fails after a challenge, the caller gets that challenge's status rather than
        // 0, so a login problem is not reported as a dead connection.
        if (!http.SendRequest()) return fail(previous > 0 ? previous : 0);
        http.ResetResponse();
        int answer = http.ReadResponse();
        if (answer == 200 || (answer == 206 && WholeBodyFromStart(http.Response()))) {
            const HttpResponseHead& answerHead = http.Response();
            if (!TakeAnswer(answerHead.Header(base::kHttpContentType), answerHead.Header(base::kHttpTransferEncoding)))
                return fail(answer);
            std::optional<uint64_t> length = base::ParseDecimal(answerHead.Header(base::kHttpContentLength), INT64_MAX);
            contentLength = length ? static_cast<int64_t>(*length) : -1;
            // A chunked body ends with its last chunk, so the announced length is enforced only on
            // unchunked answers and only when asked for. -1 turns the check in ReadDecoded off.
            bodyLeft = endAtLength && !chunked ? contentLength : -1;
            std::string_view cookie = answerHead.Header(base::kHttpSessionCookie);
            sessionCookie.assign(cookie.substr(0, 255));
            source = session.get();
            if (status) *status = answer;
            return true;
        }
        if ((answer == 401 || answer == 407) && answer != previous) {
            previous = answer;
            // The server may have closed the connection with its challenge.
            if (!http.CanReuseConnection() && !http.Reconnect(connectTimeoutSeconds)) return fail(answer);
            // Reconnect may have made a new socket after Shutdown closed the old one. Without this
            // test the request would go out on a connection that the other thread meant to end.
            if (shutDown.load()) return fail(answer);
            continue;
        }
        return fail(answer);
    }
}

// ---------------------------------------------------------------------------
// Bytes of the body, de-chunked when needed.

int CMIMEDataReceiver::DecodeChunks(uint8_t* destination, int size, int& copied) {
    copied = 0;
    while (rawBegin < rawEnd && copied < size) {
        uint8_t* data = rawBuffer.get() + rawBegin;
        int available = rawEnd - rawBegin;
        switch (chunkPhase) {
        case ChunkPhase::Size: {
            void* lf = std::memchr(data, '\n', static_cast<size_t>(available));
            // A size line without a line end is awaited only up to 1024 bytes; beyond that the
            // data is not taken for chunked coding.
            if (!lf) return available > 1024 ? kPartFailed : 0;
            int lineLength = static_cast<int>(static_cast<uint8_t*>(lf) - data);
            // The size ends at the first byte that is no hex digit (";ext", CR).
            const std::string_view digits =
                base::HexDigitsAtStart(std::string_view(reinterpret_cast<const char*>(data), lineLength));
            // For "1a;x\r\n" the digits are "1a", giving 26 bytes of data, and the whole line
            // including '\n' is skipped. Leading zeros count towards the eight digits. The limit
            // passed to ParseHex keeps the value small enough for the int arithmetic here.
            if (digits.size() > 8) return kPartFailed;
            const std::optional<uint64_t> announced = base::ParseHex(digits, static_cast<uint64_t>(kMaxBufferSize));
            if (!announced) return kPartFailed;
            const auto value = static_cast<int64_t>(*announced);
            rawBegin += lineLength + 1;
            if (value == 0) {
                chunkPhase = ChunkPhase::Done;
                // Bytes copied before the last chunk are still handed out by this call. The next
                // ReadDecoded finds the phase Done with nothing copied and reports the end.
                return 0;
            }
            chunkLeft = value;
            chunkPhase = ChunkPhase::Data;
            break;
        }
        case ChunkPhase::Data: {
            // The smallest of three limits wins. With 5000 bytes left in the chunk, 1200 buffered
            // and room for 32768, 1200 are copied, and 3800 stay in chunkLeft for the next round.
            int64_t take = chunkLeft;
            if (take > available) take = available;
            if (take > size - copied) take = size - copied;
            std::memcpy(destination + copied, data, static_cast<size_t>(take));
            copied += static_cast<int>(take);
            rawBegin += static_cast<int>(take);
            chunkLeft -= take;
            if (chunkLeft == 0) chunkPhase = ChunkPhase::DataEnd;
            break;
        }
        case ChunkPhase::DataEnd:
            if (data[0] == '\n') {
                rawBegin += 1;
            } else if (data[0] == '\r') {
                // The '\n' may come with the next read, so '\r' is not consumed alone; the check
                // is repeated once both bytes are there.
                if (available < 2) return 0;
                if (data[1] != '\n') return kPartFailed;
                rawBegin += 2;
            } else {
                return kPartFailed;
            }
            chunkPhase = ChunkPhase::Size;
            break;
        case ChunkPhase::Done:
            return 0;
        }
    }
    return 0;
}

// The one place where body bytes are taken from the source, so framing code sees the same stream
// with or without chunks. Returns a positive count, or a result that UntilData sorts into time-out
// and failure.
int CMIMEDataReceiver::ReadDecoded(uint8_t* destination, int size) {
    if (!source) return kPartFailed;
    if (!chunked) {
        if (bodyLeft == 0) return kPartFailed;  // the announced body is over: so is the stream
        // With 100 bytes left and room for 32768, only 100 are requested, so nothing behind the
        // announced body is consumed.
        if (bodyLeft > 0 && bodyLeft < size) size = static_cast<int>(bodyLeft);
        int got = source->ReadBody(destination, size);
        if (got > 0 && bodyLeft > 0) bodyLeft -= got;
        return got;
    }
    for (;;) {
        int copied = 0;
        if (DecodeChunks(destination, size, copied) < 0) return kPartFailed;
        if (copied > 0) return copied;
        if (chunkPhase == ChunkPhase::Done) return kPartFailed;  // the last chunk ended the body
        // Moves the unread rest to the front, so that an incomplete size line gets the whole
        // buffer to grow into. What is left here is small, because chunk data has already been
        // copied out.
        if (rawBegin > 0) {
            std::memmove(rawBuffer.get(), rawBuffer.get() + rawBegin, static_cast<size_t>(rawEnd - rawBegin));
            rawEnd -= rawBegin;
            rawBegin = 0;
        }
        if (rawEnd >= kRawBufferSize) return kPartFailed;
        int got = source->ReadBody(rawBuffer.get() + rawEnd, kRawBufferSize - rawEnd);
        if (got <= 0) return got == kPartTimedOut ? kPartTimedOut : kPartFailed;
        rawEnd += got;
    }
}

int CMIMEDataReceiver::FillPartBuffer() {
    // Compacts only when it pays: the end is reached, at least half of the buffer is already
    // consumed, or nothing is left and the move costs nothing. Pointers into the part buffer are
    // stale afterwards, so the phase functions take them anew on every call.
    if (partBegin > 0 && (partEnd == kPartBufferSize || partBegin >= kPartBufferSize / 2 || partBegin == partEnd)) {
        std::memmove(partBuffer.get(), partBuffer.get() + partBegin, static_cast<size_t>(partEnd - partBegin));
        partEnd -= partBegin;
        partBegin = 0;
    }
    // Reached only when unread bytes fill the whole buffer. UntilData turns kFull into
    // kPartFailed, so it does not leave the class.
    if (partEnd >= kPartBufferSize) return kFull;
    int got = ReadDecoded(partBuffer.get() + partEnd, kPartBufferSize - partEnd);
    if (got > 0) partEnd += got;
    return got;
}

// Calls `read` until it brings bytes (their count), fails (kPartFailed) or
// the source stays silent for longer than the caller's time-out.
template <class Read>
int CMIMEDataReceiver::UntilData(PartClock& clock, Read&& read) {
    for (;;) {
        int got = read();
        if (got > 0) {
            clock.lastData = platform::MonotonicMs();
            return got;
        }
        if (got != kPartTimedOut) return kPartFailed;
        // The time-out measures silence, not the length of the call, since each arrival resets
        // lastData. It is checked only after the source itself has timed out: if one read waits
        // 5000 ms, a timeoutMs of 3000 is noticed after about 5000.
        if (platform::MonotonicMs() - clock.lastData >= clock.timeoutMs) return kPartTimedOut;
    }
}

int CMIMEDataReceiver::WaitMore(PartClock& clock) {
    int got = UntilData(clock, [this] { return FillPartBuffer(); });
    return got > 0 ? kNextStep : got;
}

int CMIMEDataReceiver::Broken() {
    phase = Phase::Broken;
    return kPartFailed;
}

// Makes room for `bodyBytes` behind the headroom, keeping the first partFilled bytes. Growth moves
// the array, so pointers into it must be taken again afterwards. On false the old array and its
// contents are unchanged.
bool CMIMEDataReceiver::EnsureItem(size_t bodyBytes) {
    // One spare byte lets a caller terminate a text part in place.
    size_t want = bodyBytes + 1;
    if (want > kMaxFrameSize) return false;
    if (item && itemCapacity >= want) return true;
    // Doubling keeps reallocations rare: a body of 300000 bytes takes the capacity from 262144 to
    // 524288. The clamp below it can't cut under `want`, which was already checked against the
    // same limit.
    size_t capacity = itemCapacity ? itemCapacity : 256 * 1024;
    while (capacity < want) capacity *= 2;
    if (capacity > kMaxFrameSize) capacity = kMaxFrameSize;
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity + kHeadroom]);
    if (!grown) return false;
    if (item && partFilled) std::memcpy(grown.get() + kHeadroom, item.get() + kHeadroom, partFilled);
    item = std::move(grown);
    itemCapacity = capacity;
    return true;
}

// `bytes` must not point into the frame array, because growing would free it before the copy.
bool CMIMEDataReceiver::AppendToPart(const uint8_t* bytes, size_t count) {
    if (!EnsureItem(partFilled + count)) return false;
    std::memcpy(item.get() + kHeadroom + partFilled, bytes, count);
    partFilled += count;
    return true;
}

// ---------------------------------------------------------------------------
// Parts: one function per phase. Each returns kNextStep to go on with the
// phase it left behind, or the result of the ReadPart call.

int CMIMEDataReceiver::ReadPart(int timeoutMs) {
    // A body that is still undecided is not multipart yet and fails here; it has to go through
    // ReadFrame first.
    if (!source || !multipart) return kPartFailed;
    PartClock clock{platform::MonotonicMs(), timeoutMs};
    // The phase lives in the object, not in this call. After a time-out the next call goes on in
    // the same phase with partFilled and the buffers as they were. Closed and Broken are lasting:
    // every later call gives the same result until the stream is opened anew.
    for (;;) {
        int step = kNextStep;
        switch (phase) {
        case Phase::Closed: return kPartClosingDelimiter;
        case Phase::Broken: return kPartFailed;
        case Phase::Delimiter: step = ReadDelimiter(clock); break;
        case Phase::Head: step = ReadPartHead(clock); break;
        case Phase::Body: step = ReadAnnouncedBody(clock); break;
        case Phase::Trailer: step = ReadTrailer(clock); break;
        case Phase::BodyUntilDelimiter: step = ReadBodyUntilDelimiter(clock); break;
        }
        if (step != kNextStep) return step;
    }
}

// The delimiter line that opens a part (or the closing one).
int CMIMEDataReceiver::ReadDelimiter(PartClock& clock) {
    uint8_t* data = partBuffer.get() + partBegin;
    size_t available = static_cast<size_t>(partEnd - partBegin);
    // Line breaks before the delimiter belong to no part. partBegin moves along with `data`, so
    // they are not looked at again after a wait.
    while (available && (data[0] == '\r' || data[0] == '\n')) {
        ++data;
        ++partBegin;
        --available;
    }
    // Both forms: servers differ in whether the announced boundary already
    // carries the dashes.
    auto prefixOf = [&](const std::string& text) {
        size_t n = available < text.size() ? available : text.size();
        return std::memcmp(data, text.data(), n) == 0;
    };
    size_t length = 0;
    // Two bytes beyond the boundary are needed to tell "--frame--" from "--frame\r\n". For the
    // boundary "frame" that makes 9 bytes; with fewer, a matching beginning only means waiting,
    // and an empty buffer matches as well. If the announced boundary is itself "--frame", the
    // first form looks for "----frame" and the second one matches.
    if (available >= dashBoundary.size() + 2 && StartsWith(data, available, dashBoundary)) {
        length = dashBoundary.size();
    } else if (available < dashBoundary.size() + 2 && prefixOf(dashBoundary)) {
        return WaitMore(clock);
    } else if (available >= boundary.size() + 2 && StartsWith(data, available, boundary)) {
        length = boundary.size();
    } else if (available < boundary.size() + 2 && prefixOf(boundary)) {
        return WaitMore(clock);
    }
    // Text ahead of the first delimiter is not skipped: anything but line breaks breaks the
    // stream.
    if (length == 0) return Broken();
    if (data[length] == '-' && data[length + 1] == '-') {
        phase = Phase::Closed;
        return kPartClosingDelimiter;
    }
    const void* lf = std::memchr(data + length, '\n', available - length);
    // Blanks or other bytes may follow the boundary on its line, up to 1024 bytes; without a line
    // end by then this is no delimiter line.
    if (!lf) return available > 1024 ? Broken() : WaitMore(clock);
    partBegin += static_cast<int>(static_cast<const uint8_t*>(lf) - data) + 1;
    phase = Phase::Head;
    return kNextStep;
}

// The part's head: its type and, when announced, its length.
int CMIMEDataReceiver::ReadPartHead(PartClock& clock) {
    const uint8_t* data = partBuffer.get() + partBegin;
    size_t available = static_cast<size_t>(partEnd - partBegin);
    size_t headLength = 0;
    // A line break right at the start is an empty head: a part with neither type nor length, read
    // until the next delimiter.
    if (available >= 1 && data[0] == '\n')
        headLength = 1;
    else if (available >= 2 && data[0] == '\r' && data[1] == '\n')
        headLength = 2;
    else
        headLength = base::FindHeadEnd(reinterpret_cast<const char*>(data), available, 0, true);
    // The head must fit the part buffer as a whole. Nothing is consumed until its end is found, so
    // each wait searches it again from the start.
    if (headLength == 0) return available >= static_cast<size_t>(kPartBufferSize) - 1 ? Broken() : WaitMore(clock);

    // A length beyond the frame limit is refused before it sizes anything.
    const base::MultipartPartHead head =
        base::ReadMultipartPartHead(AsText(data, headLength), kMaxFrameSize - kHeadroom - 1);
    partType.assign(head.type.substr(0, 255));
    partLength = -1;
    if (head.hasLength) {
        // A length that is present but unusable breaks the stream. Falling back to the delimiter
        // search would hide that the framing can't be relied on.
        if (!head.length) return Broken();
        partLength = static_cast<int64_t>(*head.length);
    }
    partBegin += static_cast<int>(headLength);
    // Reset before EnsureItem, which would otherwise carry the previous part's bytes over into a
    // grown array.
    partFilled = 0;
    scanFrom = 0;
    if (partLength == 0) {
        // A zero length still goes through the trailer, which picks up bytes the part may contain
        // in spite of it.
        phase = Phase::Trailer;
    } else if (partLength > 0) {
        if (!EnsureItem(static_cast<size_t>(partLength))) return Broken();
        phase = Phase::Body;
    } else {
        if (!EnsureItem(kDirectReadSize)) return Broken();
        phase = Phase::BodyUntilDelimiter;
    }
    return kNextStep;
}

// A body of announced length: the buffered bytes, then the rest straight
// into the frame array.
int CMIMEDataReceiver::ReadAnnouncedBody(PartClock& clock) {
    const uint8_t* data = partBuffer.get() + partBegin;
    size_t available = static_cast<size_t>(partEnd - partBegin);
    // Counted from partFilled, so a call after a time-out asks only for what is missing. With
    // 100000 announced and 3000 buffered, 97000 are then read directly. That keeps the order,
    // because bytes are still wanted only when the part buffer has been emptied.
    size_t want = static_cast<size_t>(partLength) - partFilled;
    size_t take = available < want ? available : want;
    if (take) {
        std::memcpy(item.get() + kHeadroom + partFilled, data, take);
        partFilled += take;
        partBegin += static_cast<int>(take);
        want -= take;
    }
    while (want > 0) {
        // At most 1 MiB per read, which also keeps the size within int.
        int size = want > 1u << 20 ? 1 << 20 : static_cast<int>(want);
        uint8_t* into = item.get() + kHeadroom + partFilled;
        int got = UntilData(clock, [&] { return ReadDecoded(into, size); });
        if (got < 0) return got;
        partFilled += static_cast<size_t>(got);
        want -= static_cast<size_t>(got);
    }
    phase = Phase::Trailer;
    return kNextStep;
}

// What follows an announced body: its line break, or more bytes than
// announced, kept up to the line break before the next delimiter.
int CMIMEDataReceiver::ReadTrailer(PartClock& clock) {
    const uint8_t* data = partBuffer.get() + partBegin;
    size_t available = static_cast<size_t>(partEnd - partBegin);
    // One byte can't tell "\r\n" from the start of surplus data. The part is therefore handed out
    // only once two bytes behind it have come.
    if (available < 2) return WaitMore(clock);
    std::string_view text = AsText(data, available);
    size_t skip = 0;
    if (data[0] == '\r' && data[1] == '\n') {
        skip = 2;
    } else if (data[0] == '\n') {
        skip = 1;
    } else if (available >= dashBoundary.size() && base::MultipartDelimiterAt(text, boundary)) {
        // no line break before the next delimiter
    } else {
        size_t lineBreak = base::FindMultipartDelimiter(text, boundary);
        if (lineBreak != std::string_view::npos) {
            if (!AppendToPart(data, lineBreak)) return Broken();
            skip = lineBreak + 2;
        } else {
            // Holds back as much as a delimiter with its line break can take, in case it is split
            // between two reads. For the boundary "frame" that is 9 bytes: with 5000 buffered and
            // no delimiter found, 4991 go to the part and 9 stay. Up to 4105 bytes it just waits,
            // which avoids tiny moves.
            size_t keep = dashBoundary.size() + 2;
            if (available <= keep + 4096) return WaitMore(clock);
            size_t move = available - keep;
            if (!AppendToPart(data, move)) return Broken();
            partBegin += static_cast<int>(move);
            return kNextStep;
        }
    }
    partBegin += static_cast<int>(skip);
    phase = Phase::Delimiter;
    // The phase is already Delimiter, so the next ReadPart starts on the following part while the
    // caller uses this one in the frame array.
    return static_cast<int>(partFilled);
}

// A body without a length: read straight into the frame array until the
// line break before the next delimiter.
int CMIMEDataReceiver::ReadBodyUntilDelimiter(PartClock& clock) {
    size_t available = static_cast<size_t>(partEnd - partBegin);
    // Empties the part buffer first, since direct reads go behind these bytes. A call that resumes
    // after a time-out finds it empty and skips this.
    if (available) {
        if (!AppendToPart(partBuffer.get() + partBegin, available)) return Broken();
        partBegin = partEnd = 0;
    }
    for (;;) {
        uint8_t* body = item.get() + kHeadroom;
        std::string_view text = AsText(body, partFilled);
        // Searches only new bytes plus an overlap for a delimiter split between two reads. With
        // the boundary "frame" and scanFrom 32768 the search starts at 32759; starting at 0 each
        // time would scan a large part over and over.
        size_t from = scanFrom > dashBoundary.size() + 2 ? scanFrom - dashBoundary.size() - 2 : 0;
        size_t lineBreak = base::FindMultipartDelimiter(text, boundary, from);
        size_t cut = std::string_view::npos, resume = 0;
        if (lineBreak != std::string_view::npos) {
            cut = lineBreak;
            resume = lineBreak + 2;
        } else if (partFilled >= dashBoundary.size() && base::MultipartDelimiterAt(text, boundary)) {
            cut = 0;  // an empty part without a line break
            resume = 0;
        }
        if (cut != std::string_view::npos) {
            // The direct read may have run into the next part, and those bytes go back to the part
            // buffer for ReadDelimiter. With 5000 bytes filled and the line break at 4990, the
            // part is 4990 long and the 8 bytes from 4992 on are put back.
            size_t tail = partFilled - resume;
            std::memcpy(partBuffer.get(), body + resume, tail);  // fits: see the read size below
            partBegin = 0;
            partEnd = static_cast<int>(tail);
            partFilled = cut;
            phase = Phase::Delimiter;
            return static_cast<int>(cut);
        }
        // Set before the read, so that after a time-out the next call doesn't search the same
        // bytes again.
        scanFrom = partFilled;
        if (!EnsureItem(partFilled + kDirectReadSize)) return Broken();
        // Taken after EnsureItem, which may have moved the array; `body` from the top of the loop
        // may be stale by now.
        uint8_t* into = item.get() + kHeadroom + partFilled;
        int got = UntilData(clock, [&] { return ReadDecoded(into, kDirectReadSize); });
        if (got < 0) return got;
        partFilled += static_cast<size_t>(got);
    }
}

// Gathers up to kPlainReadSize bytes, however the source splits them. If it ends or falls silent,
// a shorter piece is returned; with nothing at all the result is kPartFailed, for silence too.
int CMIMEDataReceiver::ReadPlain(int timeoutMs) {
    if (!EnsureItem(kPlainReadSize)) return kPartFailed;
    partFilled = 0;
    int64_t lastData = platform::MonotonicMs();
    uint8_t* body = item.get() + kHeadroom;
    // Bytes read while the body's form was decided come first.
    if (partEnd > partBegin) {
        size_t take = static_cast<size_t>(partEnd - partBegin);
        if (take > static_cast<size_t>(kPlainReadSize)) take = kPlainReadSize;
        std::memcpy(body, partBuffer.get() + partBegin, take);
        partBegin += static_cast<int>(take);
        partFilled = take;
    }
    while (partFilled < static_cast<size_t>(kPlainReadSize)) {
        int got = ReadDecoded(body + partFilled, kPlainReadSize - static_cast<int>(partFilled));
        if (got > 0) {
            partFilled += static_cast<size_t>(got);
            lastData = platform::MonotonicMs();
            continue;
        }
        if (got == kPartTimedOut && platform::MonotonicMs() - lastData < timeoutMs) continue;
        break;  // closed, failed or silent: hand out what came
    }
    return partFilled ? static_cast<int>(partFilled) : kPartFailed;
}

// Only looks at the first line and leaves partBegin alone. If the body is multipart, ReadDelimiter
// reads the same line as its first delimiter; if not, ReadPlain hands the bytes out first.
int CMIMEDataReceiver::DecideBodyForm(int timeoutMs) {
    PartClock clock{platform::MonotonicMs(), timeoutMs};
    for (;;) {
        const uint8_t* data = partBuffer.get() + partBegin;
        const size_t available = static_cast<size_t>(partEnd - partBegin);
        const void* lf = std::memchr(data, '\n', available);
        // A delimiter line is short; anything else is decided at once.
        const bool decided = lf || available > 72 + 2 || (available >= 1 && data[0] != '-') ||
                             (available >= 2 && data[1] != '-');
        if (decided) {
            bodyUndecided = false;
            if (!lf) return 0;
            std::string_view line = AsText(data, static_cast<size_t>(static_cast<const uint8_t*>(lf) - data));
            // The line end and trailing blanks are removed before the test, so "--frame \r\n"
            // gives the boundary "frame".
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
            if (line.starts_with("--") && IsBoundaryText(line.substr(2))) {
                boundary.assign(line.substr(2));
                dashBoundary = "--" + boundary;
                multipart = true;
            }
            return 0;
        }
        const int got = UntilData(clock, [this] { return FillPartBuffer(); });
        if (got > 0) continue;
        if (got == kPartTimedOut) return got;
        if (available == 0) return kPartFailed;
        bodyUndecided = false;  // the few bytes that came are handed out plain
        return 0;
    }
}

int CMIMEDataReceiver::ReadFrame(uint8_t** data, int* capacity, int timeoutMs) {
    if (!source) return kPartFailed;
    if (bodyUndecided) {
        const int decided = DecideBodyForm(timeoutMs);
        if (decided < 0) return decided;
    }
    int code;
    int length;
    if (!multipart) {
        // For a plain body the type is checked before anything is read, so an unknown type fails
        // without consuming data. A part's type is known only after ReadPart, so there the part is
        // already used up.
        code = MediaCodeForContentType(contentType, false);
        if (code == -2) return kPartFailed;
        length = ReadPlain(timeoutMs);
        if (length <= 0) return length;
    } else {
        length = ReadPart(timeoutMs);
        if (length <= 0) return length;
        const uint8_t* body = item.get() + kHeadroom;
        // A body that already opens with a frame start code is handed out without a second header,
        // and its content type is not looked at.
        if (HasFrameStartCode(body, static_cast<size_t>(length))) {
            if (data) *data = item.get() + kHeadroom;
            if (capacity) *capacity = static_cast<int>(itemCapacity);
            return length;
        }
        code = MediaCodeForContentType(partType, true);
        if (code == -2) return kPartFailed;
    }
    uint8_t* base = item.get();
    if (code == -1) {  // text: as it came
        if (data) *data = base + kHeadroom;
        if (capacity) *capacity = static_cast<int>(itemCapacity);
        return length;
    }
    if (IsAudioMediaCode(code)) {
        AudioFrameHeader header;
        headerBuilder.Audio(header, static_cast<uint8_t>(code == kFramePcm ? kFramePcmLE : code),
                            static_cast<uint32_t>(length));
        // The audio header goes directly in front of the body, inside the headroom, so the body
        // needs no move. The capacity is counted from the returned pointer and thus includes the
        // header.
        uint8_t* start = base + kHeadroom - kAudioFrameHeaderSize;
        std::memcpy(start, &header, sizeof header);
        if (data) *data = start;
        if (capacity) *capacity = static_cast<int>(itemCapacity + kAudioFrameHeaderSize);
        return length + static_cast<int>(kAudioFrameHeaderSize);
    }
    FrameHeader header;
    headerBuilder.Video(header, static_cast<uint8_t>(code), static_cast<uint32_t>(length));
    // The headroom is exactly one FrameHeader, so the video frame begins at the start of the
    // array. The pointer is valid until the next read, which overwrites or replaces the array.
    std::memcpy(base, &header, sizeof header);
    if (data) *data = base;
    if (capacity) *capacity = static_cast<int>(itemCapacity + kHeadroom);
    return length + kHeadroom;
}

int CMIMEDataReceiver::ReadFrameInto(void* buffer, int capacity, int timeoutMs) {
    if (!buffer || capacity < 1) return kPartFailed;
    uint8_t* frame = nullptr;
    int frameCapacity = 0;
    int result = ReadFrame(&frame, &frameCapacity, multipart ? 1000 : timeoutMs);
    if (result <= 0) return result;
    // The frame has been taken from the stream by now; one that does not fit is lost, and the next
    // call gives the following one.
    if (result > capacity) return kPartFailed;
    std::memcpy(buffer, frame, static_cast<size_t>(result));
    return result;
}

void CMIMEDataReceiver::RunPartLoop() {
    if (!frameBin) return;
    running = true;
    while (running) {
        int length = ReadPart(3000);
        // An empty part ends the loop too, just like a failure, 3000 ms of silence or the closing
        // delimiter.
        if (length <= 0) break;
        const uint8_t* body = item.get() + kHeadroom;
        int code;
        if (HasFrameStartCode(body, static_cast<size_t>(length))) {
            uint32_t announced;
            std::memcpy(&announced, body + 8, 4);
            // The four bytes at offset 8 must count exactly what follows the first 12: a part of
            // 1012 bytes has to announce 1000. A mismatch ends the loop instead of queueing a
            // damaged frame.
            if (length < 12 || announced != static_cast<uint32_t>(length - 12)) break;
            code = body[4];
        } else {
            code = MediaCodeForContentType(partType, false);
            // Types without a media code are queued as type 0. Unknown types and audio other than
            // PCM end the loop.
            if (code == -1) code = 0;
            if (code < 0 || (IsAudioMediaCode(code) && code != kFramePcmLE && code != kFramePcm)) break;
        }
        FrameBinItem* binItem = frameBin->NewItem(length);
        if (!binItem) continue;  // out of memory: the frame is dropped
        std::memcpy(binItem->data, body, static_cast<size_t>(length));
        binItem->length = length;
        binItem->type = code;
        // The bin takes the item over only when Push succeeds; otherwise it is still ours and must
        // be given back here.
        if (!frameBin->Push(binItem)) frameBin->FreeItem(binItem);
    }
    running = false;
}

}  // namespace engine
