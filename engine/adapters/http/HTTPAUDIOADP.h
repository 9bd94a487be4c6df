// The audio upload adapter (media type 103): audio the caller hands to
// XSendData goes to a device as the parts of an endless multipart POST.
#pragma once

#include <memory>

#include "engine/adapters/base/BasADPObject.h"
#include "engine/http/MultipartUpload.h"

namespace engine {

class CHTTPAUDIOADP : public CBasADPObject {
public:
    CHTTPAUDIOADP();
    ~CHTTPAUDIOADP() override;

    void XSetMediaConfig4(const MediaConfig* config) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    bool XSendData(const void* data, int length) override;

private:
    MediaConfig mediaConfig{};
    std::unique_ptr<CMIMEAudioTransfer> transfer;
};

}  // namespace engine
