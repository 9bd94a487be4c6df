// The video export's threads, queue, per-frame rules and status events.
#include "utility/export/ExportJob.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/ByteOrder.h"
#include "base/LocalTime.h"
#include "base/MediaRecords.h"
#include "base/Text.h"
#include "base/Url.h"
#include "engine/XFactory.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/bitstream/ResolutionTable.h"
#include "engine/kinds/SourceKinds.h"
#include "utility/files/FileMethods.h"
#include "utility/http/HttpHelpers.h"
#include "utility/http/UtilityLog.h"

namespace korvane {

using namespace media;

namespace {

// From this step on, a jump between frame times gets a trace line. The value drives logging, while
// the constant below it decides what is held back from the file.
constexpr int64_t kIntervalTraceMs = 3000;
// A video frame this far from the one before is held back until the next
// one shows whether the stream goes on from it.
constexpr int64_t kFarFrameMs = 3000;
constexpr size_t kTextLimit = 1023;
constexpr uint32_t kPopWaitMs = 100;

// Shared by all jobs of the process: each constructor takes the next number, so the trace lines of
// jobs running side by side can be told apart.
std::atomic<uint32_t> nextLogId{1};

// Seconds are widened to 64 bits before the multiplication, since present-day seconds times 1000
// do not fit 32 bits. Microseconds are cut, not rounded: 10 s and 999999 us give 10999.
int64_t FrameTimeMs(const FrameHeader& head) {
    return int64_t{head.TS.seconds} * 1000 + head.TS.microseconds / 1000;
}

// An error counts as size 0, so a file that cannot be read looks empty to the size tests in
// WriteVideoFrame and does not cause a change of file.
uint64_t FileSize(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

// The device id, start and end texts of an export URL's query.
struct UrlTimes {
    char deviceId[32] = {};
    char start[32] = {};
    char end[32] = {};
};
UrlTimes ReadUrlTimes(const std::string& url) {
    UrlTimes times;
    std::sscanf(url.c_str(), "%*[^?]?deviceid=%31[^&]&starttime=%31[^&]&endtime=%31s", times.deviceId, times.start,
                times.end);
    return times;
}

// Stops at the first character that is no digit, so an end text with further parameters behind it
// still reads as its number; a text without digits gives 0.
int64_t Decimal64(const char* text) { return std::strtoll(text, nullptr, 10); }

std::string Limited(const std::string& text, size_t limit) { return text.substr(0, std::min(text.size(), limit)); }

}  // namespace

std::string UrlWithoutCredentials(const std::string& url) {
    base::UrlParts parts;
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    if (!base::SplitUrl(url, std::string_view(url).substr(0, scheme + 3), parts) || !parts.hasUserInfo) return url;
    const size_t at = static_cast<size_t>(parts.host.data() - url.data());
    return url.substr(0, scheme + 3) + url.substr(at);
}

// The state of one export, shared by its threads by reference. It therefore stays at one heap
// address while ownership moves from `current` to `finished`, and is destroyed only after its
// threads end. The atomics carry signals between threads; `files`, the format fields and the time
// gate belong to the one thread that writes: the receiving thread for RAW, the decoding thread for
// AVI.
struct CExportJob::Run {
    explicit Run(CExportJob& job)
        : files([&job](int level, int site, const std::string& text) { job.Trace(level, site, text); },
                job.settings.writerFactory) {}

    std::string host;
    int port = 80;
    std::string requestPath;
    std::string user;
    std::string password;
    int64_t startMs = 0;
    int64_t endMs = 0;
    int32_t duration = 0;
    int convertType = 0;
    bool daylight = false;
    ExportSettings fileSettings;

    // True from before the start thread is launched until it has either handed over to the other
    // threads or given up, so that a second export is refused while this one is still connecting.
    std::atomic<bool> starting{false};
    std::atomic<bool> stream{false};
    // Set for RAW exports as well, although they have no decoding thread, because the receiving
    // loop runs only while this is true.
    std::atomic<bool> decoding{false};
    // Raised from outside and never lowered within a run. The loops poll it, and it outranks every
    // other outcome in the final status.
    std::atomic<bool> stop{false};
    // The last result below 1 from the engine, or -1 once a write, a file change or a close has
    // failed. ReportFinal turns it into the final status, so a failure must be stored after the
    // engine's own end code to win over it.
    std::atomic<int> lastEngineResult{0};
    std::atomic<bool> noData{false};
    // The last progress value sent. It starts below 0 so that a first progress of 0 is still
    // reported.
    std::atomic<int> lastStatus{-1};

    // Used by the start thread until the receiving thread runs. From then on the receiving thread
    // alone calls it, and closes and releases it when its loop ends.
    std::unique_ptr<engine::CBasADPObject> session;
    CExportFiles files;

    // The first key frame of the current output file.
    bool captured = false;
    // Type, resolution and frame rate of the key frame that began the current file. A later video
    // frame that differs in one of the three makes WriteVideoFrame start another file.
    int mediaType = 0;
    int resolution = 0;
    int fps = 0;
    int width = 0;
    int height = 0;
    FrameHeader firstHeader{};

    // The zone the frames are restamped with, as it stood at the last
    // frame's second.
    int64_t zoneSecond = 0;
    bool zoneRead = false;
    uint8_t zoneIndex = engine::kNoZoneIndex;
    int8_t daylightMinutes = 0;

    // The time gate of the thread that owns the file: the time of the last
    // video frame let through (the period's start before the first), and
    // the frame held back.
    int64_t gateLastMs = 0;
    // `held` and `heldMs` mean something only while this is true; the buffer is not emptied when
    // its frame is let go.
    bool holding = false;
    std::vector<uint8_t> held;
    int64_t heldMs = 0;

    CExportJob* job = nullptr;
    platform::CWorkerThread startThread;
    platform::CWorkerThread streamThread;
    platform::CWorkerThread decodeThread;

    // Tells whether a new export must be refused. It can already be false while a thread is still
    // sending the final status, which is why ThreadsRunning is a separate test.
    bool Active() const { return starting || stream || decoding; }
    // Tells whether the Run may be destroyed: a thread that has lowered its flags can still be
    // using the fields.
    bool ThreadsRunning() const {
        return startThread.IsRunning() || streamThread.IsRunning() || decodeThread.IsRunning();
    }
    std::string Flags() const {
        return "m_bStream=" + std::to_string(stream ? 1 : 0) + ", m_bStopConvert=" + std::to_string(stop ? 1 : 0) +
               ", m_bDecoding=" + std::to_string(decoding ? 1 : 0);
    }
    // The PC's zone as it stood at the frame's own time: summer footage
    // keeps its daylight hour whenever it is exported.
    void Restamp(uint8_t* frame) {
        // The zone is looked up again only when the second changes, so 25 frames of one second
        // cost one lookup. The frame is changed in place and must hold its whole video header,
        // which both threads check before a video frame gets this far.
        const auto seconds = static_cast<int32_t>(base::ReadLe32(frame + 28));
        if (!zoneRead || seconds != zoneSecond) {
            zoneRead = true;
            const base::ZoneState zone = base::LocalZoneAt(seconds);
            zoneIndex = engine::ZoneIndexFromOffset(zone.standardOffsetMinutes);
            // The control's daylight switch is applied here, per export,
            // rather than to the process's time-zone state.
            daylightMinutes = static_cast<int8_t>(daylight && zone.daylight ? zone.daylightBiasMinutes : 0);
            zoneSecond = seconds;
        }
        frame[16] = zoneIndex;
        frame[42] = static_cast<uint8_t>(daylightMinutes);
    }
};

// The queue is sized from the member `settings`, not from the moved-from parameter, so `settings`
// must be declared before `queue` in the class.
CExportJob::CExportJob(IEventPath& path, ExportJobSettings given)
    : path(path),
      settings(std::move(given)),
      logId(nextLogId++),
      queue(settings.queueCapacity, settings.queueRing) {
    // A factory given in the settings takes precedence; this one serves jobs that were given none.
    if (!settings.makeSession)
        settings.makeSession = [] {
            return std::unique_ptr<engine::CBasADPObject>(
                engine::CreateAdapter(2, engine::kinds::kMediaServerStream, 0));
        };
}

// The threads refer to this object and to their Run, so both must outlast them: the stop is raised
// first, then all threads are waited for. The lock is released in between because Wait takes it
// itself.
CExportJob::~CExportJob() {
    {
        std::lock_guard guard(runsLock);
        if (current) current->stop = true;
    }
    Wait();
}

bool CExportJob::Running() const {
    std::lock_guard guard(runsLock);
    return current && current->Active();
}

// The runs are listed under the lock but waited for without it, so StopConvert and Running stay
// usable meanwhile. Within a run the start thread comes first: it launches the other two, so once
// it has ended no further thread of that run can appear.
void CExportJob::Wait() {
    std::vector<Run*> runs;
    {
        std::lock_guard guard(runsLock);
        for (auto& run : finished) runs.push_back(run.get());
        if (current) runs.push_back(current.get());
    }
    for (Run* run : runs) {
        run->startThread.Wait();
        run->streamThread.Wait();
        run->decodeThread.Wait();
    }
    std::lock_guard guard(runsLock);
    ReapFinished();
}

// The caller holds `runsLock`. Only runs already moved to `finished` are dropped; an ended run
// that is still `current` stays until the next export takes its place.
void CExportJob::ReapFinished() {
    std::erase_if(finished, [](const std::unique_ptr<Run>& run) { return !run->ThreadsRunning(); });
}

void CExportJob::Trace(int level, int site, const std::string& text) const { UtilityLog(logId, level, site, 0, text); }

// Returns at once. The threads see the flag at their next turn, end the file as stopped and report
// -3.
void CExportJob::StopConvert() {
    std::lock_guard guard(runsLock);
    if (current) current->stop = true;
}

// Names the file after the device number of the URL: "deviceid=7" gives "Channel07", 123 gives
// "Channel123", and an absent or non-numeric id gives "Channel00". A file name in the request is
// overwritten.
void CExportJob::ConvertVideo(ConvertRequest request, bool daylight) {
    char name[32];
    std::snprintf(name, sizeof name, "Channel%02d", std::atoi(ReadUrlTimes(request.url).deviceId));
    request.fileName = name;
    ConvertVideo2(std::move(request), daylight);
}

// Clears both fisheye fields, whatever the request holds, and then shares the setting-text path of
// ConvertVideo3.
void CExportJob::ConvertVideo2(ConvertRequest request, bool daylight) {
    request.convertFisheye = 0;
    request.fisheyeSetting.clear();
    Start(std::move(request), Variant::Setting, daylight);
}

void CExportJob::ConvertVideo3(ConvertRequest request, bool daylight) {
    // A RAW export with fisheye asked for is turned away here, before Start, and no status event
    // is sent for it.
    if (request.convertType == 0 && request.convertFisheye == 1) return;
    Start(std::move(request), Variant::Setting, daylight);
}

// The same export as ConvertVideo5 with the user circle switched off.
void CExportJob::ConvertVideo4(ConvertRequest request, bool daylight) {
    request.useFisheyeCircle = 0;
    request.circle = {};
    ConvertVideo5(std::move(request), daylight);
}

void CExportJob::ConvertVideo5(ConvertRequest request, bool daylight) {
    if (request.convertType == 0 && request.convertFisheye == 1) return;
    Start(std::move(request), Variant::Xml, daylight);
}

// Fisheye follows from the XML alone: a request with XML is dewarped, one without is not, whatever
// `convertFisheye` said. This is also the one entry whose variant lets `enableWatermarking` take
// effect.
void CExportJob::ConvertVideo6(ConvertRequest request, bool daylight) {
    request.convertFisheye = request.fisheyeXml.empty() ? 0 : 1;
    request.useFisheyeCircle = 0;
    Start(std::move(request), Variant::XmlMarked, daylight);
}

// Checks, builds and publishes the run under one hold of the lock, so two callers cannot both find
// the job idle. The new run becomes `current` only after its URL and period have been accepted; an
// early return discards it and leaves the previous one in place.
void CExportJob::Start(ConvertRequest request, Variant variant, bool daylight) {
    std::unique_lock guard(runsLock);
    ReapFinished();
    if (current && current->Active()) {
        // The running export reports through this same thread: waiting for
        // it here would never end. The new one is refused instead.
        Run& running = *current;
        // Released before the status goes out, so that nothing done by the event path runs with
        // `runsLock` held.
        guard.unlock();
        // The refusal goes out in the name of the running export: -3 when that one is already
        // stopping, else -1. Negative values do not touch `lastStatus`, so its progress reports go
        // on undisturbed.
        ReportStatus(running, running.stop ? -3 : -1, "");
        return;
    }

    auto run = std::make_unique<Run>(*this);
    run->job = this;
    run->daylight = daylight;
    run->convertType = request.convertType;

    ExportSettings& files = run->fileSettings;
    files.convertType = request.convertType;
    files.osd = request.isOsd != 0;
    files.osdText = request.osdText;
    files.timeStampStyle = std::atoi(request.osdDateTime.c_str());
    // The sense is reversed: `isBlank` 0 turns the gap filter on, and gaps are then not filled
    // with blank pictures.
    files.gapFilter = request.isBlank == 0;
    files.baseName = PercentEscape(request.fileName, 2);
    files.watermark = variant == Variant::XmlMarked && request.enableWatermarking != 0;
    files.dewarp = request.convertFisheye != 0;
    if (files.dewarp) {
        // A run carries the setting text or the XML, never both. Each is cut to the length its
        // reader accepts.
        if (variant == Variant::Setting) files.fisheyeSetting = Limited(request.fisheyeSetting, 255);
        else files.fisheyeXml = Limited(request.fisheyeXml, kTextLimit);
    }
    if (variant == Variant::Xml) {
        files.useCircle = request.useFisheyeCircle != 0;
        files.circle = request.circle;
    }

    char drive = 'c';
    // A failure here is traced but does not end the export; opening the first output file decides
    // whether it can go on.
    if (!CreateFolderTree(request.folder, drive)) {
        Trace(5, 10, "CreateFolderFailed folder=" + request.folder);
    }
    files.folder = LocalPath(request.folder, drive);

    run->user = Limited(request.user, kTextLimit);
    run->password = Limited(request.password, kTextLimit);
    HttpUrl url;
    const HttpUrlLimits limits{.host = 31, .user = 1023, .password = 1023, .path = 1023};
    if (!SplitHttpUrl(request.url, url, limits)) return;
    run->host = url.host;
    run->port = url.port;
    run->requestPath = url.path;

    const UrlTimes times = ReadUrlTimes(request.url);
    run->startMs = Decimal64(times.start);
    run->endMs = Decimal64(times.end);
    // The last second counts in full: start 10000 and end 19000 give 10000, and an end equal to
    // the start gives 1000. The value is the divisor of the progress percentage, so a period that
    // yields 0 or less is not started.
    run->duration = static_cast<int32_t>(run->endMs - run->startMs + 1000);
    run->gateLastMs = run->startMs;
    files.startTimeMs = run->startMs;

    Trace(0, 11, std::string(100, '='));
    Trace(5, 12, "uri=" + UrlWithoutCredentials(request.url) + ", folder=" + request.folder +
                     ", file=" + request.fileName);
    if (run->duration <= 0) return;

    // The old run is inactive, but its last thread may still be inside its final status event,
    // perhaps the very one that led to this call. It is parked instead of destroyed, and
    // ReapFinished removes it later.
    if (current) finished.push_back(std::move(current));
    current = std::move(run);
    Run& started = *current;
    // Set before the thread exists, so that the job already counts as active when the lock is
    // released.
    started.starting = true;
    if (!started.startThread.Start([this, &started] { StartProc(started); })) {
        started.starting = false;
        guard.unlock();
        ReportStatus(started, -1, "");
    }
}

// Connects and starts the stream, then hands the run over: on success it ends without a status and
// the other threads report. Any failure falls through to the clean-up below, which closes what is
// left of the session and sends the one final status.
void CExportJob::StartProc(Run& run) {
    run.starting = true;
    run.lastStatus = -1;
    run.files.Begin(run.fileSettings, &run, &CExportJob::OnFrameTime);

    MediaConfig config{};
    config.mediaType = engine::kinds::kMediaServerStream;
    base::CopyToField(config.host, run.host);
    base::CopyToField(config.path, run.requestPath);
    base::CopyToField(config.user, run.user);
    base::CopyToField(config.password, run.password);
    config.httpPort = run.port;
    config.connectTimeout = settings.connectTimeoutSeconds;
    config.receiveTimeout = settings.receiveTimeoutSeconds;

    run.session = settings.makeSession();
    bool opened = false;
    if (run.session) {
        run.session->XSetMediaConfig4(&config);
        opened = run.session->XConnect() && run.session->XStartStreaming();
    }
    if (opened) {
        // Both flags before either thread starts: the receiving thread runs
        // only while both are set.
        run.stream = true;
        run.decoding = true;
        // A RAW export needs this thread alone, which then writes the file itself. Other types
        // need the decoding thread too, and the run counts as started only when both are up.
        if (run.streamThread.Start([this, &run] { StreamProc(run); })) {
            if (run.convertType == 0 || run.decodeThread.Start([this, &run] { DecodingProc(run); })) {
                run.starting = false;
                return;
            }
            // Lowering the flags ends the receiving loop. The thread must be waited for before the
            // clean-up below reads `session`, which it releases on its way out; the report is then
            // -2 without a message.
            run.stream = false;
            run.decoding = false;
            run.streamThread.Wait();
        }
    }

    run.decoding = false;
    run.stream = false;
    int status = 0;
    std::string message;
    if (run.session) {
        // Status and text are read, and the text copied, before the session is closed and
        // released, since the pointer may not outlive it.
        status = run.session->XGetStatusCode();
        const char* text = run.session->XGetErrMsg();
        if (text) message = text;
        run.session->XStopStreaming();
        run.session->XDisconnect();
        run.session.reset();
    }
    // Lowered before the report, so that whoever receives the failure can start a new export at
    // once.
    run.starting = false;
    // Status 400 gives -1. All else gives -2, including a session that could not be made, for
    // which the status stays 0. A stop replaces either.
    int code = status == 400 ? -1 : -2;
    if (run.stop) code = -3;
    ReportStatus(run, code, message);
}

// Receives frames until the engine ends, the run is stopped or a flag falls. For RAW it also owns
// the output file, passes frames through the time gate and sends the final status; for AVI it
// checks frames and queues them for DecodingProc, which does the rest.
void CExportJob::StreamProc(Run& run) {
    uint64_t lastFrameTime = static_cast<uint64_t>(run.startMs);
    bool needKey = true;
    bool anyFrame = false;
    bool firstTraced = false;
    uint32_t previousSequence = 0;
    bool failed = false;
    const bool raw = run.convertType == 0;
    const int64_t endSeconds = run.endMs / 1000;
    // Frame seconds are unsigned 32-bit, so an end outside that range switches the test off
    // instead of dropping everything. Whole seconds are compared: with an end of 5500 ms, second 5
    // is kept and second 6 dropped.
    const bool endFits = endSeconds >= 0 && endSeconds <= INT64_C(0xFFFFFFFF);

    // When the file cannot be opened the loop is skipped, but the code after it still runs: it
    // closes the session and reports the failure.
    if (raw && !run.files.HandleConvertFile(true, run.stop, run.Flags())) {
        run.captured = false;
        run.lastEngineResult = -1;
        run.stream = false;
        failed = true;
    } else {
        run.captured = false;
    }

    while (run.stream && run.decoding && !run.stop) {
        int type = 0;
        FrameHeader* head = nullptr;
        int capacity = 0;
        const int n = run.session->XGetNextFrame2(&type, &head, &capacity);
        if (n >= 1) {
            anyFrame = true;
            uint8_t* frame = reinterpret_cast<uint8_t*>(head);
            if (!frame || !HasFrameStartCode(frame, static_cast<size_t>(n))) {
                Trace(5, 20, "fnCheckB2Header==false iBufferLength=" + std::to_string(n) + ", iType=" +
                                 std::to_string(type) + ", ulBufferSize=" + std::to_string(capacity) + ", " +
                                 run.Flags());
                run.stream = false;
                continue;
            }
            const bool video = IsVideoFrameType(frame[4]);
            // Fields are read only from frames that hold their whole header.
            if (static_cast<size_t>(n) < (video ? kFrameHeaderSize : kAudioFrameHeaderSize)) {
                Trace(5, 21, "ShortFrame iBufferLength=" + std::to_string(n) + ", iType=" + std::to_string(type));
                continue;
            }
            const uint32_t utc = base::ReadLe32(frame + 12);
            if (!firstTraced) {
                firstTraced = true;
                int32_t seconds = 0;
                if (video) seconds = static_cast<int32_t>(base::ReadLe32(frame + 28));
                Trace(5, 22, "XGetNextFrame2 Time=" + std::to_string(seconds) + " iBufferLength=" + std::to_string(n) +
                                 ", b2f->Head.Type=" + std::to_string(frame[4]) + ", " + run.Flags());
            }
            if (endFits && static_cast<int64_t>(utc) > endSeconds) {
                Trace(5, 23, "b2f->Data.TS.tv_sec > _atoi64(m_szEndTime)/1000 | b2f->Data.Time=" +
                                 std::to_string(utc) + ", _atoi64(m_szEndTime)=" + std::to_string(run.endMs));
                continue;
            }
            if (raw) {
                CExportWriter* writer = run.files.Writer();
                if (!writer) break;
                if (video) {
                    if (!GateVideoFrame(run, frame, n, needKey, lastFrameTime)) {
                        failed = true;
                        run.stream = false;
                        continue;
                    }
                } else if (!WriteOtherFrame(run, frame[4], frame, n, needKey)) {
                    failed = true;
                    run.stream = false;
                }
                continue;
            }
            if (video) {
                FrameHeader header;
                std::memcpy(&header, frame, sizeof header);
                // A number that does not follow the last one means lost frames: after 7, a 9 makes
                // the thread drop video until a key frame, as the frames between refer to pictures
                // that never came. Dropped frames still update the number. 0 stands for "none
                // yet", so the frame after a 0 is not tested.
                if (previousSequence != 0 && header.sequence != previousSequence + 1) receiveNeedKey = true;
                previousSequence = header.sequence;
                if (receiveNeedKey) {
                    if (!engine::IsKeyFrame(frame, static_cast<size_t>(n))) continue;
                    receiveNeedKey = false;
                }
                const int64_t t = FrameTimeMs(header);
                if (t - static_cast<int64_t>(lastFrameTime) >= kIntervalTraceMs) {
                    Trace(5, 24, "**GetStreamProc FrameInterval over 3 sec. CurrentTime=" + std::to_string(t) +
                                     ", nLastFrameTime=" + std::to_string(lastFrameTime));
                    lastFrameTime = static_cast<uint64_t>(t);
                }
            }
            if (n >= settings.queueRing) {
                // It can never fit: waiting for room would never end.
                Trace(5, 25, "FrameOverQueue iBufferLength=" + std::to_string(n) + ", iType=" +
                                 std::to_string(frame[4]));
                continue;
            }
            // A full queue slows reception to the pace of the decoding thread. The wait must also
            // end on a stop or when decoding ends, as nobody would make room any more; the frame
            // is then given up.
            while (!queue.Push(n, frame[4], frame) && !run.stop && run.decoding)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        run.lastEngineResult = n;
        // Both codes end reception. -3 is the regular end and later becomes 100, unless no frame
        // came before it, which is reported as no data. Other results below 1, such as 0, are
        // traced and the engine is asked again.
        if (n == -1 || n == -3) {
            if (n == -3 && !anyFrame) {
                run.noData = true;
                Trace(5, 26, "NoData iBufferLength=" + std::to_string(n) + ", iType=" + std::to_string(type) +
                                 ", ulBufferSize=" + std::to_string(capacity) + ", " + run.Flags());
            } else {
                Trace(5, 27, "Interrupt or ExportFinish iBufferLength=" + std::to_string(n) + ", iType=" +
                                 std::to_string(type) + ", ulBufferSize=" + std::to_string(capacity) + ", " +
                                 run.Flags());
            }
            run.stream = false;
        }
        Trace(5, 28, "iBufferLength <= 0 and continue");
    }

    Trace(5, 29, "GetStreamProcEnding nLastFrameTime=" + std::to_string(lastFrameTime));
    run.session->XStopStreaming();
    run.session->XDisconnect();
    run.session.reset();
    if (!raw) {
        // The decoding thread still empties the queue, closes the file and reports, so `decoding`
        // stays as it is here.
        run.stream = false;
        return;
    }
    // The held frame must go in before the file is closed, as no next frame will come to judge it.
    // After a failure or a stop it is left out.
    if (!failed && !run.stop && run.files.Writer()) ReleaseHeldFrame(run, needKey, lastFrameTime);
    // A file that could not be finished or named, or sound no file could
    // take, is a failed write.
    const bool closed = run.files.HandleConvertFile(false, run.stop, run.Flags());
    run.captured = false;
    if (!closed || run.files.RenameFailed() || run.files.SoundLost()) run.lastEngineResult = -1;
    queue.Clear();
    // Both flags fall before the final status, so that its receiver can start the next export from
    // within the event.
    run.stream = false;
    run.decoding = false;
    ReportFinal(run);
}

// Owns the output files of an AVI export: takes frames from the queue, sends video through the
// time gate and other frames straight to the writer, and after the last one closes the file and
// sends the final status. It ends by itself once reception is over and the queue is empty.
void CExportJob::DecodingProc(Run& run) {
    uint64_t lastFrameTime = static_cast<uint64_t>(run.startMs);
    bool needKey = true;
    std::vector<uint8_t> buffer;
    int type = 0, length = 0;

    if (!run.files.HandleConvertFile(true, run.stop, run.Flags())) {
        run.lastEngineResult = -1;
        run.stream = false;
    } else {
        while (run.decoding && !run.stop) {
            // A frame pushed just before the receiving side ended is taken
            // before the end is believed.
            if (!queue.Pop(type, length, buffer, kPopWaitMs) && (run.stream || !queue.Pop(type, length, buffer, 0))) {
                // Reached with nothing to take. While reception goes on this is just a pause; once
                // it has ended, no frame can follow and the file can be completed.
                if (!run.stream) {
                    // Every frame received has been taken: the one held back goes too.
                    if (!ReleaseHeldFrame(run, needKey, lastFrameTime)) run.stream = false;
                    run.decoding = false;
                    Trace(5, 30, "DecodingStop iBufferLength=" + std::to_string(length) + ", nRawDataType=" +
                                     std::to_string(type) + ", ulBufferSize=" + std::to_string(buffer.size()) + ", " +
                                     run.Flags());
                    break;
                }
                continue;
            }
            uint8_t* frame = buffer.data();
            if (!IsVideoFrameType(type)) {
                if (!WriteOtherFrame(run, type, frame, length, needKey)) {
                    run.decoding = false;
                    run.stream = false;
                    break;
                }
                continue;
            }
            if (static_cast<size_t>(length) < kFrameHeaderSize) continue;
            FrameHeader header;
            std::memcpy(&header, frame, sizeof header);
            const int64_t t = FrameTimeMs(header);
            if (t - static_cast<int64_t>(lastFrameTime) >= kIntervalTraceMs)
                Trace(5, 31, "**Decoding FrameInterval over 3 sec. CurrentTime=" + std::to_string(t) +
                                 ", nLastFrameTime=" + std::to_string(lastFrameTime));
            if (!GateVideoFrame(run, frame, length, needKey, lastFrameTime)) {
                run.decoding = false;
                run.stream = false;
                break;
            }
        }
    }
    // A file that could not be finished or named, or sound no file could
    // take, is a failed write.
    const bool closed = run.files.HandleConvertFile(false, run.stop, run.Flags());
    run.captured = false;
    if (!closed || run.files.RenameFailed() || run.files.SoundLost()) run.lastEngineResult = -1;
    Trace(5, 32, "DecodingEnding nLastFrameTime=" + std::to_string(lastFrameTime));
    // Must come before the waiting below: a receiving thread stuck at a full queue leaves its loop
    // on this flag.
    run.decoding = false;
    // The receiving thread ends within one frame wait of the engine.
    while (run.stream) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run.streamThread.Wait();
    // The queue belongs to the job and serves the next export too. It is emptied after the
    // receiving thread has ended, so no late frame of this run can turn up in the next one.
    queue.Clear();
    ReportFinal(run);
}

// Closes the current file and opens the next. The new file has no format yet and must begin with a
// key frame, so `captured` and `needKey` are reset even when opening fails. False means the export
// must end.
bool CExportJob::ChangeFile(Run& run, bool& needKey) {
    const bool opened = run.files.HandleConvertFile(true, run.stop, run.Flags());
    run.captured = false;
    run.files.ClearFileStartText();
    needKey = true;
    if (!opened) {
        run.lastEngineResult = -1;
        return false;
    }
    return true;
}

// Call it straight after the refused write, as it reads the writer's last error code. The text it
// returns describes that first refusal and is used again if the second attempt fails too.
std::string CExportJob::TraceRefusal(Run& run, CExportWriter& writer, int64_t frameTime, int& code) const {
    code = writer.GetLastErrorCode();
    const std::string where = "nLastFrameTime=" + std::to_string(frameTime) + ", GetFileSize=" +
                              std::to_string(FileSize(run.files.TemporaryPath())) +
                              ", nGetErrorCode=" + std::to_string(code);
    Trace(4, 42, "QAVIGetLastErrorCode " + where);
    if (code == AVI_ERROR_CODE_FILESIZE_OVER_LIMIT) Trace(4, 43, "AVI_ERROR_CODE_FILESIZE_OVER_LIMIT " + where);
    return where;
}

// Writes sound and other non-video frames, which skip the time gate. False means the export must
// end. `needKey` is passed in because sound can fill up a file too: the video of the next file
// must then wait for a key frame.
bool CExportJob::WriteOtherFrame(Run& run, int type, uint8_t* frame, int length, bool& needKey) {
    CExportWriter* writer = run.files.Writer();
    if (!writer) return true;
    // Frames of other kinds (events) are no part of the file.
    if (!IsAudioFrameType(type) || static_cast<size_t>(length) < kAudioFrameHeaderSize) {
        // The result is ignored on purpose: a refused event frame, or sound too short for its
        // header, must not end the export.
        writer->WriteData(type, frame, length);
        return true;
    }
    if (writer->WriteData(type, frame, length)) return true;
    const int64_t t = int64_t{base::ReadLe32(frame + 12)} * 1000 +
                      static_cast<int32_t>(base::ReadLe32(frame + 16)) / 1000;
    int code = 0;
    const std::string where = TraceRefusal(run, *writer, t, code);
    if (code == AVI_ERROR_CODE_FILESIZE_OVER_LIMIT) {
        // The refused sound goes to the next file's writer. After any other error the same writer
        // is simply tried once more.
        if (!ChangeFile(run, needKey)) return false;
        writer = run.files.Writer();
        if (!writer) {
            run.lastEngineResult = -1;
            return false;
        }
    }
    // Sound the writer took is in the file or still with it (after a change
    // of file, with the next file's writer, which places it at its own
    // time); a write it refuses twice would lose sound, and the export
    // fails rather than pass a file with its sound shifted.
    if (!writer->WriteData(type, frame, length)) {
        Trace(5, 44, "Retry QAVIWriteData Failed " + where);
        run.lastEngineResult = -1;
        return false;
    }
    return true;
}

namespace {

// Writes the seconds to both places where they are read: offset 12 for the receiving side's end
// test, offset 28 for the writers. Seconds are rounded down so that microseconds never turn
// negative: 1500 gives 1 s and 500000 us, -1 gives -1 s and 999000 us.
void StampTimeMs(uint8_t* frame, int64_t ms) {
    const int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const auto microseconds = static_cast<int32_t>((ms - seconds * 1000) * 1000);
    base::WriteLe32(frame + 12, static_cast<uint32_t>(seconds));
    base::WriteLe32(frame + 28, static_cast<uint32_t>(seconds));
    base::WriteLe32(frame + 32, static_cast<uint32_t>(microseconds));
}

int64_t Distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Decides on a held frame with the help of the one after it. Say the last time is 10000 and a
// frame at 50000 is held. If 10040 follows, it is nearer to 10000 (40 against 39960), so the held
// frame is stray. If 50040 follows, the jump is real and the held frame keeps its time. Either way
// it is passed on before the new frame, so the order of arrival is kept. False means the export
// must end.
bool CExportJob::GateVideoFrame(Run& run, uint8_t* frame, int length, bool& needKey, uint64_t& lastFrameTime) {
    FrameHeader header;
    std::memcpy(&header, frame, sizeof header);
    const int64_t t = FrameTimeMs(header);
    if (run.holding) {
        run.holding = false;
        if (Distance(t, run.gateLastMs) < Distance(t, run.heldMs)) {
            // The stream goes on from the frame before: the held frame's
            // stamp is stray. It still goes to the writer, for the frames
            // after it that refer to it, but just before the frame before it:
            // it neither ends nor pads the file, and the AVI writer stores no
            // picture of its own for it.
            Trace(5, 45, "StrayFrameTime Time=" + std::to_string(run.heldMs) +
                             ", nLastFrameTime=" + std::to_string(run.gateLastMs) + ", NextTime=" + std::to_string(t));
            // One millisecond before the last accepted time, 9999 for 10000, so the file's time
            // does not move forward. `gateLastMs` itself stays as it is.
            StampTimeMs(run.held.data(), run.gateLastMs - 1);
            if (!PassVideoFrame(run, run.held.data(), static_cast<int>(run.held.size()), needKey, lastFrameTime, true))
                return false;
        } else if (!PassVideoFrame(run, run.held.data(), static_cast<int>(run.held.size()), needKey, lastFrameTime,
                                   false)) {
            return false;
        }
    }
    // Measured after the held frame was dealt with, so an accepted jump has already moved
    // `gateLastMs` and the frame behind it passes. Before the first accepted frame the distance is
    // taken from the period's start, so a first frame 3 seconds or more away from it is held too.
    if (Distance(t, run.gateLastMs) >= kFarFrameMs) {
        // A copy, since the caller's buffer is used again for the next frame.
        run.held.assign(frame, frame + length);
        run.heldMs = t;
        run.holding = true;
        return true;
    }
    return PassVideoFrame(run, frame, length, needKey, lastFrameTime, false);
}

// For the end of the stream: with no next frame to compare, the held one is passed on with its own
// time. PassVideoFrame still drops it if it lies past the period.
bool CExportJob::ReleaseHeldFrame(Run& run, bool& needKey, uint64_t& lastFrameTime) {
    if (!run.holding) return true;
    run.holding = false;
    return PassVideoFrame(run, run.held.data(), static_cast<int>(run.held.size()), needKey, lastFrameTime, false);
}

// Applies the period's end and moves the gate. True also covers a frame that was dropped, so it
// means "go on", not "written". A stray frame has a made-up time and therefore skips the end test,
// the gate update and the progress report.
bool CExportJob::PassVideoFrame(Run& run, uint8_t* frame, int length, bool& needKey, uint64_t& lastFrameTime,
                                bool stray) {
    FrameHeader header;
    std::memcpy(&header, frame, sizeof header);
    // The writers go by this time: past the period it neither ends nor pads
    // the file (the receiving side's test reads the other seconds field).
    const int64_t endSeconds = run.endMs / 1000;
    if (!stray && endSeconds >= 0 && endSeconds <= INT64_C(0xFFFFFFFF) && int64_t{header.TS.seconds} > endSeconds) {
        Trace(5, 46, "b2f->Data.TS.tv_sec > _atoi64(m_szEndTime)/1000 | b2f->Data.TS.tv_sec=" +
                         std::to_string(header.TS.seconds) + ", _atoi64(m_szEndTime)=" + std::to_string(run.endMs));
        return true;
    }
    if (!stray) run.gateLastMs = FrameTimeMs(header);
    return WriteVideoFrame(run, frame, length, needKey, lastFrameTime, !stray);
}

// Takes a frame through the per-file rules in a fixed order: wait for a key frame, note the file's
// format, change file on a new format or size, restamp, write with one retry. Dropped frames
// return true; false means the export must end.
bool CExportJob::WriteVideoFrame(Run& run, uint8_t* frame, int length, bool& needKey, uint64_t& lastFrameTime,
                                 bool progress) {
    const size_t size = static_cast<size_t>(length);
    const bool key = engine::IsKeyFrame(frame, size);
    // Frames ahead of a file's first key frame refer to pictures the file does not hold.
    if (needKey && !key) return true;
    FrameHeader header;
    std::memcpy(&header, frame, sizeof header);
    const int64_t t = FrameTimeMs(header);

    // Notes the format of the frame that opens a file. If no picture size can be read from it,
    // `captured` stays false and the frame is dropped; `needKey` is still set then, so the next
    // key frame gets its turn.
    const auto capture = [&]() -> bool {
        int width = 0, height = 0;
        if (engine::ProbeFrameSize(frame, size, header.Type, &width, &height) != 1) {
            Trace(5, 40, "CantGetResolution iBufferLength=" + std::to_string(length) + ", b2f->Head.Type=" +
                             std::to_string(header.Type) + ", " + run.Flags());
            return false;
        }
        run.mediaType = header.Type;
        run.resolution = header.Resolution;
        run.fps = header.FpsNum;
        run.firstHeader = header;
        run.width = width;
        run.height = height;
        run.captured = true;
        return true;
    };
    if (!run.captured && !capture()) return true;
    needKey = false;
    lastFrameTime = static_cast<uint64_t>(t);

    const uint64_t fileSize = FileSize(run.files.TemporaryPath());
    // The headroom is capped at the limit so that the unsigned subtraction below cannot wrap. With
    // a limit of 1000 and a headroom of 100, a key frame changes the file above 900 and any frame
    // above 1000; with a headroom of 2000, a key frame does so above 0.
    const uint64_t limit = settings.fileSizeLimit;
    // Near the limit the change waits for a key frame: the frames before it
    // belong to the group of pictures in this file. Parameter sets in a
    // frame of their own, in the middle of a group, start none.
    const bool nearlyFull = key && fileSize > limit - std::min(limit, settings.rollHeadroom) &&
                            engine::HoldsPicture(frame, size);
    // One file holds one type, resolution and frame rate. A format change or a passed limit acts
    // on any frame; if that frame is no key frame it is dropped after the change, and the new file
    // waits for one.
    if (header.Type != run.mediaType || header.Resolution != run.resolution || header.FpsNum != run.fps ||
        fileSize > limit || nearlyFull) {
        Trace(3, 41, "ChangeFile Time=" + std::to_string(header.TS.seconds) + ", m_MediaType=" +
                         std::to_string(run.mediaType) + ", b2f->Head.Type=" + std::to_string(header.Type) +
                         ", m_Resolution=" + std::to_string(run.resolution) + ", b2f->Data.Resolution=" +
                         std::to_string(header.Resolution) + ", m_Fps=" + std::to_string(run.fps) +
                         ", b2f->Data.FpsNum=" + std::to_string(header.FpsNum) +
                         ", GetFileSize=" + std::to_string(fileSize));
        if (!ChangeFile(run, needKey)) return false;
        // The frame that opened the new file is its first key frame when it
        // is one, so the group of pictures behind it is kept.
        if (!key || !capture()) return true;
        // ChangeFile has set this again; left so, the frames that follow this key frame would be
        // dropped up to the next one.
        needKey = false;
    }

    // Done in place before the first attempt, so a retry, even into another file, writes the same
    // stamped bytes.
    run.Restamp(frame);
    CExportWriter* writer = run.files.Writer();
    if (!writer) {
        run.lastEngineResult = -1;
        return false;
    }
    if (!writer->WriteData(header.Type, frame, length)) {
        lastFrameTime = static_cast<uint64_t>(t);
        int code = 0;
        const std::string where = TraceRefusal(run, *writer, static_cast<int64_t>(lastFrameTime), code);
        if (code == AVI_ERROR_CODE_FILESIZE_OVER_LIMIT) {
            if (!ChangeFile(run, needKey)) return false;
            if (key && capture()) needKey = false;
            writer = run.files.Writer();
        }
        // Tried once more, whatever the reason. A writer that cannot take
        // the frame twice (a picture it cannot decode or dewarp, a file it
        // cannot write) ends the export as a failure: frames that it drops
        // unwritten must not pass for a server that sent none. A frame the
        // writer refuses once and then takes loses nothing; the AVI writer
        // itself waits for the next key frame after a picture it lost.
        if (!writer->WriteData(header.Type, frame, length)) {
            Trace(5, 44, "Retry QAVIWriteData Failed " + where);
            run.lastEngineResult = -1;
            return false;
        }
    }
    if (progress) ReportProgress(run, t);
    return true;
}

// Times before the period are ignored. With a start of 10000 and a duration of 20000, a time of
// 15000 gives 25.
void CExportJob::ReportProgress(Run& run, int64_t timeMs) {
    if (timeMs < run.startMs || run.duration <= 0) return;
    const double percent = static_cast<double>(timeMs - run.startMs) / run.duration * 100.0;
    // 100 is the end's alone, and progress never goes back.
    const int value = percent >= 99.0 ? 99 : static_cast<int>(percent);
    // An equal value passes here and is then held back by ReportStatus.
    if (value < run.lastStatus) return;
    ReportStatus(run, value, "");
}

// The writer's way back into the job: `user` is the Run handed to `files.Begin`, so it must
// outlive the writers. The time is joined into milliseconds and treated like that of a written
// frame.
void CExportJob::OnFrameTime(void* user, int64_t utcSeconds, int milliseconds) {
    Run* run = static_cast<Run*>(user);
    if (!run || !run->job) return;
    run->job->ReportProgress(*run, utcSeconds * 1000 + milliseconds);
}

// Order matters: a stop outranks missing data, which outranks the engine's result. Only a regular
// end (-3) becomes 100, and only if at least one file was finished. A write failure stored after
// that end comes out as -1.
void CExportJob::ReportFinal(Run& run) {
    int value;
    if (run.stop) value = -3;
    else if (run.noData) value = -2;
    else if (run.lastEngineResult == -3) value = 100;
    else value = run.lastEngineResult;
    if (value == 100 && run.files.FinishedFiles().empty()) {
        // Frames came, but none made a file (no key frame, all after the period).
        Trace(5, 33, "NothingWritten " + run.Flags());
        value = -2;
    }
    ReportStatus(run, value, "");
}

void CExportJob::ReportStatus(Run& run, int value, const std::string& message) {
    if (value > 100) value = 100;
    std::string text;
    // Errors go out every time, with the message behind a comma, as in "-2,text". Progress carries
    // no message.
    if (value < 0) {
        text = std::to_string(value);
        if (!message.empty()) text += "," + message;
    } else {
        // Exchange and comparison are one atomic step, so a value equal to the last one is sent
        // once even if two threads report it.
        if (run.lastStatus.exchange(value) == value) return;
        text = std::to_string(value);
    }
    if (path.Closing()) return;
    path.Send(Note::ConvertStatus, text, 0);
}

}  // namespace korvane
