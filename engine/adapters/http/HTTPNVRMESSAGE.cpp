// The server message channel adapter (see HTTPNVRMESSAGE.h).
#include "engine/adapters/http/HTTPNVRMESSAGE.h"

#include "base/Text.h"
#include "engine/adapters/http/HTTPADP.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

CHTTPNVRMESSAGE::CHTTPNVRMESSAGE() = default;

CHTTPNVRMESSAGE::~CHTTPNVRMESSAGE() { XDisconnect(); }

void CHTTPNVRMESSAGE::XSetMediaConfig4(const MediaConfig* config) {
    if (config) CopyMediaConfig(mediaConfig, *config);
}

bool CHTTPNVRMESSAGE::XConnect() {
    const kinds::SourceKind& kind = kinds::KindOf(mediaConfig.mediaType);
    if (kind.adapter != kinds::Adapter::kMessageChannel) return false;
    std::lock_guard guard(partsLock);
    if (!kind.sends) {
        if (receiver || transfer) return false;
        receiver = std::make_unique<CMIMEDataReceiver>(&frameBin);
        // Searches read finite answers; one that a server sends with its
        // length on a kept-open connection ends with its body.
        receiver->EndAtAnnouncedLength(true);
        return true;
    }
    if (receiver) return false;
    receiver = std::make_unique<CMIMEDataReceiver>(&frameBin);
    receiver->EndAtAnnouncedLength(true);
    transfer = std::make_unique<CMIMEDataTransfer>();
    return true;
}

void CHTTPNVRMESSAGE::XDisconnect() {
    {
        std::lock_guard guard(partsLock);
        transfer.reset();
        receiver.reset();
    }
    frameBin.Clear();
}

bool CHTTPNVRMESSAGE::XStartStreaming() {
    if (!receiver) return true;
    int status = 0;
    char errorText[1024];
    bool ok = receiver->Open(mediaConfig.host, mediaConfig.httpPort, kAuthBasic, mediaConfig.user,
                             mediaConfig.password, mediaConfig.path, mediaConfig.connectTimeout,
                             mediaConfig.receiveTimeout, &status, errorText, sizeof errorText);
    if (ok && transfer) {
        ok = transfer->Open(mediaConfig.host, mediaConfig.httpPort, kAuthBasic, mediaConfig.user,
                            mediaConfig.password, mediaConfig.path, mediaConfig.connectTimeout);
    }
    if (!ok) XDisconnect();
    return ok;
}

void CHTTPNVRMESSAGE::XStopStreaming() {
    std::lock_guard guard(partsLock);
    if (transfer) transfer->Shutdown();
    if (receiver) receiver->Shutdown();
}

const char* CHTTPNVRMESSAGE::SessionCookie() const { return receiver ? receiver->GetSessionCookie() : ""; }

int CHTTPNVRMESSAGE::XGetXSession() {
    // A pointer does not fit the int result on a 64-bit host; the cookie is
    // the server's client id in hex, so its number is handed out instead.
    const std::string_view cookie = SessionCookie();
    return static_cast<int>(base::ParseHex(cookie.substr(0, 8), UINT32_MAX).value_or(0));
}

int CHTTPNVRMESSAGE::XGetNextFrame(int* type, void* buffer, int size) {
    return ReadFrameCopy(receiver.get(), type, buffer, size);
}

int CHTTPNVRMESSAGE::XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) {
    return ReadFrameInPlace(receiver.get(), type, frame, capacity);
}

bool CHTTPNVRMESSAGE::XSendData(const void* data, int length) {
    return transfer && transfer->Send("text/xml", data, length);
}

}  // namespace engine
