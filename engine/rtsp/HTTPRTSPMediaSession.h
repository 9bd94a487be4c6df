// RTSP tunnelled in HTTP: answers and media arrive in the body of an HTTP
// GET, requests leave Base64-encoded in the body of an HTTP POST; the two
// connections are tied together by a session cookie. Used where only HTTP
// passes between viewer and camera.
#pragma once

#include <string>

#include "engine/http/HttpClientSession.h"
#include "engine/rtsp/RTSPMediaSession.h"

namespace engine {

class CHTTPRTSPMediaSession : public CRTSPMediaSession {
public:
    static constexpr uint32_t kGetReceiveTimeoutMs = 8000;

    CHTTPRTSPMediaSession(CPtrFrameBinEx* frameBin, bool jpegLayout);
    ~CHTTPRTSPMediaSession() override;

    // Opens the GET connection (authenticating with the URL's credentials
    // when challenged), then the POST connection.
    bool ConnectControl(int timeoutSeconds) override;
    void Close() override;
    bool IsConnected() const override;
    int ReceiveFor(void* buffer, int size, uint32_t timeoutMilliseconds) override;
    const std::string& Cookie() const { return cookie; }

protected:
    bool SendRequestText(const std::string& text) override;
    bool TimeoutEndsAnswer() const override { return false; }
    bool Tunnelled() const override { return true; }

private:
    bool OpenGet(int timeoutSeconds);
    bool OpenPost(int timeoutSeconds);
    std::string TunnelPath() const;

    CSimpleHttpSession getSession;
    CSimpleHttpSession postSession;
    std::string cookie;
    uint32_t getTimeoutMs = 0;
};

}  // namespace engine
