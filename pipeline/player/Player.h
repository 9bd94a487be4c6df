// The player behind the NK* functions: one source, one window. A receive
// thread pulls frames from the engine adapter, restamps them, reports events
// and queues what is to be decoded; a decode thread decodes, draws and plays
// the sound. Settings are written by the host's thread and read by the
// threads frame by frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/MediaRecords.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/kinds/SourceKinds.h"
#include "pipeline/audio/G726.h"
#include "pipeline/audio/WaveOutPlayer.h"
#include "pipeline/player/FrameQueue.h"
#include "pipeline/fisheye/FishEyeViews.h"
#include "pipeline/player/PlayerTables.h"
#include "pipeline/player/PlayerTypes.h"
#include "pipeline/player/VideoStage.h"

namespace pipeline::player {

// Player modes of NvrMediaConfig: the kinds table's (each mode's adapter and
// threads are its rows).
using engine::kinds::PlayerMode;
using enum engine::kinds::PlayerMode;

class CNVRSDK {
public:
    CNVRSDK();
    ~CNVRSDK();
    CNVRSDK(const CNVRSDK&) = delete;
    CNVRSDK& operator=(const CNVRSDK&) = delete;

    // Replaces the decode and draw stage (before a stream starts).
    void SetVideoStage(std::unique_ptr<VideoStage> stage);
    // Binds the engine and renderer tables to `lookup` from the next source
    // on, with a new default stage (before a source is configured); tests
    // bind them to functions of their own.
    void SetTableLookup(render::FunctionLookup lookup);

    // Life cycle and stream.
    void SetNVRMediaConfig(const NvrMediaConfig& config);
    int Connect();
    int StartStream();
    void StopStream();
    void Disconnect();
    int GetXSession();

    // Settings.
    void SetRenderInfo(const RenderInfo& info);
    void EnableRender(int on);
    void EnableDecoder(int on) { decoderEnabled = on & 0xFF; }
    void EnableStretchMode(int on);
    void SetDecodeIOnly(int on) { decodeIOnly = on; }
    void EnableDigitalPTZMode(int on);
    void DigitalPTZTo(int x, int y, int width, int height);
    void DigitalPTZPIPSize(int x, int y, int width, int height);
    void ShowFrameTime(int on) { showFrameTime = on; }
    bool ShowLastFrame(int on) {
        showLastFrame = on & 0xFF;
        return true;
    }
    void EnableLocalTime(int on) { localTime = on & 0xFF; }
    void EnableDaylightTime(int on) { daylightTime = on & 0xFF; }
    void SetMute(int on) { mute = on & 0xFF; }
    void SetVolume(int left, int right);
    void GetVolume(int* left, int* right);
    void SetCodecFmt(int format) {
        if (format >= 1 && format <= 3) codecFormat = format;
    }
    void SetCodecOption(int options) { codecOptions = options; }

    // Callback setters.
    void SetNetworkLossCallBack(void* user, NetworkLossCallBack f) { Store(networkLoss, user, f); }
    void SetDICallBack(void* user, DICallBack f) { Store(digitalInput, user, f); }
    void SetMotionVectorCallBack(void* user, MotionVectorCallBack f) { Store(motionVector, user, f); }
    void SetMotionCallBack(void* user, MotionCallBack f) { Store(motion, user, f); }
    void SetVideoLossCallBack(void* user, VideoLossCallBack f) { Store(videoLoss, user, f); }
    void SetVideoRecoveryCallBack(void* user, VideoLossCallBack f) { Store(videoRecovery, user, f); }
    void SetRawDataCallBack(void* user, RawDataCallBack f) { Store(rawData, user, f); }
    void SetImageCallBack(void* user, ImageCallBack f) { Store(image, user, f); }
    void SetAfterRenderCallBack(void* user, AfterRenderCallBack f) { Store(afterRender, user, f); }
    void SetTimeCodeCallBack(void* user, TimeCodeCallBack f) { Store(timeCode, user, f); }
    void SetResolutionChangeCallBack(void* user, ResolutionChangeCallBack f) { Store(resolutionChange, user, f); }
    void SetFisheyeResolutionChangeCallBack(void* user, FisheyeResolutionChangeCallBack f) {
        Store(fisheyeResolutionChange, user, f);
    }

    // Server playback and device commands (1 sent and answered 200/204, else 0).
    int SetCurrentTime(const char* session, int64_t seconds, int milliseconds);
    int SyncCurrentTime(const char* session, int64_t seconds, int milliseconds);
    int Play(const char* session);
    int Pause(const char* session);
    int SetPlayMode(const char* session, int forward, float rate);
    int StepPrevious(const char* session);
    int StepNext(const char* session);
    int SetDO(int output, const char* value);
    int PTZMove(int command, int param1);
    int PTZZoom(int command, int param1);
    int PTZFocus(int command);
    int PTZIris(int command);
    int PTZPreset(int command, int param1);
    int EPTZMove(int command, int param1, int param2, int param3);

    // Snapshots.
    int Snapshot(void* buffer, int length);
    // The base name of the written file; empty on failure.
    std::string Snapshot2(int format, const char* captionUtf8, int timeFormat, const char* folder);

    // The fisheye views (the NK fisheye functions act on it directly).
    CFishEye& FishEye() { return fishEye; }

    // Read-outs for the host and tests.
    const NvrMediaConfig& NvrConfig() const { return nvrConfig; }
    const media::MediaConfig& EngineConfig() const { return engineConfig; }
    bool HasAdapter() const { return adapter != nullptr; }
    int Running() const { return running; }
    int DecoderEnabled() const { return decoderEnabled; }
    int RenderEnabled() const { return renderEnabled; }
    int Stretch() const { return stretch; }
    int CodecFormat() const { return codecFormat; }
    int ZoomY() const { return zoomY; }
    void SetSourceSizeForTesting(int width, int height) {
        sourceWidth = width;
        sourceHeight = height;
    }

private:
    template <class F>
    struct Slot {
        std::atomic<F> function{nullptr};
        std::atomic<void*> user{nullptr};
    };
    template <class F>
    static void Store(Slot<F>& slot, void* user, F f) {
        slot.user = user;
        slot.function = f;
    }

    struct Probe {
        int resolution = 0, width = 0, height = 0, frameRate = 0, frameRateCopy = 0, streamParam = 0;
    };

    // What the decode thread carries from one frame to the next.
    struct DecodeState {
        bool resync = true;
        uint32_t expected = 0;
        Probe probe;
        bool hidden = true;  // no picture shown yet, or the last frame was a marker
        bool afterMarker = false;
        std::vector<uint8_t> buffer;     // the popped frame
        engine::PictureStamp stamp;      // what came beside it (0 x 0: nothing)
        media::FrameHeader lastFrame{};  // of the last picture drawn
        PictureInfo info{};              // the decoded picture's header
        bool fed = false;                // the decoder got a picture since it opened
        media::FrameHeader fedFrame{};   // the last frame it got
    };

    void ReceiveLoop(bool playbackMode);
    // The decode thread: pops each frame and hands it to the steps below.
    void DecodeLoop();
    // One popped frame through the steps below; false ends the thread.
    bool HandleFrame(int type, int length, DecodeState& state);
    // After a stream ended by itself: the frames still queued, then the
    // pictures the decoder held back, are shown.
    void FinishStream(DecodeState& state);
    // Draws the last picture once more when the host asked for it.
    void RedrawLastPicture(DecodeState& state);
    // A video frame of its header alone.
    void ShowHeaderOnlyFrame(const media::FrameHeader& frame, DecodeState& state);
    // Opens the decoder for a new video type.
    void FollowFrameType(int type, DecodeState& state);
    // Probes the popped frame, reports a new picture size and keeps the
    // sequence; false for a frame to drop.
    bool TakePicture(uint32_t length, DecodeState& state, bool& key);
    // Decodes the payload of `frame` (null: takes the next picture the
    // decoder held back, at the stream's end) and shows the picture; false
    // ends the thread. `outcome`, when given, gets what the decoder gave.
    bool DecodeAndShow(const media::FrameHeader& frame, const uint8_t* payload, int payloadLength,
                       DecodeState& state, DecodeResult* outcome = nullptr);
    // The size a picture of width x height is converted at to be drawn:
    // smaller than its own when only the window sees it and the window is
    // much smaller; 0 x 0 (its own size) otherwise.
    PictureSize DrawSize(int width, int height);
    // The last picture, when it was converted at the window's size, becomes
    // the whole picture again (the decoder still holds it).
    void MakeLastPictureWhole();
    // The fisheye engine and the source size follow a decoded picture's
    // size; false when the engine cannot be reopened.
    bool FollowPictureSize(int width, int height);
    // Releases what the decode thread held.
    void EndDecoding();
    void NotifyImage(const media::FrameHeader* frame, const PictureInfo* info, const uint8_t* bits);
    void NotifyFisheyeSize(int width, int height);
    void DispatchEvent(media::FrameHeader& frame);
    void RestampEvent(media::FrameHeader& frame);
    void RestampVideo(media::FrameHeader& frame, bool keepTimes);
    void UpdateTimeCode(const media::FrameHeader& frame);
    bool ProbePicture(const uint8_t* frame, uint32_t length, const engine::PictureStamp& stamp, Probe& probe,
                      bool& keyFrame);
    void PlayAudio(int type, const uint8_t* frame, uint32_t length);
    // The source picture and the one shown (the same unless fisheye ran);
    // nulls draw the empty picture.
    void Draw(const PictureInfo* sourceInfo, const uint8_t* sourceBits, const PictureInfo* info,
              const uint8_t* bits);
    // The dewarp views' outlines, mapped into the picture-in-picture.
    void MapViewOutlines(DrawRequest& request);
    bool DewarpForDisplay(const uint8_t* bits, const PictureInfo& info, const uint8_t*& outBits,
                          PictureInfo& outInfo);
    bool DewarpCopy(std::vector<uint8_t>& pixels, PictureInfo& info);
    void KeepLastPicture();
    static void AfterCopy(void* user, cairo_t* context);
    void DrawFrameTime(cairo_t* context);
    void JoinThreads();
    int SendPlayback(const char* command, const char* session, const std::string& extra);
    int SendDevice(const char* action, int param1);
    int SendDevicePath(const std::string& path);
    // The configuration as it stands, for commands sent from other threads
    // while the owner may connect or disconnect.
    NvrMediaConfig CommandConfig();

    render::CNetworkSDKAdapter engineTable;  // bound when a source is configured
    render::FunctionLookup tableLookup = nullptr;  // null: the player's own module
    std::unique_ptr<VideoStage> videoStage;
    CFishEye fishEye;

    media::MediaConfig engineConfig{};
    std::mutex configLock;  // nvrConfig: written by the owner, read by commands from any thread
    NvrMediaConfig nvrConfig{};
    void* adapter = nullptr;

    std::atomic<int> codecFrameType{0};
    std::atomic<int> codecFormat{2};
    std::atomic<int> pictureFormat{2};
    std::atomic<int> codecOptions{0};

    // Stream zone, made from the first time code of a stream.
    std::mutex zoneLock;  // zoneText, zoneOffsetSeconds
    int zoneOffsetSeconds = 0;
    std::string zoneText;
    std::atomic<int> zoneTextReady{0};

    // Sound: the output and the decoder states; the decode thread writes,
    // the host's volume calls open and close.
    std::mutex audioLock;  // audioPlayer, g711Playing, g726State, audio buffers
    std::unique_ptr<audio::WaveOutPlayer> audioPlayer;
    bool g711Playing = false;
    std::unique_ptr<audio::G726State> g726State;
    std::vector<int16_t> audioSamples;

    // Event states, receive thread only.
    uint8_t inputState = 0;
    uint8_t motionState = 0;
    uint8_t videoState = 0x0F;

    std::atomic<int> showFrameTime{0};
    std::atomic<int> decoderEnabled{1};
    std::atomic<int> renderEnabled{1};
    std::atomic<int> localTime{1};
    std::atomic<int> daylightTime{1};
    std::atomic<int> mute{0};
    std::atomic<int> decodeIOnly{0};
    std::atomic<int> stretch{1};
    std::atomic<int> flipUpDown{0};
    std::atomic<int> flipLeftRight{0};
    std::atomic<int> digitalPtz{0};
    std::atomic<int> zoomX{0}, zoomY{0}, zoomWidth{0}, zoomHeight{0};
    std::atomic<int> pipLeft{0}, pipTop{0}, pipRight{0}, pipBottom{0};
    std::atomic<int> showLastFrame{0};
    std::atomic<int> stopRequested{0};
    std::atomic<int> sourceWidth{0}, sourceHeight{0};
    std::atomic<int> running{0};
    std::atomic<int> timeCodeSeconds{0}, timeCodeMilliseconds{0};
    std::atomic<int> frameTimeSeconds{0}, frameTimeMicroseconds{0};
    std::atomic<int> lastDecodedSeconds{0};

    std::mutex renderInfoLock;  // renderInfo
    RenderInfo renderInfo{};

    // Held over decoding, drawing and every use of the last picture, so that
    // a snapshot never reads pixels the decoder is replacing or has freed.
    std::mutex pictureLock;
    bool rendererMade = false;
    PictureInfo lastPictureInfo{};
    const uint8_t* lastPictureBits = nullptr;  // the stage's buffer, or keptPicture
    bool lastPictureReduced = false;           // converted at the window's size, smaller than decoded
    std::vector<uint8_t> keptPicture;          // the last picture once its decoder is gone
    RenderPoint outlinePoints[kFishEyeViews][kFishEyeMaxOutline] = {};  // kept across draws, no allocation

    CPtrQueueEx frameQueue;
    std::thread receiveThread;
    std::thread decodeThread;

    Slot<NetworkLossCallBack> networkLoss;
    Slot<DICallBack> digitalInput;
    Slot<MotionVectorCallBack> motionVector;
    Slot<MotionCallBack> motion;
    Slot<VideoLossCallBack> videoLoss;
    Slot<VideoLossCallBack> videoRecovery;
    Slot<RawDataCallBack> rawData;
    Slot<ImageCallBack> image;
    Slot<AfterRenderCallBack> afterRender;
    Slot<TimeCodeCallBack> timeCode;
    Slot<ResolutionChangeCallBack> resolutionChange;
    Slot<FisheyeResolutionChangeCallBack> fisheyeResolutionChange;
};

// Percent-encodes every byte but the unreserved ones (RFC 3986); false (and
// nothing written) when the text holds a control character.
bool PercentEncodeQueryValue(const char* text, std::string& out);

}  // namespace pipeline::player
