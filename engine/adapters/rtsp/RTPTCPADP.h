// RTSP adapters whose media travel on the RTSP connection: interleaved TCP
// (media types 15, 16: CRTPTCPADP) and the HTTP tunnel (10, 11: CRTPHTTPADP).
#pragma once

#include <memory>

#include "engine/adapters/rtsp/RtspAdapterBase.h"
#include "engine/rtsp/RTSPMediaSession.h"

namespace engine {

class CRtspInterleavedAdapter : public CRtspAdapterBase {
public:
    ~CRtspInterleavedAdapter() override;

    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    void XStop() override;

    CRTSPMediaSession* MediaSession() const { return session.get(); }

protected:
    virtual std::unique_ptr<CRTSPMediaSession> MakeSession() = 0;
    virtual int Port() const = 0;
    CRTSPSession* SessionBase() const override { return session.get(); }

    std::unique_ptr<CRTSPMediaSession> session;
};

class CRTPTCPADP : public CRtspInterleavedAdapter {
public:
    ~CRTPTCPADP() override { XDisconnect(); }

protected:
    std::unique_ptr<CRTSPMediaSession> MakeSession() override;
    int Port() const override { return mediaConfig.rtspPort; }
    int LostLinkResult() const override { return session && session->LinkLost() ? -1 : 0; }
};

class CRTPHTTPADP : public CRtspInterleavedAdapter {
public:
    ~CRTPHTTPADP() override { XDisconnect(); }

protected:
    std::unique_ptr<CRTSPMediaSession> MakeSession() override;
    int Port() const override { return mediaConfig.httpPort > 0 ? mediaConfig.httpPort : 80; }
};

}  // namespace engine
