// A named media source: a frame queue of messages to deliver and a command
// queue of requests, both waking the source's service through the
// I/O-completion object, and the ids of the clients subscribed to it.
// The source kinds derive from it (the event source "//Message" first).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "Service/MyObject.h"
#include "Utility/PtrQueue.h"
#include "platform/ScopeLock.h"
#include "platform/iocp/Iocp.h"

// The head of a command-queue record: object id, command code, extra length.
struct CommandRecordHead {
    uint32_t objectId;
    uint32_t code;
    uint32_t extraLength;
};
static_assert(sizeof(CommandRecordHead) == 12);

enum CommandCode : uint32_t {
    kCmdLiveCheck = 9,
    kCmdAddSubscriber = 10,
    kCmdSubscriptionAnswer = 12,
    kCmdSubscriberGone = 19,
};

class CBaseMediaSource : public CMyObject {
public:
    static constexpr int32_t kFrameLimit = 32;
    static constexpr int32_t kCommandLimit = 256;

    CBaseMediaSource(platform::iocp::CompletionObject* io, uint32_t serviceId, std::string name);
    ~CBaseMediaSource() override = default;

    virtual int StartSource() { return 1; }
    virtual void RequestStopSource() {}
    virtual void StopSource() {}
    virtual int IsSourceStarted() { return 0; }
    void CloseSource();

    const std::string& Name() const { return name; }

    virtual PushResult PushFrame(int32_t type, const void* bytes, uint32_t length);
    std::unique_ptr<CPtrBufferOpt> PopFrame() { return frames.Pop(); }
    void RearmFrames();
    PushResult PushCommand(uint32_t code, const void* record, uint32_t length);
    std::unique_ptr<CPtrBufferOpt> PopCommand() { return commands.Pop(); }
    void RearmCommands();

    int AddClient(uint32_t clientId);
    virtual int RemoveClient(uint32_t clientId);
    size_t GetClientCount() const;

protected:
    mutable platform::CriticalSection sourceLock;
    platform::iocp::CompletionObject* ioObject;
    std::string name;
    CFrameQueue frames;
    CCommandQueue commands;
    std::set<uint32_t> clients;
    bool closing = false;
};
