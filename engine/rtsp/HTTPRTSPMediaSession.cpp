// HTTP tunnel (see HTTPRTSPMediaSession.h).
#include "engine/rtsp/HTTPRTSPMediaSession.h"

#include "base/Codec.h"

namespace engine {

// Carries an RTSP session over two HTTP connections, one for each direction. ConnectControl opens
// the GET first, because its login settles the scheme and challenge that the POST copies, and both
// send the same cookie so the server can pair them. After that SendRequestText writes Base64 text
// to the POST connection and ReceiveFor reads the GET body, and losing either connection counts as
// losing the link.
CHTTPRTSPMediaSession::CHTTPRTSPMediaSession(CPtrFrameBinEx* frameBin, bool layout)
    : CRTSPMediaSession(frameBin, layout), cookie(base::MakeCnonce()) {
    answerTimeoutMs = kGetReceiveTimeoutMs;
    getSession.scheme = kAuthNone;
    postSession.scheme = kAuthNone;
}

// Receiving stops here, while the two sessions and this class's overrides still exist; the base
// destructor runs after both are gone.
CHTTPRTSPMediaSession::~CHTTPRTSPMediaSession() { StopReceiving(); }

std::string CHTTPRTSPMediaSession::TunnelPath() const { return url.path; }

bool CHTTPRTSPMediaSession::OpenGet(int timeoutSeconds) {
    const std::string path = TunnelPath();
    getSession.SetCredentials(url.user.c_str(), url.password.c_str());
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A server may close the connection after its 401.
        if (!getSession.IsConnected() && !getSession.Reconnect(timeoutSeconds)) return false;
        getSession.SetReceiveTimeout(kGetReceiveTimeoutMs);
        getSession.ResetResponse();
        getSession.SetRequest("GET", path.c_str());
        getSession.SetHeader(base::kHttpAccept, "application/x-rtsp-tunnelled");
        getSession.SetHeader(base::kHttpSessionCookie, cookie.c_str());
        getSession.SetHeader(base::kHttpConnection, "Keep-Alive");
        getSession.SetHeader(base::kHttpCacheControl, "no-cache");
        if (!getSession.SendRequest()) return false;
        const int status = getSession.ReadResponse();
        if (status == 200) return true;
        // A second round makes sense only if the server asked for a login, the URL names a user
        // and a scheme is now set to answer with. A second refusal ends the loop.
        if ((status != 401 && status != 407) || url.user.empty() || getSession.scheme == kAuthNone) return false;
    }
    return false;
}

bool CHTTPRTSPMediaSession::OpenPost(int timeoutSeconds) {
    std::string host = url.host;
    // Brackets around an IPv6 literal belong to the URL only: [::1] becomes ::1.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (!postSession.Connect(host.c_str(), url.port, timeoutSeconds)) return false;
    postSession.SetSendTimeout(10000);
    // The POST carries the same credentials the GET was accepted with.
    postSession.SetCredentials(url.user.c_str(), url.password.c_str());
    postSession.scheme = getSession.scheme;
    postSession.challenge = getSession.challenge;
    postSession.SetRequest("POST", TunnelPath().c_str());
    postSession.SetHeader(base::kHttpContentType, "application/x-rtsp-tunnelled");
    // No body is sent here; encoded requests follow one by one later, so this length is declared
    // without knowing their total.
    postSession.SetHeader(base::kHttpContentLength, "32767");
    postSession.SetHeader(base::kHttpSessionCookie, cookie.c_str());
    postSession.SetHeader(base::kHttpConnection, "Keep-Alive");
    postSession.SetHeader(base::kHttpCacheControl, "no-cache");
    return postSession.SendRequest();
}

bool CHTTPRTSPMediaSession::ConnectControl(int timeoutSeconds) {
    if (IsConnected() || url.host.empty()) return false;
    linkLost = false;
    streamFill = 0;
    std::string host = url.host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (!getSession.Connect(host.c_str(), url.port, timeoutSeconds) || !OpenGet(timeoutSeconds) ||
        !OpenPost(timeoutSeconds)) {
        getSession.Close();
        postSession.Close();
        return false;
    }
    // OpenGet has just set this timeout on the connection. A value left from an earlier connection
    // could make ReceiveFor skip a change it needs.
    getTimeoutMs = kGetReceiveTimeoutMs;
    return true;
}

void CHTTPRTSPMediaSession::Close() {
    StopReceiving();
    CRTSPMediaSession::Close();
    getSession.Close();
    postSession.Close();
}

bool CHTTPRTSPMediaSession::IsConnected() const { return getSession.IsConnected() && postSession.IsConnected(); }

int CHTTPRTSPMediaSession::ReceiveFor(void* buffer, int size, uint32_t timeoutMilliseconds) {
    if (timeoutMilliseconds != getTimeoutMs) {
        getSession.SetReceiveTimeout(timeoutMilliseconds);
        getTimeoutMs = timeoutMilliseconds;
    }
    return getSession.ReadBody(buffer, size);
}

bool CHTTPRTSPMediaSession::SendRequestText(const std::string& text) {
    const std::string encoded = base::Base64Encode(text);
    return postSession.Send(encoded.data(), encoded.size());
}

}  // namespace engine
