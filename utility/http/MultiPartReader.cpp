// The reader of one answer's body as it arrives (see MultiPartReader.h).
#include "utility/http/MultiPartReader.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/HttpHead.h"
#include "base/Multipart.h"
#include "base/Text.h"
#include "engine/http/HttpClientSession.h"

namespace korvane {

// Fetches one HTTP answer and hands its body out piece by piece. Open sends the request, answers
// one credential challenge and learns from the headers how the body ends: by a length, by chunk
// framing, or by the server closing. Read follows that choice; for a chunked body ReadChunked
// takes framing lines through TakeLine, whose read-ahead may already hold body bytes. Close puts
// this shared state back to its starting values, and Open begins with it, so one reader can serve
// several requests in turn.
CHTTPMultiPartReader::CHTTPMultiPartReader() = default;

CHTTPMultiPartReader::~CHTTPMultiPartReader() { Close(); }

int CHTTPMultiPartReader::Open(const HttpGetRequest& request, std::string& text, size_t textLimit) {
    Close();
    text.clear();
    if (request.host.empty() || request.port <= 0 || request.port > 65535 || request.verb.empty() ||
        request.path.empty())
        return kFailed;
    session = std::make_unique<engine::CSimpleHttpSession>();
    engine::CSimpleHttpSession& http = *session;
    if (!http.Connect(request.host.c_str(), request.port, request.connectTimeoutSeconds)) {
        Close();
        return kFailed;
    }
    http.SetReceiveTimeout(static_cast<uint32_t>(request.receiveTimeoutSeconds > 0 ? request.receiveTimeoutSeconds : 5) *
                           1000u);
    // Credentials go out only when the server asks for them, in the scheme it asks for.
    http.scheme = engine::kAuthNone;
    http.retryOnChallenge = true;
    if (!request.user.empty()) http.SetCredentials(request.user.c_str(), request.password.c_str());

    int status = 0;
    // A 401 to the first request leads to a second one when a user name is given; a second 401
    // leaves the loop and ends as kFailed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!http.SetRequest(request.verb.c_str(), request.path.c_str())) break;
        http.SetHeader(base::kHttpUserAgent, "client");
        if (!http.SendRequest()) break;
        http.ResetResponse();
        status = http.ReadResponse();
        if (status != 401 || request.user.empty() || attempt == 1) break;
        if (!http.CanReuseConnection() && !http.Reconnect(request.connectTimeoutSeconds)) break;
    }
    const engine::HttpResponseHead& head = http.Response();
    if (status == 200) {
        text.assign(head.Header(base::kHttpContentType));
        std::optional<std::string_view> found = base::MultipartBoundary(text);
        if (found) boundary.assign(*found);
        chunked = base::HasToken(head.Header(base::kHttpTransferEncoding), "chunked");
        std::optional<uint64_t> length = base::ParseDecimal(head.Header(base::kHttpContentLength), INT64_MAX);
        // Chunk framing outranks an announced length. Without a usable length, -1 makes Read go on
        // until the server closes.
        bodyLeft = length && !chunked ? static_cast<int64_t>(*length) : -1;
        return kOpened;
    }
    if (status == 404) return kNotFound;
    // The error body is copied out before Close destroys the session that holds it.
    if (status == 400) text.assign(http.ErrorBody().substr(0, textLimit));
    Close();
    return kFailed;
}

int CHTTPMultiPartReader::Read(char* buffer, int size) {
    if (!session || !buffer || size < 0) return -1;
    if (chunked) return ReadChunked(buffer, size);
    if (bodyLeft == 0 || size == 0) return 0;
    // With 100 bytes left and room for 512, 100 are asked for, so the read does not wait for bytes
    // past the body's end.
    if (bodyLeft > 0 && size > bodyLeft) size = static_cast<int>(bodyLeft);
    int got = session->ReadBody(buffer, size);
    if (got > 0) {
        if (bodyLeft > 0) bodyLeft -= got;
        return got;
    }
    // The session's -2 is a receive time-out: nothing is lost, and the caller may call again.
    if (got == -2) return 0;
    // A server that closes a body of unannounced length has ended it.
    return bodyLeft < 0 && got == -1 ? 0 : -1;
}

// The line is a view into the framing buffer, good until the next call, which may move or
// overwrite those bytes.
int CHTTPMultiPartReader::TakeLine(std::string_view& line) {
    for (;;) {
        std::string_view held(framing + framingBegin, static_cast<size_t>(framingEnd - framingBegin));
        size_t end = held.find('\n');
        if (end != std::string_view::npos) {
            line = held.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            framingBegin += static_cast<int>(end + 1);
            return 1;
        }
        // Moving the unread bytes to the front frees the rest: with 12 unread bytes at 500, 500
        // bytes become free for the read.
        if (framingBegin > 0) {
            std::memmove(framing, framing + framingBegin, held.size());
            framingEnd -= framingBegin;
            framingBegin = 0;
        }
        // A framing line longer than the buffer is no chunk framing.
        if (framingEnd >= static_cast<int>(sizeof framing)) return -1;
        // This may read past the line's end into chunk data, which ReadChunked later takes from
        // the buffer. On a time-out a partial line stays there for the next call.
        int got = session->ReadBody(framing + framingEnd, static_cast<int>(sizeof framing) - framingEnd);
        if (got == -2) return 0;
        if (got <= 0) return -1;
        framingEnd += got;
    }
}

// For "5\r\nhello\r\n0\r\n" the phases run Size, Data (returning "hello"), DataEnd for the empty
// line, Size again, then Done.
int CHTTPMultiPartReader::ReadChunked(char* buffer, int size) {
    for (;;) {
        switch (chunkPhase) {
            case ChunkPhase::Done: return 0;
            case ChunkPhase::Data: {
                // Loops on to the next chunk, since returning 0 here would look like a time-out or
                // the body's end.
                if (chunkLeft == 0) {
                    chunkPhase = ChunkPhase::DataEnd;
                    break;
                }
                if (size == 0) return 0;
                int want = static_cast<int>(std::min<uint64_t>(chunkLeft, static_cast<uint64_t>(size)));
                int got;
                // Read-ahead bytes came first on the wire, so they must be used up before the
                // session is read again.
                if (framingEnd > framingBegin) {
                    got = std::min(want, framingEnd - framingBegin);
                    std::memcpy(buffer, framing + framingBegin, static_cast<size_t>(got));
                    framingBegin += got;
                } else {
                    got = session->ReadBody(buffer, want);
                    if (got == -2) return 0;
                    if (got <= 0) return -1;
                }
                chunkLeft -= static_cast<uint64_t>(got);
                return got;
            }
            case ChunkPhase::DataEnd:
            case ChunkPhase::Size: {
                std::string_view line;
                int found = TakeLine(line);
                // The phase is unchanged here, so a call after a time-out looks for the same line.
                if (found <= 0) return found;
                if (chunkPhase == ChunkPhase::DataEnd) {
                    if (!line.empty()) return -1;  // a chunk longer than its size said
                    chunkPhase = ChunkPhase::Size;
                    break;
                }
                // The length is hexadecimal and anything from ';' on is dropped: "1a;x=y" gives
                // 26.
                std::optional<uint64_t> length =
                    base::ParseHex(base::TrimBlanks(line.substr(0, line.find(';'))), INT64_MAX);
                if (!length) return -1;
                chunkLeft = *length;
                chunkPhase = *length == 0 ? ChunkPhase::Done : ChunkPhase::Data;
                break;
            }
        }
    }
}

void CHTTPMultiPartReader::Close() {
    if (session) session->Close();
    session.reset();
    boundary.clear();
    bodyLeft = -1;
    chunked = false;
    chunkPhase = ChunkPhase::Size;
    chunkLeft = 0;
    framingBegin = framingEnd = 0;
}

}  // namespace korvane
