// The player object: source set-up, the stream's two threads, events, time
// codes, sound and the drawing of each picture.
#include "pipeline/player/Player.h"

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/LocalTime.h"
#include "base/Text.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/bitstream/ResolutionTable.h"
#include "engine/kinds/SourceKinds.h"
#include "pipeline/audio/G711.h"
#include "pipeline/codec/PixelConvert.h"
#include "pipeline/render/DibScaler.h"
#include "pipeline/render/TextBurn.h"

namespace pipeline::player {
namespace {

using media::FrameHeader;

constexpr uint32_t kHeaderBytes = sizeof(FrameHeader);
constexpr uint32_t kAudioHeaderBytes = sizeof(media::AudioFrameHeader);
// The decode thread's sound buffers: G.711 payloads past 8000 bytes and
// G.726 payloads past 8192 samples are cut to fit.
constexpr int kMaxAudioSamples = 8192;
constexpr int kMaxG711Bytes = 8000;

// Writes a value at a byte offset. Going through memcpy keeps it valid at unaligned offsets and
// for fields the header type does not declare.
template <class T>
void PutAt(void* frame, size_t offset, T value) {
    std::memcpy(static_cast<uint8_t*>(frame) + offset, &value, sizeof(T));
}

int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The local zone as the system describes it: minutes west of UTC in
// standard time, and the daylight bias (minutes, negative east of it) when
// the zone keeps daylight time at some point of the year.
struct SystemZone {
    int biasMinutes;
    int daylightBiasMinutes;
    base::ZoneState now;
};

// Turns the zone's standard offset, which counts east as positive, into a bias that counts west as
// positive: UTC+1 gives -60.
SystemZone ReadSystemZone(int64_t nowSeconds) {
    SystemZone zone{};
    zone.now = base::LocalZoneAt(nowSeconds);
    zone.biasMinutes = -zone.now.standardOffsetMinutes;
    // Two moments half a year apart are tried, so that in January the summer rule is still found.
    // If neither falls in daylight time, the daylight bias stays 0.
    for (int64_t probe : {nowSeconds, nowSeconds + int64_t{182 * 86400}}) {
        const auto state = base::LocalZoneAt(probe);
        if (state.daylight) zone.daylightBiasMinutes = -state.daylightBiasMinutes;
    }
    return zone;
}

bool IsVideo(int type) { return media::IsVideoFrameType(type); }

// Frames are taken in sequence from a key frame on: a gap drops every frame
// up to the next key frame. False for a frame to drop.
bool TakeInSequence(uint32_t sequence, bool key, bool& resync, uint32_t& expected) {
    // While waiting, the numbering is not compared at all: the key frame that ends the wait sets
    // the new starting number.
    if (resync) {
        if (!key) return false;
        resync = false;
        expected = sequence;
    }
    if (sequence == expected) {
        ++expected;
        return true;
    }
    // With 10 expected and 12 received, the count moves on to 13. A key frame 12 is taken, since
    // it needs no earlier picture; another frame 12 is dropped and the wait for a key frame
    // begins.
    expected = sequence + 1;
    if (key) return true;
    resync = true;
    return false;
}

}  // namespace

CNVRSDK::CNVRSDK() : videoStage(MakeDefaultVideoStage()) {}

// Both threads use the members, so they must have ended before any member is destroyed; a
// std::thread still joinable at that point would end the program.
CNVRSDK::~CNVRSDK() {
    Disconnect();
    JoinThreads();
    std::lock_guard<std::mutex> guard(pictureLock);
    videoStage->ReleaseDecoder();
    fishEye.Reset();
}

// The stage is used by the stream's threads, so a replacement is ignored while a stream runs, as
// is a null one.
void CNVRSDK::SetVideoStage(std::unique_ptr<VideoStage> stage) {
    if (stage && !running) videoStage = std::move(stage);
}

// Replaces the stage as well, so a stage of the host's own has to be set after this call. Nothing
// changes once an adapter exists, since its table is already bound.
void CNVRSDK::SetTableLookup(::render::FunctionLookup lookup) {
    if (adapter || running) return;
    tableLookup = lookup;
    videoStage = MakeDefaultVideoStage(lookup);
}

// ---------------------------------------------------------------- source

void CNVRSDK::SetNVRMediaConfig(const NvrMediaConfig& config) {
    // An existing adapter keeps its configuration; Disconnect has to come first for a new one to
    // be taken.
    if (adapter) return;
    engineTable.Unbind();
    {
        std::lock_guard<std::mutex> guard(configLock);
        nvrConfig = config;
    }
    // Starting from a fresh structure keeps values of an earlier source out of the fields not
    // filled below.
    engineConfig = media::MediaConfig{};
    base::CopyToField(engineConfig.host, base::FieldText(nvrConfig.host, sizeof nvrConfig.host));
    base::CopyToField(engineConfig.user, base::FieldText(nvrConfig.user, sizeof nvrConfig.user));
    base::CopyToField(engineConfig.password, base::FieldText(nvrConfig.password, sizeof nvrConfig.password));
    base::CopyToField(engineConfig.path, base::FieldText(nvrConfig.path, sizeof nvrConfig.path));
    // Only the group's first 15 bytes are read, as ever.
    base::CopyToField(engineConfig.multicastGroup, base::FieldText(nvrConfig.multicastGroup, 15));
    engineConfig.httpPort = nvrConfig.httpPort;
    engineConfig.rtspPort = nvrConfig.rtspPort;
    engineConfig.multicastPort = nvrConfig.multicastPort;
    engineConfig.connectTimeout = nvrConfig.connectTimeout;
    engineConfig.streamNumber = nvrConfig.streamId;
    engineConfig.videoTrack = nvrConfig.streamId;
    engineConfig.audioTrack = 0;

    const engine::kinds::PlayerModeRow& mode = engine::kinds::PlayerModeOf(nvrConfig.playerMode);
    // Modes without an adapter stop here with a null adapter, and Connect and StartStream then
    // return 0.
    if (!engine::kinds::MakesAdapter(mode)) return;
    const int mediaType = mode.mediaType;
    engineConfig.mediaType = mediaType;
    if (!BindPlayerTable(engineTable, tableLookup)) return;
    adapter = engineTable.XCreate ? engineTable.XCreate(2, mediaType, 0) : nullptr;
    // An adapter that could not be given its configuration is closed at once. A non-null adapter
    // therefore means that the configuration call was made, and the other methods test just the
    // pointer.
    if (adapter && engineTable.XSetMediaConfig4) {
        engineTable.XSetMediaConfig4(adapter, &engineConfig);
    } else {
        if (adapter && engineTable.XExit) engineTable.XExit(adapter);
        adapter = nullptr;
        engineTable.Unbind();
    }
}

int CNVRSDK::Connect() {
    const bool withAdapter = engine::kinds::MakesAdapter(engine::kinds::PlayerModeOf(nvrConfig.playerMode));
    if (!withAdapter || !adapter || !engineTable.XConnect) return 0;
    return engineTable.XConnect(adapter) ? 1 : 0;
}

// Returns 1 once the adapter streams and, in modes that use them, both threads run. The adapter
// must have been made by SetNVRMediaConfig.
int CNVRSDK::StartStream() {
    const engine::kinds::PlayerModeRow& mode = engine::kinds::PlayerModeOf(nvrConfig.playerMode);
    if (!engine::kinds::MakesAdapter(mode) || !adapter || !engineTable.XStartStreaming) return 0;
    if (running) return 0;  // already streaming
    // A thread that has finished is still joinable until it is joined, and assigning a new thread
    // over a joinable one ends the program.
    JoinThreads();          // threads of a stream that ended by itself
    if (!engineTable.XStartStreaming(adapter)) return 0;
    // A new stream is watched for link loss whatever stopped the last one.
    stopRequested = 0;
    // Set before the threads are made, because both loops test it first and would leave at once.
    running = 1;
    if (!mode.threads) return 1;
    try {
        if (mode.playback) {
            receiveThread = std::thread([this] { ReceiveLoop(true); });
            decodeThread = std::thread([this] { DecodeLoop(); });
        } else {
            decodeThread = std::thread([this] { DecodeLoop(); });
            receiveThread = std::thread([this] { ReceiveLoop(false); });
        }
    } catch (...) {
        // If the second thread cannot be started, the first may already be waiting on the queue:
        // clearing the flag and waking it lets the join finish.
        running = 0;
        frameQueue.Wake();
        JoinThreads();
        return 0;
    }
    return 1;
}

// Callbacks run on these threads, and a host may stop the stream from inside one. A thread cannot
// join itself, so that one is left joinable for a later call from another thread.
void CNVRSDK::JoinThreads() {
    if (decodeThread.joinable() && decodeThread.get_id() != std::this_thread::get_id()) decodeThread.join();
    if (receiveThread.joinable() && receiveThread.get_id() != std::this_thread::get_id()) receiveThread.join();
}

void CNVRSDK::StopStream() {
    // Raised before the adapter is stopped, so the failing read that follows in the receive loop
    // is not reported to the host as a lost network.
    stopRequested = 1;
    decoderEnabled = 1;
    renderEnabled = 1;
    // The next stream may come from another time zone; its first video frame builds the text anew.
    zoneTextReady = 0;
    if (adapter && engineTable.XStopStreaming) engineTable.XStopStreaming(adapter);
    running = 0;
    // The decode thread may be asleep in Pop; waking it spares the join the rest of that wait.
    frameQueue.Wake();
    JoinThreads();
}

// The order matters: the threads end before the adapter they read from is closed, and the table is
// unbound after its last call has been made.
void CNVRSDK::Disconnect() {
    StopStream();
    if (adapter) {
        if (engineTable.XDisconnect) engineTable.XDisconnect(adapter);
        if (engineTable.XExit) engineTable.XExit(adapter);
        adapter = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(pictureLock);
        // The last picture may lie in the stage's own buffer. Copying it out before the decoder is
        // released keeps it available to Snapshot after the source is gone.
        KeepLastPicture();
        videoStage->ReleaseDecoder();
        // With no type recorded, the next stream's first frame opens a decoder whatever its type.
        codecFrameType = 0;
        if (rendererMade) videoStage->CloseRenderer();
        rendererMade = false;
    }
    frameQueue.Clear();
    engineTable.Unbind();
    {
        std::lock_guard<std::mutex> guard(audioLock);
        g711Playing = false;
        g726State.reset();
        audioPlayer.reset();
    }
    engineConfig = media::MediaConfig{};
    {
        std::lock_guard<std::mutex> guard(configLock);
        nvrConfig = NvrMediaConfig{};
    }
    for (auto* slot : {&networkLoss.user, &digitalInput.user, &motionVector.user, &motion.user, &videoLoss.user,
                       &videoRecovery.user, &rawData.user, &image.user, &afterRender.user, &timeCode.user,
                       &resolutionChange.user})
        *slot = nullptr;
    networkLoss.function = nullptr;
    digitalInput.function = nullptr;
    motionVector.function = nullptr;
    motion.function = nullptr;
    videoLoss.function = nullptr;
    videoRecovery.function = nullptr;
    rawData.function = nullptr;
    image.function = nullptr;
    afterRender.function = nullptr;
    timeCode.function = nullptr;
    resolutionChange.function = nullptr;
    // A zero zoom size makes EnableDigitalPTZMode start from the whole picture of the next source.
    zoomX = zoomY = zoomWidth = zoomHeight = 0;
    pipLeft = pipTop = pipRight = pipBottom = 0;
    std::lock_guard<std::mutex> guard(renderInfoLock);
    renderInfo = RenderInfo{};
}

int CNVRSDK::GetXSession() {
    return adapter && engineTable.XGetXSession ? engineTable.XGetXSession(adapter) : 0;
}

// ---------------------------------------------------------------- settings

void CNVRSDK::SetRenderInfo(const RenderInfo& info) {
    // The window comparison and the replacement share one lock. It is released before pictureLock
    // is taken, because Draw and DrawSize take the two in the opposite nesting, and holding both
    // here could deadlock.
    bool sameWindow = false;
    {
        std::lock_guard<std::mutex> guard(renderInfoLock);
        sameWindow = renderInfo.window == info.window;
        renderInfo = info;  // reaches the renderer with the next drawing
    }
    // A drawing under way into the old window ends first, so the caller may
    // destroy that window once this returns. A new place in the same window
    // does not wait for it: that drawing holds the lock through a whole
    // decode, and the caller is the window's thread, which a wall's page
    // waits for while it lays out its controls (a drawing at the old place
    // is cut to the window, and the next is at the new one).
    if (!sameWindow) std::lock_guard<std::mutex> drawing(pictureLock);
}

// Just the low byte counts, so 256 means off. Switching on also enables the decoder, while
// switching off leaves it as it is: frames are then still decoded but not converted or drawn.
void CNVRSDK::EnableRender(int on) {
    renderEnabled = on & 0xFF;
    if (on & 0xFF) decoderEnabled = 1;
}

void CNVRSDK::EnableStretchMode(int on) {
    if (renderEnabled) stretch = on;
}

// Switching on with no rectangle set selects the whole source picture. Before the first picture
// the source size may still be 0, and then the rectangle stays empty.
void CNVRSDK::EnableDigitalPTZMode(int on) {
    digitalPtz = on;
    if (on) {
        if (zoomWidth == 0) zoomWidth = sourceWidth.load();
        if (zoomHeight == 0) zoomHeight = sourceHeight.load();
    }
}

void CNVRSDK::DigitalPTZTo(int x, int y, int width, int height) {
    if (!digitalPtz) return;
    // The rectangle is stored measured from the bottom edge: in a picture 1080 high, y 100 with
    // height 200 becomes 780.
    zoomX = x;
    zoomY = sourceHeight - y - height;  // the caller counts from the top edge
    zoomWidth = width;
    zoomHeight = height;
}

// Kept as edges, and turned back into a width and a height when Draw fills its request.
void CNVRSDK::DigitalPTZPIPSize(int x, int y, int width, int height) {
    pipLeft = x;
    pipTop = y;
    pipRight = x + width;
    pipBottom = y + height;
}

void CNVRSDK::SetVolume(int left, int right) {
    std::lock_guard<std::mutex> guard(audioLock);
    if (!audioPlayer) audioPlayer = std::make_unique<audio::WaveOutPlayer>();
    left = std::max(left, 0);
    right = std::max(right, 0);
    audioPlayer->SetVolume(left, right);
    // Both sides at zero mutes the player: the output is closed, and the receive loop stops
    // queueing sound.
    if (left == 0 && right == 0) {
        mute = 1;
        audioPlayer.reset();
    }
}

// Reports one level for both sides and opens an output to ask if none is open. Either pointer may
// be null.
void CNVRSDK::GetVolume(int* left, int* right) {
    int level = 0;
    {
        std::lock_guard<std::mutex> guard(audioLock);
        if (!audioPlayer) audioPlayer = std::make_unique<audio::WaveOutPlayer>();
        // The level is read without closing the output: the sound goes on.
        level = audioPlayer->VolumePercent();
    }
    if (left) *left = level;
    if (right) *right = level;
}

// ---------------------------------------------------------------- receive thread

void CNVRSDK::ReceiveLoop(bool playbackMode) {
    // The stream may be joined between key frames, so nothing is taken until the first one
    // arrives.
    bool resync = true;
    uint32_t expected = 0;
    namespace kinds = engine::kinds;
    const bool rtspSource = kinds::IsRtsp(kinds::KindOf(kinds::PlayerModeOf(nvrConfig.playerMode).mediaType));
    while (running && adapter) {
        int type = 0;
        FrameHeader* frame = nullptr;
        int capacity = 0;
        // A missing table entry counts as -1, which ends the loop in both modes instead of
        // spinning.
        const int n = engineTable.XGetNextFrame2 ? engineTable.XGetNextFrame2(adapter, &type, &frame, &capacity) : -1;
        // Playback treats -2 as nothing to deliver yet and asks again, while a live stream ends on
        // every result below 1.
        const bool linkGone = playbackMode ? (n <= 0 && n != -2) : n < 1;
        if (linkGone) {
            // The flag falls before the wake, so the decode thread, once awake, sees the end and
            // can show what is still queued.
            running = 0;
            frameQueue.Wake();
            const auto callback = networkLoss.function.load();
            // Runs on this thread, and not when the host itself asked for the stop.
            if (!stopRequested && callback) callback(networkLoss.user);
            return;
        }
        if (n == -2 || n == 12) continue;
        // The sound header is the least that any later step reads, so shorter parts are passed
        // over.
        if (!frame || static_cast<uint32_t>(n) < kAudioHeaderBytes) continue;
        const uint32_t length = static_cast<uint32_t>(n);
        // Parts handed out as they came (text, unlabelled bytes) carry no
        // frame header: read as one, their bytes would be restamped and
        // dispatched as events.
        if (!media::HasFrameStartCode(frame, length)) continue;
        const int frameType = frame->Type;

        if (frameType == media::kFrameEvent) {
            // Restamping writes as far as byte 33 of the frame, so an event must hold the full
            // header.
            if (length < kHeaderBytes) continue;
            // Recorded events keep the times they were recorded with.
            if (localTime && !playbackMode) RestampEvent(*frame);
            DispatchEvent(*frame);
            if (auto f = rawData.function.load()) f(rawData.user, type, frame, n);
            continue;
        }

        const bool video = IsVideo(frameType);
        if (video) {
            if (length < kHeaderBytes) continue;
            if (localTime) RestampVideo(*frame, playbackMode);
            // Done before the sequence check, so the time code advances even over frames that are
            // then dropped.
            UpdateTimeCode(*frame);
            // A bare header has no picture data, so it bypasses the sequence check and leaves the
            // expected number unchanged. The raw data callback still gets it.
            if (length == kHeaderBytes) {
                if (auto f = rawData.function.load()) f(rawData.user, type, frame, n);
                if (decoderEnabled && !frameQueue.Push(static_cast<int>(length), frameType, frame)) resync = true;
                continue;
            }
            // A frame dropped here reaches neither the queue nor the raw data callback.
            if (!TakeInSequence(frame->sequence, engine::IsKeyFrame(frame, length), resync, expected)) continue;
        } else if (media::IsAudioFrameType(frameType)) {
            // Sound is held back together with the picture until a key frame has been taken.
            if (resync) continue;
        } else {
            continue;
        }
        // Only the RTSP adapters stamp a picture's size beside their frames;
        // the other sources are not asked what lies past theirs.
        engine::PictureStamp stamp;
        // The stamp lies beyond the frame's own bytes, so the capacity tells how far the lookup
        // may read; a negative one is passed as 0.
        const bool stamped = video && rtspSource &&
                             engine::TakePictureStamp(reinterpret_cast<const uint8_t*>(frame), length,
                                                      static_cast<size_t>(std::max(capacity, 0)), stamp);
        if (decoderEnabled && (video || !mute)) {
            // A frame the queue refuses leaves a hole that later pictures may depend on, so the
            // loop waits for the next key frame. The raw data callback below still receives the
            // refused frame.
            if (!frameQueue.Push(static_cast<int>(length), frameType, frame, stamped ? &stamp : nullptr))
                resync = true;
        }
        if (auto f = rawData.function.load()) f(rawData.user, type, frame, n);
    }
}

// Events keep their time in a layout of their own: two 32-bit biases at bytes 16 and 20, 64-bit
// seconds at 24 and 16-bit milliseconds at 32. A clock of 1700000000042 ms is stored as 1700000000
// and 42.
void CNVRSDK::RestampEvent(FrameHeader& frame) {
    const int64_t nowMs = NowMilliseconds();
    const SystemZone zone = ReadSystemZone(nowMs / 1000);
    PutAt<int32_t>(&frame, 16, zone.biasMinutes);
    PutAt<int32_t>(&frame, 20, zone.daylightBiasMinutes);
    PutAt<int64_t>(&frame, 24, nowMs / 1000);
    PutAt<uint16_t>(&frame, 32, static_cast<uint16_t>(nowMs % 1000));
}

void CNVRSDK::RestampVideo(FrameHeader& frame, bool keepTimes) {
    const int64_t nowMs = NowMilliseconds();
    const SystemZone zone = ReadSystemZone(nowMs / 1000);
    // The zone lookup wants minutes east of UTC, hence the sign is turned back: a bias of -60 is
    // passed as 60.
    frame.zone = engine::ZoneIndexFromOffset(-zone.biasMinutes);
    frame.daylight = static_cast<int8_t>((daylightTime && zone.now.daylight) ? zone.now.daylightBiasMinutes : 0);
    // Playback gets the local zone but keeps its recorded times.
    if (keepTimes) return;
    frame.Time = static_cast<uint32_t>(nowMs / 1000);
    frame.TS.seconds = static_cast<int32_t>(nowMs / 1000);
    // Milliseconds scaled up to the field's unit: 42 ms is stored as 42000.
    frame.TS.microseconds = static_cast<int32_t>(nowMs % 1000) * 1000;
}

// Publishes the frame's time for snapshots and the host on each video frame; the zone text is
// built just once for a stream.
void CNVRSDK::UpdateTimeCode(const FrameHeader& frame) {
    timeCodeSeconds = frame.TS.seconds;
    timeCodeMilliseconds = frame.TS.microseconds / 1000;
    const int zoneMinutes = engine::TimeZoneOffsetFromIndex(frame.zone);
    if (auto f = timeCode.function.load())
        f(timeCode.user, static_cast<int64_t>(frame.TS.seconds), frame.TS.microseconds / 1000, zoneMinutes,
          frame.daylight);
    if (!zoneTextReady) {
        // The sign is printed apart from the digits, since division would lose it for offsets
        // under an hour. An offset of -210 minutes gives GMT-03:30, and -30 gives GMT-00:30.
        const int absolute = std::abs(zoneMinutes);
        char text[32];
        std::snprintf(text, sizeof text, "GMT%s%02d:%02d", zoneMinutes < 0 ? "-" : "+", absolute / 60,
                      absolute % 60);
        std::lock_guard<std::mutex> guard(zoneLock);
        zoneOffsetSeconds = zoneMinutes * 60;
        zoneText = text;
        // Raised after the text is stored. StopStream lowers it again.
        zoneTextReady = 1;
    }
}

// Callbacks are made when the watched bits differ from the last event's. The new state is stored
// whether or not a callback is set, so a host that registers late hears of the next change and not
// of the current state.
void CNVRSDK::DispatchEvent(FrameHeader& frame) {
    const uint8_t bits = frame.eventBits;
    switch (frame.EventKind()) {
    case media::kEventDigitalInput1:
    case media::kEventDigitalInput2:
        if ((bits & 3) != (inputState & 3)) {
            if (auto f = digitalInput.function.load()) f(digitalInput.user, bits & 1, (bits >> 1) & 1);
        }
        inputState = bits & 3;
        break;
    case media::kEventVideoLoss:
        if ((bits & 0x0F) != (videoState & 0x0F)) {
            // A set bit means the picture is present, so a loss is a bit that was set and no
            // longer is. Going from 0x0F to 0x0D gives a loss of 0x02, and the recovery call below
            // then gets 0x0D.
            const int lost = videoState & ~bits & 0x0F;
            if (lost) {
                if (auto f = videoLoss.function.load()) f(videoLoss.user, lost);
            }
            if ((0x0F & ~lost) != 0) {
                if (auto f = videoRecovery.function.load()) f(videoRecovery.user, 0x0F & ~lost);
            }
        }
        videoState = bits & 0x0F;
        break;
    case media::kEventMotion: {
        // Bits 4 to 6 take no part in the comparison, so a change in them alone is not reported.
        const uint8_t now = bits & 0x8F;
        if (now != (motionState & 0x8F)) {
            if (auto f = motion.function.load()) f(motion.user, bits & 0x0F, (bits >> 7) & 1);
        }
        motionState = now;
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------- decode thread

bool CNVRSDK::ProbePicture(const uint8_t* data, uint32_t length, const engine::PictureStamp& stamp, Probe& probe,
                           bool& keyFrame) {
    // Reads the stream's size and rates into the probe and returns whether something that matters
    // changed. The frame must be longer than its header, which HandleFrame has checked; otherwise
    // the payload length would wrap round.
    const auto* frame = reinterpret_cast<const FrameHeader*>(data);
    const uint8_t* payload = data + kHeaderBytes;
    const size_t payloadLength = length - kHeaderBytes;
    keyFrame = engine::IsKeyFrame(data, length);
    bool changed = false;
    auto update = [&](int& field, int value) {
        if (field != value) {
            field = value;
            changed = true;
        }
    };
    switch (frame->Type) {
    case media::kFrameMpeg4: {
        // Between key frames there is no size to parse, so just the header's resolution code is
        // compared. A change in it makes the caller wait for the next key frame.
        if (!keyFrame) {
            update(probe.resolution, frame->Resolution);
            break;
        }
        engine::VideoProbeResult vol;
        // An unreadable header leaves the probe as it was and counts as no change.
        if (!engine::ParseMpeg4Vol(payload, payloadLength, vol)) break;
        update(probe.width, vol.width);
        update(probe.height, vol.height);
        update(probe.resolution, frame->Resolution);
        update(probe.frameRate, vol.frameRate);
        update(probe.frameRateCopy, frame->FpsNum);
        update(probe.streamParam, frame->rateMode);
        break;
    }
    case media::kFrameJpeg: {
        engine::VideoProbeResult sof;
        if (!engine::ParseJpegSof(payload, payloadLength, &sof)) break;
        update(probe.width, sof.width);
        update(probe.height, sof.height);
        update(probe.resolution, frame->Resolution);
        // Stored without marking a change: a new frame rate alone does not restart a JPEG stream
        // or call the host.
        probe.frameRateCopy = frame->FpsNum;
        probe.streamParam = frame->rateMode;
        break;
    }
    case media::kFrameH264: {
        if (!keyFrame) break;
        // The depacketizer that built the frame read the SPS that leads it and
        // stamped its size beside the frame. Frames without a stamp (server
        // streams over HTTP, RTSP frames led by a camera's own header) have
        // their SPS read here.
        int width = stamp.width, height = stamp.height;
        if (width <= 0 || height <= 0) {
            engine::H264SpsResult sps;
            engine::ParseH264SPS(payloadLength, payload, sps);
            width = sps.width;
            height = sps.height;
        }
        if (width <= 0 || height <= 0) break;
        // Width and height are compared as a pair because the resolution code is derived from
        // both, and a change in either must renew it.
        if (probe.width != width || probe.height != height) {
            probe.width = width;
            probe.height = height;
            probe.resolution = engine::H264ResolutionCode(width, height);
            changed = true;
        }
        update(probe.frameRateCopy, frame->FpsNum);
        update(probe.streamParam, frame->rateMode);
        break;
    }
    default: break;
    }
    return changed;
}

// Callers have released pictureLock by now, so the host may take a snapshot from inside its
// callback. The height is negated because top-down pictures store it as a negative number.
void CNVRSDK::NotifyImage(const FrameHeader* frame, const PictureInfo* pictureInfo, const uint8_t* bits) {
    if (auto f = image.function.load()) {
        if (pictureInfo)
            f(image.user, frame, pictureInfo, bits, static_cast<int>(pictureInfo->imageSize), pictureInfo->width,
              -pictureInfo->height);
        else
            f(image.user, frame, nullptr, nullptr, 0, 0, 0);
    }
}

// Called for each picture shown or decoded, not just when the size changes.
void CNVRSDK::NotifyFisheyeSize(int width, int height) {
    if (auto f = fisheyeResolutionChange.function.load()) f(fisheyeResolutionChange.user, width, height);
}

void CNVRSDK::DecodeLoop() {
    DecodeState state;
    state.info.headerSize = 40;
    state.info.planes = 1;
    bool going = true;
    while (running && going) {
        // A redraw request is served between frames on this thread, which therefore does the
        // drawing. While a marker has hidden the picture or rendering is off, the request stays
        // pending.
        if (showLastFrame && !state.hidden && renderEnabled) RedrawLastPicture(state);

        int type = 0;
        int popped = 0;
        // An empty queue sends the loop round again, so a redraw request is also served when no
        // frames arrive.
        if (!frameQueue.Pop(type, popped, state.buffer, CPtrQueueEx::kPopWaitMs, &state.stamp)) {
            if (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        going = HandleFrame(type, popped, state);
    }
    // Ended by its source rather than stopped: its last pictures are shown.
    if (going && !stopRequested) FinishStream(state);
    // Reached however the loop ended, so the decoder and the fisheye engine are released on this
    // thread.
    EndDecoding();
}

// Returns false just when decoding cannot go on; a frame that is skipped or fails to decode
// returns true.
bool CNVRSDK::HandleFrame(int type, int popped, DecodeState& state) {
    const auto n = static_cast<uint32_t>(popped);
    if (n == 12 || n < kAudioHeaderBytes) return true;
    if (media::IsAudioFrameType(type)) {
        // Sound waits for the picture here too, since the decode side can lose its place
        // separately from the receive side.
        if (!state.resync && !mute) PlayAudio(type, state.buffer.data(), n);
        return true;
    }
    if (!IsVideo(type) || n < kHeaderBytes) return true;
    const auto* frame = reinterpret_cast<const FrameHeader*>(state.buffer.data());
    if (n == kHeaderBytes) {
        ShowHeaderOnlyFrame(*frame, state);
        return true;
    }
    // Done even with the decoder switched off, so the right decoder is open when it is switched on
    // again.
    FollowFrameType(type, state);
    if (!decoderEnabled) {
        // Frames missed while off leave the decoder without its reference pictures, so it restarts
        // at a key frame.
        state.resync = true;
        return true;
    }
    frameTimeSeconds = frame->TS.seconds;
    frameTimeMicroseconds = frame->TS.microseconds;
    bool key = false;
    if (!TakePicture(n, state, key)) return true;

    // A marker reaching this point has a payload: it is fed to the decoder but not shown.
    const bool marker = frame->IsHeaderOnly();
    state.hidden = marker;
    if (marker) state.afterMarker = true;
    // With decodeIOnly set, one key frame is decoded for each second of frame time: of key frames
    // at seconds 100, 100 and 101, the second is skipped. Markers and the frame after them are
    // decoded regardless.
    const bool decode = marker || state.afterMarker || !decodeIOnly ||
                        (key && static_cast<int>(frame->Time) != lastDecodedSeconds);
    if (decode && !DecodeAndShow(*frame, state.buffer.data() + kHeaderBytes, static_cast<int>(n - kHeaderBytes), state))
        return false;
    if (!marker) state.afterMarker = false;
    return true;
}

void CNVRSDK::FinishStream(DecodeState& state) {
    // The receive thread has ended: nothing more comes into the queue.
    int type = 0, popped = 0;
    // A zero wait is enough, since the queue can just shrink now. The frames take the normal path,
    // so order, size changes and callbacks work as they did in the running stream.
    while (!stopRequested && frameQueue.Pop(type, popped, state.buffer, 0, &state.stamp)) {
        if (!HandleFrame(type, popped, state)) return;
    }
    // Without a frame fed since the decoder was opened, it holds nothing back.
    if (!state.fed || !decoderEnabled) return;
    // A stream with B-frames ends with pictures the decoder held back to put
    // them in display order; it gives them out one at a time.
    constexpr int kMostHeldBack = 32;
    for (int i = 0; i < kMostHeldBack && !stopRequested; ++i) {
        DecodeResult outcome = DecodeResult::Drained;
        // Held-back pictures have no header of their own, so they go out under that of the last
        // frame fed. The first result that is not a picture ends the loop.
        if (!DecodeAndShow(state.fedFrame, nullptr, 0, state, &outcome) || outcome != DecodeResult::Picture) return;
    }
}

void CNVRSDK::RedrawLastPicture(DecodeState& state) {
    PictureInfo shown{};
    const uint8_t* bits = nullptr;
    bool drawn = false;
    {
        std::lock_guard<std::mutex> guard(pictureLock);
        // The window may have grown since the picture was scaled for it, so the redraw starts from
        // the full size.
        MakeLastPictureWhole();
        if (lastPictureBits) {
            // The last source picture goes through the render step again:
            // with fisheye on it is dewarped anew, as the views may have
            // moved since it was first drawn.
            const PictureInfo source = lastPictureInfo;
            const uint8_t* sourceBits = lastPictureBits;
            shown = source;
            bits = sourceBits;
            drawn = fishEye.IsEnabled() ? DewarpForDisplay(sourceBits, source, bits, shown) : true;
            if (drawn) Draw(&source, sourceBits, &shown, bits);
        } else {
            Draw(nullptr, nullptr, nullptr, nullptr);
        }
    }
    // The host is called after the lock is released, and just when a picture was drawn.
    if (drawn) {
        NotifyFisheyeSize(shown.width, -shown.height);
        NotifyImage(&state.lastFrame, &shown, bits);
    }
    // Cleared even when nothing could be drawn, so one request causes one attempt.
    showLastFrame = 0;
}

// A bare header that is not a marker blanks the window. Drawing without a picture also forgets the
// last one, so a snapshot taken afterwards fails until a new picture is drawn.
void CNVRSDK::ShowHeaderOnlyFrame(const FrameHeader& frame, DecodeState& state) {
    frameTimeSeconds = frame.TS.seconds;
    frameTimeMicroseconds = frame.TS.microseconds;
    if (frame.IsHeaderOnly()) return;  // a marker: nothing to show
    state.hidden = false;
    {
        std::lock_guard<std::mutex> guard(pictureLock);
        Draw(nullptr, nullptr, nullptr, nullptr);
    }
    NotifyImage(&frame, nullptr, nullptr);
}

void CNVRSDK::FollowFrameType(int type, DecodeState& state) {
    if (type == codecFrameType) return;
    // Recorded before the decoder is opened, so a type that cannot be opened is not tried again on
    // each of its frames.
    codecFrameType = type;
    std::lock_guard<std::mutex> guard(pictureLock);
    // Opening another decoder may replace the buffer the last picture points into.
    KeepLastPicture();
    if (!videoStage->OpenDecoder(type)) videoStage->ReleaseDecoder();
    state.resync = true;
    // The new decoder has been given nothing yet, so there is nothing to drain from it.
    state.fed = false;
}

// Returns false for a frame to drop. A size change forces a wait for a key frame; when the changed
// frame is itself a key frame, the check below ends the wait at once and nothing is lost.
bool CNVRSDK::TakePicture(uint32_t length, DecodeState& state, bool& key) {
    const auto* frame = reinterpret_cast<const FrameHeader*>(state.buffer.data());
    if (ProbePicture(state.buffer.data(), length, state.stamp, state.probe, key)) {
        sourceWidth = state.probe.width;
        sourceHeight = state.probe.height;
        state.resync = true;
        if (auto f = resolutionChange.function.load())
            f(resolutionChange.user, state.probe.resolution, state.probe.width, state.probe.height);
    }
    return TakeInSequence(frame->sequence, key, state.resync, state.expected);
}

// Decodes one payload, or drains one held-back picture when the payload is null, then draws it and
// tells the host. Decoding and drawing share one hold of pictureLock, so a snapshot cannot see a
// half-replaced picture. A failed decode still returns true; false means the fisheye engine could
// not be reopened.
bool CNVRSDK::DecodeAndShow(const FrameHeader& frameHeader, const uint8_t* payload, int payloadLength,
                            DecodeState& state, DecodeResult* outcome) {
    // The header stays apart from the pop buffer the drained pictures reuse.
    const FrameHeader* frame = &frameHeader;
    const bool marker = frame->IsHeaderOnly();
    PictureInfo& info = state.info;
    bool drawn = false;
    bool dewarped = false;
    int width = 0, height = 0;
    const uint8_t* bits = nullptr;
    PictureInfo outInfo{};
    {
        std::lock_guard<std::mutex> guard(pictureLock);
        // YUYV is for hosts that take raw pictures; what is drawn and kept
        // is always a BGR picture of the header's depth.
        const int asked = codecFormat;
        pictureFormat = asked == 1 ? 1 : 2;
        const bool shown = !marker && renderEnabled;
        // Format 0 asks for decoding without conversion, which keeps the decoder's references
        // current while nothing is shown.
        const int format = shown ? pictureFormat.load() : 0;
        const int options = renderEnabled ? codecOptions.load() : 1;
        // A picture that will not be drawn must not overwrite the one a
        // snapshot would read: keep a copy of that first (once).
        const bool replacesLast = format != 0;
        if (!replacesLast) KeepLastPicture();
        DecodeRequest request{format, options, 0, 0};
        if (replacesLast) {
            // A zero size, which DrawSize returns when scaling is ruled out, asks for the whole
            // picture.
            const PictureSize size = DrawSize(sourceWidth, sourceHeight);
            request.width = size.width;
            request.height = size.height;
        }
        DecodedPicture picture;
        DecodeResult result;
        if (payload) {
            result = videoStage->Decode(payload, payloadLength, request, picture);
            state.fed = true;
            // Kept by value, because the pop buffer behind the header is reused before
            // FinishStream needs it.
            state.fedFrame = *frame;
        } else {
            result = videoStage->Drain(request, picture);
        }
        bool reduced = false;
        if (result == DecodeResult::Picture) {
            // A stage that gives no source size is taken to have delivered the whole picture, so
            // it does not count as reduced.
            if (picture.sourceWidth <= 0 || picture.sourceHeight <= 0) {
                picture.sourceWidth = picture.width;
                picture.sourceHeight = picture.height;
            }
            reduced = picture.width != picture.sourceWidth || picture.height != picture.sourceHeight;
        }
        if (reduced) {
            // Asked for at a size that no longer holds (the stream's size
            // changed unseen, something now needs the whole picture, or the
            // window changed meanwhile): this one picture goes whole.
            const PictureSize now = DrawSize(picture.sourceWidth, picture.sourceHeight);
            // The size asked for came from sourceWidth and sourceHeight, while this check uses the
            // size the picture really came from.
            if (now.width != picture.width || now.height != picture.height) {
                reduced = false;
                if (!videoStage->ConvertWhole(format, picture)) result = DecodeResult::Failed;
            }
        }
        if (outcome) *outcome = result;
        // A picture held back (a stream with B-frames reorders) is no fault:
        // it comes out with a later frame, and the decoder's last picture
        // stays as it was.
        if (result == DecodeResult::Failed) {
            state.resync = true;
            // After a failure the stage's buffer is no longer relied on, so a last picture lying
            // there is dropped. A copy held in keptPicture does not depend on the stage and stays.
            if (lastPictureBits != keptPicture.data()) {
                lastPictureBits = nullptr;
                lastPictureReduced = false;
            }
        } else if (result == DecodeResult::Picture) {
            // The stream's size; the picture is this size or the drawn one.
            width = picture.sourceWidth;
            height = picture.sourceHeight;
            info.width = picture.width;
            info.height = -picture.height;
            // Format 1 is stored with 24 bits for each pixel and format 2 with 32, so a picture
            // 1001 wide in format 1 takes 3003 bytes a row, padded to 3004.
            info.bitCount = pictureFormat == 1 ? 24 : 32;
            info.imageSize =
                static_cast<uint32_t>(codec::BgrRowBytes(picture.width, info.bitCount / 8) * picture.height);
            // Set when a picture comes out, not when a frame is fed, so a failed key frame does
            // not use up its second under decodeIOnly.
            lastDecodedSeconds = static_cast<int>(frame->Time);
            if (!FollowPictureSize(width, height)) return false;
            outInfo = info;
            bits = picture.bits;
            if (replacesLast && fishEye.IsEnabled())
                drawn = dewarped = DewarpForDisplay(picture.bits, info, bits, outInfo);
            else
                drawn = replacesLast;
            if (drawn) {
                // The fisheye result is what is drawn, but the undewarped source is remembered, so
                // a redraw or a snapshot can dewarp it with the current views.
                Draw(&info, picture.bits, &outInfo, bits);
                lastPictureInfo = info;
                lastPictureBits = picture.bits;
                lastPictureReduced = reduced;
                // A host that set its image callback since takes the whole picture.
                if (reduced && image.function.load()) {
                    // The picture was scaled before the callback was seen; the host is given the
                    // full size although the window got the reduced one.
                    MakeLastPictureWhole();
                    outInfo = lastPictureInfo;
                    bits = lastPictureBits;
                }
            } else if (replacesLast && lastPictureBits && lastPictureBits != keptPicture.data()) {
                // Not drawn (no dewarp), yet the stage's picture that the last
                // one may point at was replaced, perhaps at another size.
                lastPictureInfo = info;
                lastPictureBits = picture.bits;
                lastPictureReduced = reduced;
            }
        }
    }
    // The width stays 0 unless a picture came out, so failures and held-back pictures make no
    // call.
    if (width > 0) NotifyFisheyeSize(dewarped ? outInfo.width : width, dewarped ? -outInfo.height : height);
    if (drawn) {
        state.lastFrame = *frame;
        NotifyImage(frame, &outInfo, bits);
    }
    return true;
}

bool CNVRSDK::FollowPictureSize(int width, int height) {
    // pictureLock held.
    if (fishEye.IsEnabled() && fishEye.IsEngineOpen() && (width != sourceWidth || height != sourceHeight)) {
        // An open engine was set up for the old size, so it is closed and opened again, and the
        // views are then applied to the new one.
        fishEye.CloseEngine();
        if (!fishEye.OpenEngine()) {
            fishEye.Reset();
            running = 0;  // no picture can be dewarped any more
            return false;
        }
        fishEye.SetImageSize(width, height);
        fishEye.RefreshViews();
    }
    // Stored after the comparison above, which needs the previous size.
    sourceWidth = width;
    sourceHeight = height;
    fishEye.SetSourceSize(width, height);
    return true;
}

void CNVRSDK::EndDecoding() {
    {
        std::lock_guard<std::mutex> guard(pictureLock);
        // Comes before the release, which may free the buffer the last picture points into.
        KeepLastPicture();
        videoStage->ReleaseDecoder();
        // A later stream on this player opens its decoder afresh.
        codecFrameType = 0;
        fishEye.Reset();
    }
    // Leftover frames would otherwise be the first thing a later stream decodes.
    frameQueue.Clear();
}

// Sets outBits and outInfo when it dewarps. With no window size it returns true and leaves both
// alone, so callers must fill them with the source picture first. False means nothing can be
// drawn.
bool CNVRSDK::DewarpForDisplay(const uint8_t* bits, const PictureInfo& info, const uint8_t*& outBits,
                               PictureInfo& outInfo) {
    // pictureLock held.
    int targetWidth, targetHeight;
    {
        std::lock_guard<std::mutex> guard(renderInfoLock);
        targetWidth = renderInfo.width;
        targetHeight = renderInfo.height;
    }
    if (targetWidth <= 0 || targetHeight <= 0) return true;  // drawn as it is
    const int width = info.width;
    const int height = -info.height;
    const auto size = DewarpOutputSize(sourceWidth, sourceHeight, targetWidth, targetHeight, digitalPtz == 0);
    // The output size follows the window on each picture, so a resized window needs no separate
    // notice to the engine.
    fishEye.SetOutputSize(size.width, size.height);
    if (!fishEye.IsEngineOpen()) {
        if (!fishEye.OpenEngine()) {
            fishEye.Reset();
            return false;
        }
        fishEye.SetImageSize(width, height);
    }
    // A changed circle is applied before dewarping, so this picture already uses it.
    if (fishEye.IsCirclePending()) fishEye.ApplyCircle();
    const uint8_t* dewarped = fishEye.Dewarp(bits, width, height, size.width, size.height, info.bitCount);
    if (!dewarped) return false;
    // Points into the engine's output, not into the stage's picture, which stays untouched for
    // snapshots.
    outBits = dewarped;
    outInfo = info;
    outInfo.width = size.width;
    outInfo.height = -size.height;
    outInfo.imageSize = static_cast<uint32_t>(codec::BgrRowBytes(size.width, info.bitCount / 8) * size.height);
    if (fishEye.IsViewRefreshPending()) fishEye.RefreshViews();
    return true;
}

void CNVRSDK::KeepLastPicture() {
    // pictureLock held: the stage's buffer is about to be replaced or freed.
    if (!lastPictureBits || lastPictureBits == keptPicture.data()) return;
    // The full picture can just be had while the stage still holds it, so a reduced one is made
    // whole before the copy.
    MakeLastPictureWhole();
    keptPicture.assign(lastPictureBits, lastPictureBits + lastPictureInfo.imageSize);
    // Pointing at the copy makes a second call return at once, so hidden frames in a row cost one
    // copy in all.
    lastPictureBits = keptPicture.data();
}

// Returns the size to convert a picture to for the window, or zeros when it should stay whole. The
// caller holds pictureLock.
PictureSize CNVRSDK::DrawSize(int width, int height) {
    // Whatever reads the picture beyond the window takes it whole: the image
    // callback, fisheye dewarping and its sub-window, the digital zoom (its
    // rectangle and picture-in-picture are in picture pixels).
    if (width <= 0 || height <= 0 || image.function.load() || digitalPtz || fishEye.IsEnabled()) return {};
    PictureSize size;
    {
        std::lock_guard<std::mutex> guard(renderInfoLock);
        if (!renderInfo.window) return {};
        size = {renderInfo.width, renderInfo.height};
    }
    if (size.width <= 0 || size.height <= 0) return {};
    // Without stretching, the size is fitted inside the window, keeping the picture's shape; with
    // it, the window's size is used as it stands.
    if (!stretch) {
        const ::render::FittedSize fit = ::render::FitInside(width, height, size.width, size.height);
        size = {fit.width, fit.height};
    }
    // Scaling first pays when it spares at least half the pixels; a picture
    // is never converted larger than it is.
    if (size.width <= 0 || size.height <= 0 || size.width > width || size.height > height) return {};
    // For a 1920 by 1080 picture, 960 by 540 is scaled first, since twice its 518400 pixels is
    // within 2073600. At 1600 by 900 twice the count is 2880000, so the picture stays whole. The
    // products are 64-bit so that large sizes cannot overflow.
    if (int64_t{size.width} * size.height * 2 > int64_t{width} * height) return {};
    return size;
}

void CNVRSDK::MakeLastPictureWhole() {
    // pictureLock held, the stage still holding the picture last drawn.
    if (!lastPictureReduced || !lastPictureBits) return;
    // Cleared before the attempt, so a conversion that fails is not repeated on each later call.
    lastPictureReduced = false;
    DecodedPicture whole;
    // The format is taken from the stored picture and not from the current setting, which may have
    // changed since it was drawn.
    if (!videoStage->ConvertWhole(lastPictureInfo.bitCount == 24 ? 1 : 2, whole)) return;  // the drawn one stays
    lastPictureInfo.width = whole.width;
    lastPictureInfo.height = -whole.height;
    lastPictureInfo.imageSize =
        static_cast<uint32_t>(codec::BgrRowBytes(whole.width, lastPictureInfo.bitCount / 8) * whole.height);
    lastPictureBits = whole.bits;
}

// Builds one request from the current settings and passes it to the stage. The info and bits
// describe what is shown, and the source pair the picture before dewarping. Null info blanks the
// window.
void CNVRSDK::Draw(const PictureInfo* sourceInfo, const uint8_t* sourceBits, const PictureInfo* info,
                   const uint8_t* bits) {
    // pictureLock held.
    if (!renderEnabled) return;
    DrawRequest request;
    {
        // The place is copied and the lock released before drawing, so moving the window does not
        // wait for the drawing to finish.
        std::lock_guard<std::mutex> guard(renderInfoLock);
        request.window = renderInfo.window;
        request.x = renderInfo.x;
        request.y = renderInfo.y;
        request.width = renderInfo.width;
        request.height = renderInfo.height;
    }
    request.info = info;
    request.bits = bits;
    request.sourceInfo = sourceInfo;
    request.sourceBits = sourceBits;
    request.stretch = stretch != 0;
    request.flipUpDown = flipUpDown != 0;
    request.flipLeftRight = flipLeftRight != 0;
    request.digitalZoom = digitalPtz != 0;
    int zoom[4] = {zoomX, zoomY, zoomWidth, zoomHeight};
    // The zoom rectangle is scaled by the fisheye object when that is on, in a local copy, so the
    // host's own values are not scaled twice.
    if (fishEye.IsEnabled()) fishEye.ScaleRect(&zoom[0], &zoom[1], &zoom[2], &zoom[3]);
    std::copy(std::begin(zoom), std::end(zoom), request.zoom);
    request.pip[0] = pipLeft;
    request.pip[1] = pipTop;
    request.pip[2] = pipRight - pipLeft;
    request.pip[3] = pipBottom - pipTop;
    request.sourceWidth = sourceWidth;
    request.sourceHeight = sourceHeight;
    if (info && !request.digitalZoom && fishEye.IsEnabled() && fishEye.IsSubWindowEnabled()) MapViewOutlines(request);
    request.afterRender = &CNVRSDK::AfterCopy;
    request.afterRenderUser = this;
    if (!info) {
        // A blanked window leaves nothing to redraw or save.
        lastPictureBits = nullptr;
        lastPictureInfo = PictureInfo{};
        lastPictureReduced = false;
    }
    // Tells Disconnect that there is a renderer to close.
    rendererMade = true;
    videoStage->Draw(request);
}

void CNVRSDK::MapViewOutlines(DrawRequest& request) {
    request.subWindow = true;
    // Products of source and window coordinates are formed in 64 bits before the division.
    const int64_t width = sourceWidth, height = sourceHeight;
    if (width <= 0 || height <= 0) return;  // no outline can be placed yet
    const int64_t pipWidth = request.pip[2], pipHeight = request.pip[3];
    for (int view = 0; view < kFishEyeViews; ++view) {
        FishEyeCoordinateRecord outline;
        fishEye.GetViewOutline(view, &outline);
        // Limits the count to what the point arrays can hold, whatever the engine reports.
        const int count = std::clamp(outline.count, 0, kFishEyeMaxOutline);
        for (int i = 0; i < count; ++i) {
            // Scales from source pixels to the sub-window: with the left edge at 10 and a width of
            // 320, point 960 of a 1920-wide source lands at 10 + 320 * 960 / 1920 = 170.
            outlinePoints[view][i].x = static_cast<int32_t>(pipLeft + pipWidth * outline.points[i][0] / width);
            outlinePoints[view][i].y = static_cast<int32_t>(pipTop + pipHeight * outline.points[i][1] / height);
        }
        request.outlineCounts[view] = count;
        // The request points into a member array, so the points outlive this method; the next
        // drawing overwrites them.
        request.outlines[view] = outlinePoints[view];
    }
}

// A plain function the stage can call, with the player passed as user data. The host draws first,
// so the frame time ends up over its drawing. Draw runs under pictureLock, so a host callback made
// from within it must not ask for a snapshot, which would wait for the same lock.
void CNVRSDK::AfterCopy(void* user, cairo_t* context) {
    auto* self = static_cast<CNVRSDK*>(user);
    if (auto f = self->afterRender.function.load()) f(self->afterRender.user, context);
    if (self->showFrameTime && context) self->DrawFrameTime(context);
}

// Shows the frame's own time in UTC, unlike the local time in snapshot files.
void CNVRSDK::DrawFrameTime(cairo_t* context) {
    const time_t seconds = frameTimeSeconds;
    struct tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const size_t used = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &utc);
    // Appends the milliseconds after the date text: 42000 microseconds give .042.
    std::snprintf(text + used, sizeof text - used, ".%03d", frameTimeMicroseconds / 1000 % 1000);
    // Held to the end of the method, so it covers font selection, measuring and drawing together.
    const auto held = pipeline::render::LockText();
    // Saving and restoring leaves the caller's font and colour settings as they were.
    cairo_save(context);
    cairo_select_font_face(context, "Arial", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(context, 10);
    cairo_set_source_rgb(context, 1, 0, 0);
    cairo_font_extents_t extents;
    cairo_font_extents(context, &extents);
    cairo_move_to(context, 4, 4 + extents.ascent);
    cairo_show_text(context, text);
    cairo_restore(context);
}

// ---------------------------------------------------------------- sound

void CNVRSDK::PlayAudio(int type, const uint8_t* frame, uint32_t length) {
    // The volume calls and Disconnect can close the output from other threads, so the lock is held
    // for the whole frame.
    std::lock_guard<std::mutex> guard(audioLock);
    if (type == media::kFramePcm || type == media::kFramePcmLE) {
        if (!audioPlayer) {
            audioPlayer = std::make_unique<audio::WaveOutPlayer>();
            return;  // the first frame only opens the output
        }
        // Frames of these sizes carry the bare 12-byte head before the samples.
        const uint32_t from = (length == 468 || length == 548 || length == 652) ? 12 : kAudioHeaderBytes;
        // A frame that is all header has no samples to write.
        if (length > from) audioPlayer->Write(static_cast<int>(length - from), frame + from);
        return;
    }
    // Guards the subtraction below and drops frames without a payload.
    if (length <= kAudioHeaderBytes) return;
    const uint8_t* payload = frame + kAudioHeaderBytes;
    const int payloadLength = static_cast<int>(length - kAudioHeaderBytes);
    if (audioSamples.empty()) audioSamples.resize(kMaxAudioSamples);
    if (type == media::kFrameG711A || type == media::kFrameG711U) {
        // A G.726 decoder carries its state from sample to sample; after G.711 sound in between,
        // that state no longer fits and is dropped.
        g726State.reset();
        if (!audioPlayer) audioPlayer = std::make_unique<audio::WaveOutPlayer>();
        g711Playing = true;
        // Each byte expands to one sample, so the cut keeps the result within the sample buffer.
        const int count = std::min(payloadLength, kMaxG711Bytes);
        const int bytes = type == media::kFrameG711A ? audio::G711ExpandALaw(payload, audioSamples.data(), count)
                                                     : audio::G711ExpandMuLaw(payload, audioSamples.data(), count);
        audioPlayer->Write(bytes, audioSamples.data());
        return;
    }
    if (type == media::kFrameG726_24 || type == media::kFrameG726_32) {
        g711Playing = false;
        if (!audioPlayer) audioPlayer = std::make_unique<audio::WaveOutPlayer>();
        // Made once and kept across frames, because each frame continues from where the last one
        // left the decoder.
        if (!g726State) {
            g726State = std::make_unique<audio::G726State>();
            audio::G726Init(*g726State, audio::G726Output::Linear, type == media::kFrameG726_24 ? 3 : 4);
        }
        // The limit is counted in input bits, since a sample takes 3 or 4 of them: 8192 samples
        // are 24576 bits or 3072 bytes at 3, and 32768 bits or 4096 bytes at 4.
        const int maxBits = kMaxAudioSamples * g726State->bitCount;
        const int bits = std::min(payloadLength * 8, maxBits);
        const int bytes = audio::G726Decode(*g726State, audioSamples.data(), payload, bits);
        audioPlayer->Write(bytes, audioSamples.data());
    }
}

}  // namespace pipeline::player
