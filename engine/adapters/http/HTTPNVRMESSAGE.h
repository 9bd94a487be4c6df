// The recording server's message channel (media types 20, 110, 111): its
// text/xml parts arrive over a multipart GET; type 110 also sends messages
// as the parts of a multipart POST.
#pragma once

#include <memory>
#include <mutex>

#include "engine/adapters/base/BasADPObject.h"
#include "engine/bitstream/FrameBin.h"
#include "engine/http/MIMEDataReceiver.h"
#include "engine/http/MultipartUpload.h"

namespace engine {

class CHTTPNVRMESSAGE : public CBasADPObject {
public:
    CHTTPNVRMESSAGE();
    ~CHTTPNVRMESSAGE() override;

    void XSetMediaConfig4(const MediaConfig* config) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    // Safe from another thread at any moment, also while XStartStreaming
    // runs: the reads and an opening in progress end at once (the opening
    // fails), a connect being made once it is in.
    void XStopStreaming() override;
    // The answer's session cookie ("%08x" of the server's client id) read as
    // its number; 0 when none came.
    int XGetXSession() override;
    int XGetNextFrame(int* type, void* buffer, int size) override;
    int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) override;
    bool XSendData(const void* data, int length) override;

    // The session cookie text itself.
    const char* SessionCookie() const;

private:
    CPtrFrameBinEx frameBin;
    // Receiver and transfer are made and deleted under partsLock, which
    // XStopStreaming takes to reach them from another thread.
    std::mutex partsLock;
    std::unique_ptr<CMIMEDataTransfer> transfer;
    std::unique_ptr<CMIMEDataReceiver> receiver;
    MediaConfig mediaConfig{};
};

}  // namespace engine
