// The endless multipart POST that carries audio to a device and XML messages
// to a recording server: the head goes out once, then every Send writes one
// part. A server that answers 401 or 407 mid-stream gets one reconnection
// per authentication status, with the scheme of its challenge.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "engine/http/HttpClientSession.h"

namespace engine {

class CMIMEUploadBase {
public:
    CMIMEUploadBase() = default;
    virtual ~CMIMEUploadBase();
    CMIMEUploadBase(const CMIMEUploadBase&) = delete;
    CMIMEUploadBase& operator=(const CMIMEUploadBase&) = delete;

    // Closes the socket and deletes the session (and forgets a Shutdown).
    virtual void Close();
    // Safe from another thread at any moment: closes the socket only, and an
    // Open in progress (or the next one) fails, until Close.
    virtual void Shutdown();
    // Connects and sends the POST head (first with Basic credentials); the
    // answer is not awaited. The scheme argument is not used.
    virtual bool Open(const char* host, int port, int scheme, const char* user, const char* password,
                      const char* uri, int connectTimeoutSeconds);

    bool IsOpen() const { return session != nullptr; }

protected:
    // One part: head with type and length, the data, CR LF; true when every
    // byte went out.
    bool SendPart(const std::string& delimiterText, const char* type, const void* data, int length);
    virtual bool SendHead(bool reconnected);
    bool HandleAnswer();

    // Made and deleted under sessionLock, which Shutdown takes to reach it
    // from another thread; the sending thread alone uses it.
    std::mutex sessionLock;
    std::unique_ptr<CSimpleHttpSession> session;
    std::atomic<bool> shutDown{false};
    std::string host;
    std::string user;
    std::string password;
    int port = 80;
    std::string uri;
    int lastAuthStatus = 0;
    std::string partHead;
};

// Audio to a device: parts of type "audio/PCM".
class CMIMEAudioTransfer : public CMIMEUploadBase {
public:
    bool Send(const void* data, int length);
};

// Messages to a server: parts of any type, with an optional session cookie
// on the first head.
class CMIMEDataTransfer : public CMIMEUploadBase {
public:
    void SetSessionCookie(const char* cookie);
    bool Send(const char* type, const void* data, int length);
    bool SendOctets(const void* data, int length) { return Send("application/octet-stream", data, length); }

protected:
    bool SendHead(bool reconnected) override;

private:
    std::string boundaryText = "myboundary";
    std::string cookie;
};

}  // namespace engine
