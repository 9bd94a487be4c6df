// One HTTP connection: reading requests (kept in order, pipelined ones
// included), answering them through one queue of outgoing parts with at most
// one send in flight, sending files in chunks after their answer, and the
// multipart stream of pushed parts for event subscribers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "server/Session/Client.h"
#include "server/Session/HttpRequest.h"
#include "server/Session/HttpResponse.h"
#include "server/Utility/StaticFile.h"

namespace wall {

// How long a connection may take over each step before it is closed: the
// whole header block from its first byte, each step of body progress and of
// send progress, the time it may sit idle between requests (from its accept
// on, so a connection that never sends a byte goes too), and the time a
// closing connection's peer may keep sending.
struct SessionDeadlines {
    std::chrono::milliseconds header{30000};
    std::chrono::milliseconds body{30000};
    std::chrono::milliseconds send{30000};
    std::chrono::milliseconds idle{30000};
    std::chrono::milliseconds drain{2000};
};

// One message pushed to the subscribers of a source, formatted once for all
// of them: its content headers and its bytes, which the caller keeps while
// a delivery call runs. Each subscriber frames it with its own boundary.
struct PushedPart {
    int32_t type = 0;
    const uint8_t* head = nullptr;  // the part's content headers and the blank line after them
    uint32_t headLength = 0;        // 0: a type that is not pushed as a part
    const uint8_t* body = nullptr;
    uint32_t length = 0;
};

class CHTTPUserClient : public CClient {
public:
    static constexpr uint32_t kPartLimit = 64;
    // A file leaves in chunks of this size, one at a time, so a reader that
    // does not read costs the connection this much and not the file.
    static constexpr uint32_t kChunkBytes = 32768;
    static constexpr uint32_t kStageBytes = 65536 + kChunkBytes;
    // A file larger than one chunk goes from the file to the socket without
    // a copy through the stage, when the transport can (sendfile), in parts:
    // each part is one step of send progress for the send deadline, as each
    // chunk is. A file's first part is what the socket has room for now,
    // within the two sizes, so it leaves without waiting for the peer; while
    // parts leave almost at once, each next one is eight times the last, up
    // to the larger size: a peer that took a part within kQuickFilePart takes
    // the next within a fraction of the deadline even if it slows many times
    // over, and a fast peer costs a part or two per file rather than one per
    // 128 KB.
    static constexpr uint32_t kFilePartBytes = 128u << 10;
    static constexpr uint32_t kMaxFilePartBytes = 2u << 20;
    static constexpr std::chrono::milliseconds kQuickFilePart{50};
    static constexpr uint32_t kMaxPushedItem = 16u << 20;
    // The most a subscriber may have queued and not yet taken by its socket:
    // the part limit alone lets 64 large status events pile up. A part is
    // always taken into an empty queue, whatever its size.
    static constexpr uint32_t kSubscriberQueueBytes = 256u << 10;
    static constexpr size_t kMaxSendFilePath = 1023;

    // `peerAddress` is the text the listener charged the connection to; null
    // reads it from the socket. A peer that resets at once has no address
    // any more, so the listener's text is the one given back when it goes.
    CHTTPUserClient(platform::iocp::CompletionObject* io, int socket, uint32_t parentId,
                    const char* peerAddress = nullptr);
    ~CHTTPUserClient() override;

    // ---- reading
    bool StartRecv() override;
    int OnReceived(uintptr_t b, uint32_t bytes);
    // The current request once its header block is complete.
    http::ParseStatus ParseRequest(http::Request** out);
    http::RequestReader& ReceivedData() { return reader; }
    void ConsumeReceived(size_t n);
    void ResetRequest();
    // Up to 255 characters; longer ones are cut there.
    void SetBoundary(const char* text);
    const char* Boundary() const { return boundary; }
    const char* Peer() const { return peer; }
    bool RecvPending() const;
    bool Failed() const;

    int CreateBody(uint32_t n);
    int AppendBody();
    const uint8_t* GetBody() const { return body.get(); }
    uint32_t GetBodyLength() const { return bodyLength; }
    void FreeBody();

    // ---- answering
    bool WriteResponseHeader(http::Response& response);
    bool SendAnswer(int status, http::Response& response, const char* reason, const char* contentType,
                    uint64_t length, bool close);
    bool SendSimpleResponse(int status, const char* reason, const char* contentType, uint64_t length,
                            bool close = false);
    bool StartSend(const void* bytes, uint32_t length) override;
    bool OnSent(platform::iocp::IoRecord* record);
    bool SendXmlResponse(const CPtrBufferOpt& item);

    // Files this connection sends are counted in `budget`.
    void SetDescriptorBudget(std::shared_ptr<CDescriptorBudget> budget);
    // Opens the file a request names for the answer that follows; refused
    // (Missing) while a file is being sent.
    CStaticFile::Kind ProbeSendFile(int rootFd, const char* root, const char* relative, const char* path,
                                    COpenFileCache* cache = nullptr);
    void DropProbedFile();
    bool SetSendFile(const char* path);
    // False when the file cannot be opened; *noDescriptor (when given) tells
    // whether a descriptor was missing for it.
    bool OpenSendFile(uint64_t* size, bool* noDescriptor = nullptr);
    void SendNextChunk();
    void CloseSendFile();
    // While corked, queued bytes wait so that an answer and its first file
    // chunk leave in one send.
    void Cork();
    bool Uncork();

    void StartPushStream();
    // Room for the content headers of any pushed part.
    static constexpr size_t kPushedHeadRoom = 64;
    // Writes the content headers of a part of `type` (30 text/html, 31
    // text/xml) and `length` bytes into `head`; their length, 0 for a type
    // that is not pushed this way.
    static uint32_t FormatPushedHead(int32_t type, uint32_t length, char (&head)[kPushedHeadRoom]);
    // Hands a subscriber the messages for it, in order, under one lock: as
    // many DeliverItem calls would, except that parts that fit the stage
    // together go out in one send. 1 when taken (or nothing is due while
    // the stream has not started), 0 when the subscriber cannot take them
    // and must leave its source.
    int DeliverParts(std::span<const PushedPart> parts);
    // DeliverParts with its send added to `batch`, for a caller handing
    // parts to many subscribers in a row: kBatched when added, the client
    // then staying locked until FinishBatchedParts, which the caller must
    // call once it has flushed the batch, with what the send took;
    // kNotBatched when the caller must flush the batch and then use
    // DeliverParts; else DeliverParts' answer, nothing added.
    static constexpr int kBatched = 2;
    static constexpr int kNotBatched = 3;
    int DeliverPartsInBatch(std::span<const PushedPart> parts, platform::iocp::SendBatch& batch);
    int FinishBatchedParts(std::span<const PushedPart> parts, long taken);
    int DeliverItem(const CPtrBufferOpt& item);
    int DeliverData(int32_t type, const void* bytes, uint32_t length);
    int PushPart(const CPtrBufferOpt* item);
    int PushPartData(int32_t type, const void* bytes, uint32_t length);
    void SetStreaming(bool on);
    bool Streaming() const;

    void Shutdown() override;

    // ---- connection state
    // No further request is taken while a file or too many parts are queued.
    bool Busy() const;
    // True when a receive should be under way: between answers, while a
    // body is collected, for a subscriber (any byte of which ends its
    // stream) and while draining. While an answer is on its way the peer's
    // next requests wait in its socket, not in our memory: a peer that
    // pipelines and never reads costs no more than one receive's room.
    bool WantsBytes() const;
    // The connection ends after the current answer.
    bool Closing() const;
    // After the last byte of a closing answer: our side is shut for sending
    // and what the peer still sends is read and dropped until it closes.
    bool Draining() const;
    void DropReceived();
    // Past one of the deadlines for what the connection is doing now.
    bool Expired(std::chrono::steady_clock::time_point now, const SessionDeadlines& deadlines) const;
    size_t OutgoingCount() const;
    // A connection that has waited for its next request since `since` or
    // longer gives back what it only needs while answering (the stage, the
    // queue of parts, the request record), so that many waiting connections
    // cost little; they are made again by the next request. True when
    // something was given back.
    bool ReleaseIdleMemory(std::chrono::steady_clock::time_point since);

private:
    struct OutPart {
        std::unique_ptr<CPtrBufferOpt> ref;  // null: the stage, or a file part
        uint64_t sequence = 0;
        uint32_t fileBytes = 0;  // a part of the file being sent, from sendFilePosition
        uint32_t sent = 0;       // bytes the socket took at once, before the send started for the rest
        bool withNext = false;   // sent in one operation with the file part behind it
    };
    static bool IsStage(const OutPart& part) { return !part.ref && part.fileBytes == 0; }
    // The connection cannot go on: it closes; always false.
    bool FailLocked();
    // A record for one operation of this connection; null (and failed) when
    // none can be had.
    platform::iocp::IoRecord* NewRecordLocked(uint32_t op, uint8_t* buffer, uint32_t length);
    // The queue of parts, made when first needed; false when it cannot be.
    bool HaveRingLocked();
    // Makes the stage the tail of the queue; false when the queue is full.
    bool QueueStageLocked();
    bool QueueLocked(const void* bytes, uint32_t length);
    bool QueueRefLocked(std::unique_ptr<CPtrBufferOpt> ref);
    // Queues the next part of the file to go straight from the file.
    bool QueueFilePartLocked(uint32_t bytes);
    // Takes the sent part off the head of the queue.
    void PopPartLocked();
    // After the queue's head was sent: the next part, file chunk or the
    // answer's end. True when more parts wait to be sent.
    bool AfterPartSentLocked();
    // Hands the queued parts from the head on (up to the first file part,
    // kGatherParts at most) to the socket in one call, when there are two or
    // more: 1 when it took all of them, 2 when it took some (the parts
    // sent are off the queue, the one cut short keeps its count), 0 when the
    // socket took none, -1 when there was nothing to gather or the transport
    // gathers nothing now (the head goes alone).
    int GatherSendLocked();
    static constexpr uint32_t kGatherParts = 16;
    // Pieces of one delivery sent without the queue: an opening boundary,
    // then head, body and closing boundary of each part.
    static constexpr size_t kDirectPieces = 64;
    // What a delivery of parts comes to: its bytes, whether every part can
    // be framed as it stands, and whether they may go straight to the socket.
    struct PartsPlan {
        uint64_t total = 0;
        bool plain = true;
        bool direct = false;
    };
    // -1 when the parts are to be sent as planned; else DeliverParts' answer.
    int PlanPartsLocked(std::span<const PushedPart> parts, PartsPlan& plan) const;
    size_t DirectPiecesLocked(std::span<const PushedPart> parts,
                              platform::iocp::SendPiece (&pieces)[kDirectPieces]) const;
    // After `taken` bytes of the planned direct send (0 when there was none):
    // the rest goes to the stage or the queue.
    int AfterDirectSendLocked(std::span<const PushedPart> parts, const PartsPlan& plan, long taken);
    uint64_t QueuedBytesLocked() const;
    bool KickLocked();
    bool StageUsableLocked() const;
    void FinishAnswerLocked();
    void BeginDrainLocked();
    int PushPartLocked(int32_t type, const uint8_t* bytes, uint32_t length, bool hasItem);

    http::RequestReader reader;
    std::unique_ptr<uint8_t[]> body;
    uint32_t bodyCapacity = 0;
    uint32_t bodyLength = 0;
    // A plain pointer (into boundaryText) so that it can be formatted as text.
    std::string boundaryText;
    const char* boundary = "";
    // "\r\n--<boundary>\r\n", written after every pushed part; without its
    // first two bytes it is the opening boundary before the first.
    std::string closingText;
    char peer[48] = {};  // the longest IPv6 text and its NUL fit
    bool failed = false;
    bool recvPending = false;

    static constexpr uint32_t kRingSize = kPartLimit + 16;
    // Made by the first answer; a waiting connection gives it back.
    std::unique_ptr<OutPart[]> ring;
    uint32_t ringHead = 0;
    uint32_t ringCount = 0;
    uint64_t ringRefBytes = 0;  // bytes of the queued parts that are not the stage
    uint64_t nextSequence = 1;
    bool sending = false;
    bool corked = false;
    std::unique_ptr<uint8_t[]> stage;
    uint32_t stageUsed = 0;
    bool stageQueued = false;

    CStaticFile sendFile;
    std::string sendFilePath;  // keeps its room between files
    bool sendFileSet = false;
    uint64_t sendFileSize = 0;
    uint64_t sendFilePosition = 0;
    // A file part is queued or on its way: the transport reads the file's
    // descriptor, which stays open until the part is done (or the client goes).
    bool filePartQueued = false;
    uint32_t filePartBytes = kFilePartBytes;  // the size of the file's next part
    bool fileSendRefused = false;  // the transport sends no files: they go through the stage

    bool closeAfterAnswer = false;
    bool draining = false;
    std::chrono::steady_clock::time_point headerSince;   // first byte of the header block being read
    std::chrono::steady_clock::time_point bodySince;     // last body bytes received
    std::chrono::steady_clock::time_point sendSince;     // last send completed, or the queue started
    std::chrono::steady_clock::time_point idleSince;     // accept, or the end of the last answer
    std::chrono::steady_clock::time_point drainSince;
};

}  // namespace wall
