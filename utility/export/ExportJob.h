// The video export: a page asks for a stretch of recorded video from a
// recording server's export URL; a start thread opens the engine's HTTP
// multipart session, a receiving thread reads its frames and a writing
// thread (AVI exports) takes them from the export queue into the writer.
// Progress, success and failure reach the page as ConvertStatus notes.
// One export runs at a time: a new one while one runs is refused at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapters/base/BasADPObject.h"
#include "pipeline/player/FrameQueue.h"
#include "platform/thread/WorkerThread.h"
#include "utility/core/EventPath.h"
#include "utility/export/ExportFiles.h"

namespace korvane {

// The arguments of the ConvertVideo methods (UTF-8 texts).
struct ConvertRequest {
    std::string url;
    std::string user;
    std::string password;
    std::string folder;
    std::string fileName;
    int convertType = 0;       // 0 RAW file, other values AVI file
    int isOsd = 0;
    std::string osdText;
    std::string osdDateTime;   // the time-stamp style as decimal text
    int isBlank = 0;           // 0: gaps are not filled
    int convertFisheye = 0;
    std::string fisheyeSetting;
    std::string fisheyeXml;
    int useFisheyeCircle = 0;
    pipeline::FishEyeCircle circle;
    int enableWatermarking = 0;
};

struct ExportJobSettings {
    // The engine session of an export (media type 23 by default).
    std::function<std::unique_ptr<engine::CBasADPObject>()> makeSession;
    // The writer of each output file (the writer kinds' table by default).
    CExportFiles::WriterFactory writerFactory;
    int queueCapacity = 0x4000000;  // 64 MiB
    int queueRing = 0x600000;       // 6 MiB
    uint16_t connectTimeoutSeconds = 5;
    // 0: the HTTP receiver's own (5 s).
    uint16_t receiveTimeoutSeconds = 0;
    // A file past this size goes on in the next one. Within `rollHeadroom`
    // of it the change waits for a key frame, so that the new file starts
    // with one and the group of pictures under way ends in the old file.
    uint64_t fileSizeLimit = kExportFileSizeLimit;
    uint64_t rollHeadroom = 64 << 20;
};

class CExportJob {
public:
    explicit CExportJob(IEventPath& path, ExportJobSettings settings = {});
    // Stops a running export and waits for it, serving the window's messages.
    ~CExportJob();
    CExportJob(const CExportJob&) = delete;
    CExportJob& operator=(const CExportJob&) = delete;

    // The six methods; `daylight` is the control's daylight-saving switch.
    void ConvertVideo(ConvertRequest request, bool daylight);   // file "Channel%02d", no dewarping
    void ConvertVideo2(ConvertRequest request, bool daylight);  // no dewarping
    void ConvertVideo3(ConvertRequest request, bool daylight);  // dewarping by the setting text
    void ConvertVideo4(ConvertRequest request, bool daylight);  // ConvertVideo5 without a circle
    void ConvertVideo5(ConvertRequest request, bool daylight);  // dewarping by the XML and the circle
    void ConvertVideo6(ConvertRequest request, bool daylight);  // XML whenever given, integrity mark
    void StopConvert();

    // An export is starting or running (its final status not yet sent).
    bool Running() const;
    // Waits until no thread of any export runs, serving the window's messages.
    void Wait();

private:
    struct Run;
    enum class Variant { Setting, Xml, XmlMarked };

    void Start(ConvertRequest request, Variant variant, bool daylight);
    void StartProc(Run& run);
    void StreamProc(Run& run);
    void DecodingProc(Run& run);
    // The per-frame steps of a video frame on the thread that owns the file;
    // false when the export must end.
    bool WriteVideoFrame(Run& run, uint8_t* frame, int length, bool& needKey, uint64_t& lastFrameTime,
                         bool progress = true);
    // The time rules before those steps: a frame after the period is left
    // out, and one stamped far from the frames around it is held back until
    // the next video frame shows whether the stream goes on from it (a gap
    // in the recording) or from the frame before (a stray stamp). False when
    // the export must end.
    bool GateVideoFrame(Run& run, uint8_t* frame, int length, bool& needKey, uint64_t& lastFrameTime);
    // At the end of the stream: the frame held back, if any, is let through.
    bool ReleaseHeldFrame(Run& run, bool& needKey, uint64_t& lastFrameTime);
    bool PassVideoFrame(Run& run, uint8_t* frame, int length, bool& needKey, uint64_t& lastFrameTime,
                        bool stray);
    bool ChangeFile(Run& run, bool& needKey);
    // Traces a write the writer refused (its code, the file's size); the
    // trace's text, and the writer's code in `code`.
    std::string TraceRefusal(Run& run, CExportWriter& writer, int64_t frameTime, int& code) const;
    // Any frame but video. Audio gets the retry a picture gets: a write the
    // writer refuses twice ends the export (false).
    bool WriteOtherFrame(Run& run, int type, uint8_t* frame, int length, bool& needKey);
    void ReportProgress(Run& run, int64_t timeMs);
    void ReportStatus(Run& run, int value, const std::string& message);
    void ReportFinal(Run& run);
    void Trace(int level, int site, const std::string& text) const;
    static void OnFrameTime(void* user, int64_t utcSeconds, int milliseconds);
    void ReapFinished();

    IEventPath& path;
    ExportJobSettings settings;
    const uint32_t logId;

    mutable std::mutex runsLock;  // current and finished
    std::unique_ptr<Run> current;
    std::vector<std::unique_ptr<Run>> finished;  // their threads may still be sending their last status

    // Kept for the control's life: the ring is made once.
    pipeline::CPtrQueueEx queue;
    // The receive side's wait for a key frame after a break in the sequence
    // numbers; set at creation, not at the start of an export.
    std::atomic<bool> receiveNeedKey{true};
};

// The URL as trace lines may show it: any user and password taken out.
std::string UrlWithoutCredentials(const std::string& url);

}  // namespace korvane
