// The reader of one answer's body as it arrives (see MultiPartReader.h).
#include "utility/http/MultiPartReader.h"

#include <optional>

#include "base/HttpHead.h"
#include "base/Multipart.h"
#include "base/Text.h"
#include "engine/http/HttpClientSession.h"

namespace korvane {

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
        bool chunked = base::StartsWithNoCase(head.Header(base::kHttpTransferEncoding), "chunked");
        std::optional<uint64_t> length = base::ParseDecimal(head.Header(base::kHttpContentLength), INT64_MAX);
        bodyLeft = length && !chunked ? static_cast<int64_t>(*length) : -1;
        return kOpened;
    }
    if (status == 404) return kNotFound;
    if (status == 400) text.assign(http.ErrorBody().substr(0, textLimit));
    Close();
    return kFailed;
}

int CHTTPMultiPartReader::Read(char* buffer, int size) {
    if (!session || !buffer || size < 0) return -1;
    if (bodyLeft == 0 || size == 0) return 0;
    if (bodyLeft > 0 && size > bodyLeft) size = static_cast<int>(bodyLeft);
    int got = session->ReadBody(buffer, size);
    if (got > 0) {
        if (bodyLeft > 0) bodyLeft -= got;
        return got;
    }
    if (got == -2) return 0;
    // A server that closes a body of unannounced length has ended it.
    return bodyLeft < 0 && got == -1 ? 0 : -1;
}

void CHTTPMultiPartReader::Close() {
    if (session) session->Close();
    session.reset();
    boundary.clear();
    bodyLeft = -1;
}

}  // namespace korvane
