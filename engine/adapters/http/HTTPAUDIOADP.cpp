// The audio upload adapter (see HTTPAUDIOADP.h).
#include "engine/adapters/http/HTTPAUDIOADP.h"

#include "engine/adapters/http/HTTPADP.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

// Uploads audio over HTTP: XConnect creates the transfer for the audio upload kind,
// XStartStreaming opens it with the stored settings, and XSendData passes blocks to it until
// XDisconnect destroys it.
CHTTPAUDIOADP::CHTTPAUDIOADP() = default;

CHTTPAUDIOADP::~CHTTPAUDIOADP() { XDisconnect(); }

void CHTTPAUDIOADP::XSetMediaConfig4(const MediaConfig* config) {
    if (config) CopyMediaConfig(mediaConfig, *config);
}

bool CHTTPAUDIOADP::XConnect() {
    // An existing transfer also refuses the connect, so it is never replaced while in use.
    if (kinds::KindOf(mediaConfig.mediaType).adapter != kinds::Adapter::kAudioUpload || transfer) return false;
    transfer = std::make_unique<CMIMEAudioTransfer>();
    return true;
}

void CHTTPAUDIOADP::XDisconnect() { transfer.reset(); }

bool CHTTPAUDIOADP::XStartStreaming() {
    if (!transfer) return true;
    if (transfer->Open(mediaConfig.host, mediaConfig.httpPort, kAuthBasic, mediaConfig.user, mediaConfig.password,
                       mediaConfig.path, mediaConfig.connectTimeout))
        return true;
    // With the transfer gone, XSendData answers false until XConnect and XStartStreaming have run
    // again.
    XDisconnect();
    return false;
}

void CHTTPAUDIOADP::XStopStreaming() {
    if (transfer) transfer->Shutdown();
}

bool CHTTPAUDIOADP::XSendData(const void* data, int length) {
    return transfer && transfer->Send(data, length);
}

}  // namespace engine
