// The multipart uploads (see MultipartUpload.h).
#include "engine/http/MultipartUpload.h"

#include <cstdio>
#include <cstring>

#include "base/MediaRecords.h"

namespace engine {

using namespace media;

namespace {
// Keeps one POST open on a session and writes its body part by part. Open makes the session,
// connects and has the virtual SendHead write the request head; each Send of the derived classes
// then goes through SendPart, which first lets HandleAnswer deal with whatever the server has
// said. Shutdown may come from another thread, so the session pointer changes under sessionLock
// and the shutDown flag is atomic.
constexpr const char* kUploadContentType = "multipart/x-mixed-replace; boundary=myboundary";
constexpr int kReconnectSeconds = 5;
}  // namespace

CMIMEUploadBase::~CMIMEUploadBase() { Close(); }

void CMIMEUploadBase::Close() {
    std::lock_guard guard(sessionLock);
    session.reset();
    shutDown.store(false);
}

void CMIMEUploadBase::Shutdown() {
    shutDown.store(true);  // first: an Open connecting now sees it once connected
    std::lock_guard guard(sessionLock);
    // The session is not deleted here, because the sending thread may be inside one of its calls;
    // that is left to Close.
    if (session) session->Shutdown();
}

bool CMIMEUploadBase::SendHead(bool /*reconnected*/) {
    CSimpleHttpSession& http = *session;
    if (!http.SetRequest("POST", uri.c_str())) return false;
    http.SetHeader(base::kHttpAccept, "*/*");
    http.SetHeader(base::kHttpContentType, kUploadContentType);
    http.SetHeader(base::kHttpAcceptEncoding, "gzip, deflate");
    http.SetHeader(base::kHttpConnection, "Keep-Alive");
    http.SetHeader(base::kHttpCacheControl, "no-cache");
    http.SetHeader(base::kHttpPragma, "no-cache");
    http.retryOnChallenge = true;
    http.SetCredentials(user.c_str(), password.c_str());
    if (!http.SendRequest()) return false;
    http.ResetResponse();
    return true;
}

bool CMIMEUploadBase::Open(const char* hostText, int portNumber, int /*scheme*/, const char* userText,
                           const char* passwordText, const char* uriText, int connectTimeoutSeconds) {
    // An existing session is refused and left as it is, so the caller has to Close before opening
    // again, even after a failed send.
    if (session || !hostText) return false;
    {
        // The lock covers the making of the session but not the connect below, so Shutdown can
        // reach the session while Connect runs.
        std::lock_guard guard(sessionLock);
        session = std::make_unique<CSimpleHttpSession>();
    }
    host = hostText;
    port = portNumber;
    user = userText ? userText : "";
    password = passwordText ? passwordText : "";
    uri = uriText ? uriText : "/";
    // The first test spares the connect when Shutdown came earlier; the second catches one that
    // came during it. Close then clears the flag, so a later Open can go through.
    if (shutDown.load() || !session->Connect(hostText, portNumber, connectTimeoutSeconds) || shutDown.load()) {
        Close();
        return false;
    }
    session->SetReceiveTimeout(5000);
    if (!SendHead(false)) {
        Close();
        return false;
    }
    return true;
}

// The server spoke while we were sending: only a new challenge lets us go on.
bool CMIMEUploadBase::HandleAnswer() {
    CSimpleHttpSession& http = *session;
    http.ResetResponse();
    int status = http.ReadResponse();
    // With lastAuthStatus 0, a 401 passes and is remembered; if the new connection answers 401
    // again, the send fails instead of reconnecting forever.
    if ((status != 401 && status != 407) || status == lastAuthStatus) return false;
    lastAuthStatus = status;
    http.Close();
    if (!http.Connect(host.c_str(), port, kReconnectSeconds)) return false;
    http.SetReceiveTimeout(5000);
    return SendHead(true);
}

bool CMIMEUploadBase::SendPart(const std::string& delimiterText, const char* type, const void* data, int length) {
    if (!session || !type || length < 0 || (length > 0 && !data)) return false;
    if (static_cast<size_t>(length) > kMaxFrameSize) return false;
    if (std::strpbrk(type, "\r\n")) return false;  // no header smuggling through the type
    // Done before the part's first byte, so that after a reconnection the new body begins with a
    // whole part.
    if (session->WaitReadable() && !HandleAnswer()) return false;
    char head[600];
    // Three bytes of "audio/PCM" under "myboundary" give a 60-byte head, then the 3 bytes and the
    // closing CR LF: 65 in all.
    int n = std::snprintf(head, sizeof head, "--%s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n",
                          delimiterText.c_str(), type, length);
    // snprintf returns the length it needed, so 600 or more means a truncated head, refused before
    // anything is sent.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof head) return false;
    if (!session->Send(head, static_cast<size_t>(n))) return false;
    if (length > 0 && !session->Send(data, static_cast<size_t>(length))) return false;
    return session->Send("\r\n", 2);
}

bool CMIMEAudioTransfer::Send(const void* data, int length) {
    static const std::string delimiter = "myboundary";
    return SendPart(delimiter, "audio/PCM", data, length);
}

void CMIMEDataTransfer::SetSessionCookie(const char* text) {
    // Keeps at most 255 characters in a copy of its own; null clears the cookie.
    cookie.assign(text ? text : "", text ? strnlen(text, 255) : 0);
}

bool CMIMEDataTransfer::SendHead(bool reconnected) {
    CSimpleHttpSession& http = *session;
    if (!http.SetRequest("POST", uri.c_str())) return false;
    http.SetHeader(base::kHttpAccept, "*/*");
    http.SetHeader(base::kHttpContentType, kUploadContentType);
    if (!reconnected && !cookie.empty()) http.SetHeader(base::kHttpSessionCookie, cookie.c_str());
    http.SetHeader(base::kHttpAcceptEncoding, "gzip, deflate");
    http.SetHeader(base::kHttpConnection, "Keep-Alive");
    http.SetHeader(base::kHttpCacheControl, "no-cache");
    http.SetHeader(base::kHttpPragma, "no-cache");
    http.retryOnChallenge = true;
    http.SetCredentials(user.c_str(), password.c_str());
    if (!http.SendRequest()) return false;
    http.ResetResponse();
    return true;
}

bool CMIMEDataTransfer::Send(const char* type, const void* data, int length) {
    return SendPart(boundaryText, type, data, length);
}

}  // namespace engine
