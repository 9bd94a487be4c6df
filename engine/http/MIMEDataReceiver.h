// The reader of the endless "multipart/x-mixed-replace" answers of recording
// servers and cameras: opens the stream with a GET, splits it into parts
// (plain or chunked transfer coding, either boundary form, with or without
// Content-Length) and hands out frames with a FrameHeader or
// AudioFrameHeader in front. Parts are read straight into one growing frame
// array, so a running stream allocates nothing per frame; a receive time-out
// keeps the half-read part, and the next call goes on with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/bitstream/FrameBin.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/http/HttpClientSession.h"
#include "base/MediaRecords.h"

namespace engine {

using namespace media;

// Results of the part and frame readers besides a length.
constexpr int kPartFailed = -1;
constexpr int kPartTimedOut = -2;
constexpr int kPartClosingDelimiter = -3;

// Media code for a content type; -1 for a type that is handed out as it came
// (text), -2 for an unknown type. `inPart` adds the text types only parts know.
int MediaCodeForContentType(std::string_view contentType, bool inPart);
bool IsAudioMediaCode(int code);

class CMIMEDataReceiver {
public:
    static constexpr int kPartBufferSize = 65536;
    static constexpr int kRawBufferSize = 65536;
    static constexpr int kPlainReadSize = 2048;

    explicit CMIMEDataReceiver(CPtrFrameBinEx* frameBin = nullptr);
    virtual ~CMIMEDataReceiver();
    CMIMEDataReceiver(const CMIMEDataReceiver&) = delete;
    CMIMEDataReceiver& operator=(const CMIMEDataReceiver&) = delete;

    virtual const char* GetSessionCookie() const { return sessionCookie.c_str(); }
    // Closes the socket, deletes the session and forgets the answer (and a
    // Shutdown before it).
    virtual void Close();
    // Safe from another thread at any moment: closes the socket only, so a
    // blocked read returns, and an Open in progress (or the next one) fails,
    // its connect at the latest once it is made, until Close.
    virtual void Shutdown();
    // GET of uri with the given credentials; true when a usable 200 answer
    // came, or a 206 whose range is the whole body from byte 0. `status` gets the last HTTP status (0 before any answer),
    // `errorBody` (errorBodySize bytes, terminated) the body of a refusal.
    virtual bool Open(const char* host, int port, int scheme, const char* user, const char* password,
                      const char* uri, int connectTimeoutSeconds, int receiveTimeoutSeconds, int* status,
                      char* errorBody, int errorBodySize);
    // Lets an answer labelled "application/octet-stream" whose body opens
    // with a delimiter line ("--" and a boundary) be read as the multipart
    // stream it is: ffmpeg's HTTP server labels its MJPEG stream so unless
    // told otherwise. A body that opens otherwise stays plain bytes. Kept
    // across Open and Close.
    void AcceptUnlabelledMultipart(bool on) { acceptUnlabelled = on; }
    // Ends the stream where the answer's Content-Length says its body ends:
    // reads past it fail as at the end of the connection, rather than
    // waiting on a connection the server keeps open for another request
    // (a finite answer without a closing delimiter from a static server).
    // Off, an announced length is not enforced: some cameras announce one on
    // endless streams. Kept across Open and Close.
    void EndAtAnnouncedLength(bool on) { endAtLength = on; }
    // Reads a body from another source as if a 200 answer with these header
    // values had come (tests, fuzzing). False for an unusable content type.
    bool OpenSource(IBodySource* source, std::string_view contentTypeValue, std::string_view transferEncoding);

    // Next frame in the receiver's own array: its length, 0 for an empty part,
    // -1 failure or unknown type, -2 silence longer than timeoutMs (multipart
    // only; the half-read part is kept), -3 closing delimiter.
    virtual int ReadFrame(uint8_t** data, int* capacity, int timeoutMs);
    // The same copied into the caller's buffer; a frame that does not fit
    // gives -1. Multipart answers wait 1000 ms at most.
    virtual int ReadFrameInto(void* buffer, int capacity, int timeoutMs);
    // Next part into the frame array: its length (0 empty part) or a
    // negative result as above. PartType() names it.
    int ReadPart(int timeoutMs);
    // Reads parts into the frame bin until a read fails or the running flag
    // is cleared.
    void RunPartLoop();

    bool IsOpen() const { return source != nullptr; }
    bool IsMultipart() const { return multipart; }
    const std::string& Boundary() const { return boundary; }
    const std::string& PartType() const { return partType; }
    // Null before the first part: no bytes to point into.
    const uint8_t* PartData() const { return item ? item.get() + kHeadroom : nullptr; }
    uint32_t VideoSequence() const { return headerBuilder.VideoSequence(); }

private:
    // Room before the part bytes for the header put in front of them.
    static constexpr int kHeadroom = static_cast<int>(kFrameHeaderSize);
    static constexpr int kDirectReadSize = 32768;
    static constexpr int kFull = -4;
    // A part reader's phase step wants the loop to go on.
    static constexpr int kNextStep = -5;

    enum class Phase { Delimiter, Head, Body, Trailer, BodyUntilDelimiter, Closed, Broken };
    enum class ChunkPhase { Size, Data, DataEnd, Done };

    // When the running ReadPart call last saw data, and how long it may wait.
    struct PartClock {
        int64_t lastData;
        int timeoutMs;
    };

    bool TakeAnswer(std::string_view contentTypeValue, std::string_view transferEncoding);
    // Reads the first line of an unlabelled body to decide whether it is
    // multipart: 0 when decided (the bytes stay in the part buffer), else a
    // read's failure or time-out.
    int DecideBodyForm(int timeoutMs);
    void ResetStreamState();
    int ReadDecoded(uint8_t* destination, int size);
    int DecodeChunks(uint8_t* destination, int size, int& copied);
    int FillPartBuffer();
    template <class Read>
    int UntilData(PartClock& clock, Read&& read);
    // kNextStep when more bytes came into the part buffer, else the result.
    int WaitMore(PartClock& clock);
    // The stream broke the part format: this and every later read fails.
    int Broken();
    int ReadDelimiter(PartClock& clock);
    int ReadPartHead(PartClock& clock);
    int ReadAnnouncedBody(PartClock& clock);
    int ReadTrailer(PartClock& clock);
    int ReadBodyUntilDelimiter(PartClock& clock);
    bool EnsureItem(size_t bodyBytes);
    bool AppendToPart(const uint8_t* bytes, size_t count);
    int ReadPlain(int timeoutMs);

    // The session is made and deleted under sessionLock, which Shutdown
    // takes to reach it from another thread; the reading thread alone uses it.
    std::mutex sessionLock;
    std::unique_ptr<CSimpleHttpSession> session;
    std::atomic<bool> shutDown{false};
    IBodySource* source = nullptr;
    CPtrFrameBinEx* frameBin;
    bool running = false;

    std::string contentType;
    int64_t contentLength = -1;
    int64_t bodyLeft = -1;       // bytes of an enforced announced body still to come; -1 none
    std::string boundary;        // as announced, quotes removed
    std::string dashBoundary;    // "--" + boundary
    bool multipart = false;
    bool chunked = false;
    bool acceptUnlabelled = false;
    bool endAtLength = false;
    bool bodyUndecided = false;  // an unlabelled body whose first line is not read yet
    std::string sessionCookie;

    // Part framing.
    std::unique_ptr<uint8_t[]> partBuffer;
    int partBegin = 0;
    int partEnd = 0;
    Phase phase = Phase::Delimiter;
    std::string partType;
    int64_t partLength = -1;
    size_t partFilled = 0;
    size_t scanFrom = 0;

    // De-chunking.
    std::unique_ptr<uint8_t[]> rawBuffer;
    int rawBegin = 0;
    int rawEnd = 0;
    ChunkPhase chunkPhase = ChunkPhase::Size;
    int64_t chunkLeft = 0;

    // The frame array: kHeadroom bytes, then the part.
    std::unique_ptr<uint8_t[]> item;
    size_t itemCapacity = 0;     // bytes after the headroom
    FrameHeaderBuilder headerBuilder;
};

}  // namespace engine
