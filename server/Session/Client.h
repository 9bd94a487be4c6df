// One accepted connection: its registration with the I/O-completion object,
// its command queue, its posted messages and its authentication state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "server/Utility/MyObject.h"
#include "server/Session/BasClient.h"
#include "server/Utility/PtrMsg.h"
#include "server/Utility/PtrQueue.h"
#include "platform/iocp/Iocp.h"

namespace wall {

// Per-connection authentication state; the nonce is 32 lower-case hex digits.
struct AuthRecord {
    char nonce[33] = {};
    uint32_t nonceCount = 0;
    uint32_t state = 0;
};

class CClient : public CBasClient, public CMyObject {
public:
    enum Flags : uint32_t {
        kFlagSendingFile = 1,
        kFlagReceivingBody = 4,
        kFlagSubscribed = 16,
    };
    static constexpr int32_t kCommandLimit = 256;

    CClient(platform::iocp::CompletionObject* io, int socket, uint32_t parentId);
    ~CClient() override;

    // Ends the connection. A registered socket is shut down through the
    // I/O-completion object, which closes it after its one Disconnect.
    void CloseSocket() override;

    bool NewNonce();
    void SetAuthRecord(const AuthRecord* from);
    void GetAuthRecord(AuthRecord* to) const;

    bool PostMessageData(uint32_t type, uint32_t value, const void* bytes, uint32_t length);
    bool PostMessageItem(std::unique_ptr<PtrMsgItem> item);
    std::unique_ptr<PtrMsgItem> PopMessage();

    virtual void Shutdown();
    // Ends the connection from any thread: shuts the socket down so that the
    // transport's Disconnect follows the last outstanding operation.
    void RequestClose();
    virtual bool StartRecv() { return false; }
    virtual bool StartSend(const void* bytes, uint32_t length) { return false; }

    // Registration with the I/O-completion object under the client's id.
    bool Register();
    // The transport has raised its Disconnect and closed the descriptor.
    void OnTransportClosed();

    bool HasFlag(uint32_t bits) const;
    void SetFlag(uint32_t bits);
    void ClearFlag(uint32_t bits);

    CCommandQueue& Commands() { return commands; }
    // A copy: the route that subscribes sets it while another thread may
    // be detaching the client.
    std::string SourceName() const;
    void SetSourceName(std::string name);
    void SetMediaMask(uint32_t mask);

    // OnClientGone runs its detaching once per client.
    bool MarkGone();

protected:
    // Under the client's lock: what the socket takes at once of the pieces,
    // as the I/O object's SendGatheredNow, by the handle of the registration
    // when there is one.
    long SendGatheredNowLocked(std::span<const platform::iocp::SendPiece> pieces);
    long SendNowLocked(const void* bytes, uint32_t length);

    platform::iocp::CompletionObject* ioObject;
    std::string sourceName;
    uint32_t flags = 0;
    uint32_t mediaMask = 0;
    CPtrMsgBin messages;
    int streaming = 0;
    int openingBoundary = 0;
    AuthRecord auth;
    CCommandQueue commands;
    bool registered = false;
    std::weak_ptr<void> sendHandle;  // of the registration, for the sends that leave at once
    bool hasSendHandle = false;      // the object gave one
    bool gone = false;
};

}  // namespace wall
