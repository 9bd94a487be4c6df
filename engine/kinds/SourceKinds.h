// Source kinds: a camera source is named by three numberings, the viewer's
// MediaType, the player's mode and the engine's media type. Each numbering is
// one table of rows here, and each row holds the traits its callers ask, so
// that no caller compares a number. The viewer's rows name a player mode and
// the player's rows an engine media type: the mapping from one to the next.
//
// The bottom of the engine: includes nothing of it, and every layer above may
// read it.
#pragma once

#include <cstdint>
#include <span>

namespace engine::kinds {

// ---- Engine media types (MediaConfig, XCreate) -------------------------------

// The engine media types the system's own callers create.
enum EngineMediaType : int32_t {
    kMediaRtsp = 3,             // RTSP with RTP over UDP, for the player's RTSP mode
    kMediaServerStream = 23,    // HTTP multipart video from a recording or management server
    kMediaAudioUpload = 103,    // audio sent to a device as an HTTP multipart upload
    kMediaMessageChannel = 111, // a recording server's text message channel
};

// The adapter family XCreate makes for a kind (the vendor families have a 1.0
// and a 2.0 class, which XCreate's version chooses).
enum class Adapter : uint8_t {
    kNone,  // none of its own: the kind is reached only through a relay server
    kVendorTcp,
    kMulticast,
    kRtpUdp,   // RTSP, RTP over UDP or multicast
    kRtpHttp,  // RTSP tunnelled in HTTP
    kRtpTcp,   // RTSP, RTP interleaved on TCP
    kHttpMultipart,
    kMessageChannel,
    kRawFile,
    kFtpRawFile,
    kAviFile,
    kCameraControl,
    kCameraAudioControl,
    kAudioUpload,
};

// Live, or a recording and which file form.
enum class Source : uint8_t { kLive, kRawFile, kAviFile };

// What the camera command session of the RTSP and HTTP adapters does with a
// kind: opens the vendor control link, goes on without one, or refuses.
enum class CommandLink : uint8_t { kRefused, kWithout, kOpened };

// The links a relay server adapter logs in for a kind.
enum class RelayLinks : uint8_t { kNone, kStream, kControlAndStream, kControl };

// Which relay link an operation goes to. kByCode: the play, pause and 0xA0000051
// commands to the stream link, every other command to the control link.
enum class RelayRoute : uint8_t { kNone, kStream, kControl, kByCode };

struct RelayTraits {
    RelayLinks links = RelayLinks::kNone;
    bool openLong = false;                     // the stream link opens with the long source description
    RelayRoute commands = RelayRoute::kNone;   // XSendCommand
    RelayRoute settings = RelayRoute::kNone;   // XGetVideoConfig, XSetVideoConfig (none: zeroed answer)
    RelayRoute motion = RelayRoute::kNone;     // XGetMotionInfo, XSetMotionInfo
};

struct SourceKind {
    int32_t mediaType = 0;
    const char* name = "unknown";
    Adapter adapter = Adapter::kNone;
    Source source = Source::kLive;
    bool video = false;    // delivers video frames
    bool control = false;  // keeps a vendor control link (beside the video, or alone)
    bool sends = false;    // the caller sends data through it (XSendData)
    CommandLink commandLink = CommandLink::kRefused;
    RelayTraits relay;
};

// The relay groups that several kinds share.
constexpr RelayTraits kNoRelay{};
constexpr RelayTraits kRelayLive{RelayLinks::kStream, false, RelayRoute::kByCode, RelayRoute::kStream,
                                  RelayRoute::kStream};
constexpr RelayTraits kRelayLinked{RelayLinks::kControlAndStream, false, RelayRoute::kByCode, RelayRoute::kControl,
                                   RelayRoute::kControl};
constexpr RelayTraits kRelayControl{RelayLinks::kControl, false, RelayRoute::kByCode, RelayRoute::kControl,
                                    RelayRoute::kControl};
constexpr RelayTraits kRelayFile{RelayLinks::kStream, false, RelayRoute::kStream, RelayRoute::kStream,
                                 RelayRoute::kNone};

// One row per engine media type; a type in no row is unknown (XCreate gives
// null, every trait is false). Unnamed traits are false or none.
inline constexpr SourceKind kSourceKinds[] = {
    {.mediaType = 1, .name = "vendor TCP video", .adapter = Adapter::kVendorTcp, .video = true,
     .commandLink = CommandLink::kWithout, .relay = kRelayLive},
    {.mediaType = 2, .name = "multicast video", .adapter = Adapter::kMulticast, .video = true, .relay = kRelayLive},
    {.mediaType = kMediaRtsp, .name = "RTSP over UDP", .adapter = Adapter::kRtpUdp, .video = true, .control = true,
     .commandLink = CommandLink::kOpened, .relay = kRelayLinked},
    {.mediaType = 4, .name = "vendor TCP control", .adapter = Adapter::kVendorTcp, .control = true,
     .relay = kRelayControl},
    {.mediaType = 5, .name = "vendor TCP video and control", .adapter = Adapter::kVendorTcp, .video = true,
     .control = true, .commandLink = CommandLink::kOpened, .relay = kRelayLinked},
    {.mediaType = 6, .name = "multicast video and control", .adapter = Adapter::kMulticast, .video = true,
     .control = true, .relay = kRelayLinked},
    {.mediaType = 7, .name = "RAW file", .adapter = Adapter::kRawFile, .source = Source::kRawFile, .video = true,
     .relay = kRelayFile},
    {.mediaType = 8, .name = "relay server stream", .video = true,
     .relay = {RelayLinks::kStream, false, RelayRoute::kNone, RelayRoute::kStream, RelayRoute::kNone}},
    {.mediaType = 9, .name = "relay server RAW file", .source = Source::kRawFile, .video = true,
     .relay = {RelayLinks::kStream, true, RelayRoute::kStream, RelayRoute::kStream, RelayRoute::kNone}},
    {.mediaType = 10, .name = "RTSP tunnelled in HTTP", .adapter = Adapter::kRtpHttp, .video = true,
     .commandLink = CommandLink::kWithout,
     .relay = {RelayLinks::kStream, false, RelayRoute::kByCode, RelayRoute::kStream, RelayRoute::kNone}},
    {.mediaType = 11, .name = "RTSP tunnelled in HTTP with control", .adapter = Adapter::kRtpHttp, .video = true,
     .control = true, .commandLink = CommandLink::kOpened, .relay = kRelayLinked},
    {.mediaType = 12, .name = "HTTP multipart", .adapter = Adapter::kHttpMultipart, .video = true,
     .relay = {RelayLinks::kStream, false, RelayRoute::kNone, RelayRoute::kNone, RelayRoute::kNone}},
    {.mediaType = 13, .name = "RTSP over UDP with control", .adapter = Adapter::kRtpUdp, .video = true,
     .control = true, .commandLink = CommandLink::kOpened, .relay = kRelayLinked},
    {.mediaType = 14, .name = "RTSP over UDP without control", .adapter = Adapter::kRtpUdp, .video = true,
     .commandLink = CommandLink::kWithout, .relay = kRelayLive},
    {.mediaType = 15, .name = "RTSP interleaved on TCP with control", .adapter = Adapter::kRtpTcp, .video = true,
     .control = true, .commandLink = CommandLink::kOpened, .relay = kNoRelay},
    {.mediaType = 16, .name = "RTSP interleaved on TCP", .adapter = Adapter::kRtpTcp, .video = true,
     .commandLink = CommandLink::kWithout, .relay = kNoRelay},
    {.mediaType = 17, .name = "HTTP multipart from a camera", .adapter = Adapter::kHttpMultipart, .video = true,
     .commandLink = CommandLink::kWithout,
     .relay = {RelayLinks::kStream, false, RelayRoute::kByCode, RelayRoute::kStream, RelayRoute::kNone}},
    {.mediaType = 18, .name = "HTTP multipart with control", .adapter = Adapter::kHttpMultipart, .video = true,
     .control = true, .commandLink = CommandLink::kOpened, .relay = kNoRelay},
    {.mediaType = 20, .name = "server message channel", .adapter = Adapter::kMessageChannel, .relay = kNoRelay},
    {.mediaType = 21, .name = "RAW file over FTP", .adapter = Adapter::kFtpRawFile, .source = Source::kRawFile,
     .video = true, .relay = kNoRelay},
    {.mediaType = kMediaServerStream, .name = "server HTTP multipart", .adapter = Adapter::kHttpMultipart,
     .video = true, .commandLink = CommandLink::kWithout, .relay = kNoRelay},
    {.mediaType = 60, .name = "AVI file", .adapter = Adapter::kAviFile, .source = Source::kAviFile, .video = true,
     .relay = kRelayFile},
    {.mediaType = 101, .name = "camera control", .adapter = Adapter::kCameraControl, .control = true,
     .relay = kNoRelay},
    {.mediaType = 102, .name = "camera control with audio", .adapter = Adapter::kCameraAudioControl,
     .control = true, .sends = true, .relay = kNoRelay},
    {.mediaType = kMediaAudioUpload, .name = "audio upload over HTTP", .adapter = Adapter::kAudioUpload,
     .sends = true, .relay = kNoRelay},
    {.mediaType = 110, .name = "server message channel, sending too", .adapter = Adapter::kMessageChannel,
     .sends = true, .relay = kNoRelay},
    {.mediaType = kMediaMessageChannel, .name = "server message channel", .adapter = Adapter::kMessageChannel,
     .relay = kNoRelay},
};

// The row of a media type; for a type in no row, the unknown row (media type
// 0, every trait false: no adapter, no links).
const SourceKind& KindOf(int32_t mediaType);
std::span<const SourceKind> SourceKinds();

// The vendor TCP kind with a control link and no video: no stream is opened.
constexpr bool ControlOnly(const SourceKind& kind) {
    return kind.adapter == Adapter::kVendorTcp && kind.control && !kind.video;
}
constexpr bool IsFile(const SourceKind& kind) { return kind.source != Source::kLive; }
constexpr bool IsRtsp(const SourceKind& kind) {
    return kind.adapter == Adapter::kRtpUdp || kind.adapter == Adapter::kRtpHttp || kind.adapter == Adapter::kRtpTcp;
}
// A recording a relay server plays: begin and end times, file information
// and the key-frame command.
constexpr bool IsRelayFile(const SourceKind& kind) { return IsFile(kind) && kind.relay.links != RelayLinks::kNone; }
// A RAW recording a relay server plays: the stream link asks its times as it
// opens and holds the playback commands to the paused state.
constexpr bool IsRelayRawFile(const SourceKind& kind) {
    return kind.source == Source::kRawFile && kind.relay.links != RelayLinks::kNone;
}

// ---- Player modes (NvrMediaConfig playerMode) ---------------------------------

enum PlayerMode : int32_t {
    kModeNone = 0,
    kModeNoAdapter = 1,       // the player makes no stream adapter for it
    kModeServerLive = 2,      // HTTP multipart video
    kModeAudioUpload = 3,     // HTTP audio upload
    kModeRtsp = 4,            // RTSP with RTP over UDP
    kModeServerPlayback = 5,  // HTTP multipart video of a recording
};

struct PlayerModeRow {
    int32_t mode = kModeNone;
    const char* name = "none";
    int32_t mediaType = 0;  // the engine media type the player creates; 0: no adapter
    bool threads = false;   // a receive and a decode thread run while it streams
    bool playback = false;  // a recording: the receive thread of playback starts first
};

inline constexpr PlayerModeRow kPlayerModes[] = {
    {.mode = kModeNoAdapter, .name = "no adapter"},
    {.mode = kModeServerLive, .name = "server live", .mediaType = kMediaServerStream, .threads = true},
    {.mode = kModeAudioUpload, .name = "audio upload", .mediaType = kMediaAudioUpload},
    {.mode = kModeRtsp, .name = "RTSP", .mediaType = kMediaRtsp, .threads = true},
    {.mode = kModeServerPlayback, .name = "server playback", .mediaType = kMediaServerStream, .threads = true,
     .playback = true},
};

constexpr bool MakesAdapter(const PlayerModeRow& row) { return row.mediaType != 0; }

// The row of a mode; for a mode in no row, the row of mode 0 (no adapter).
const PlayerModeRow& PlayerModeOf(int32_t mode);
std::span<const PlayerModeRow> PlayerModes();

// ---- Viewer media types (the control's MediaType property) --------------------

struct ViewerKind {
    int32_t mediaType = 0;
    const char* name = "other";
    int32_t playerMode = kModeNone;  // none: a connect sets nothing of the source
    bool streamId = false;           // a connect sets the stream id (VideoStreamID)
    bool rtspPort = false;           // ... the RTSP port
    bool path = false;               // ... the path (URI)
    bool serverPlayback = false;     // a server's recording: its zone in the title, no alarms there
    bool motionSetup = false;        // motion regions can be set up on it
    bool playbackMethods = true;     // the server playback methods act on it
};

inline constexpr ViewerKind kViewerKinds[] = {
    {.mediaType = 2, .name = "server playback", .playerMode = kModeServerPlayback, .path = true,
     .serverPlayback = true},
    {.mediaType = 3, .name = "camera the player does not reach", .playerMode = kModeNoAdapter, .streamId = true,
     .playbackMethods = false},
    {.mediaType = 7, .name = "RTSP", .playerMode = kModeRtsp, .streamId = true, .rtspPort = true, .path = true,
     .motionSetup = true},
    {.mediaType = 8, .name = "live HTTP", .playerMode = kModeServerLive, .streamId = true, .path = true,
     .motionSetup = true},
    {.mediaType = 12, .name = "RTSP", .playerMode = kModeRtsp, .streamId = true, .rtspPort = true, .path = true,
     .motionSetup = true},
};

// The row of a MediaType; for one in no row, the row "other" (media type 0:
// no player mode, nothing set, playback methods act).
const ViewerKind& ViewerKindOf(int32_t mediaType);
std::span<const ViewerKind> ViewerKinds();

}  // namespace engine::kinds
