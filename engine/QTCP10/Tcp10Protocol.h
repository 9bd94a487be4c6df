// Wire formats of the vendor TCP 1.0 links: the "VEXo" packet, the login
// record with its MD5 digests, the 48-byte video settings, and the frame a
// 1.0 video packet becomes (a FrameHeader, and in front of a key frame the
// MPEG-4 stream header the camera leaves out). Shared with the multicast 1.0
// receiver, whose frames carry the same 16-byte sub-header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/MediaRecords.h"
#include "engine/net/ControlCallback.h"

namespace engine {

using namespace media;

constexpr uint8_t kTcp10Magic[4] = {'V', 'E', 'X', 'o'};
constexpr size_t kTcp10HeaderSize = 12;
constexpr size_t kTcp10PayloadLimit = 4096;

// Commands and replies (a reply is its request plus 0x10000).
enum : uint32_t {
    kTcp10AskKey = 0,
    kTcp10Login = 1,
    kTcp10JoinSession = 2,
    kTcp10KeepAlive = 3,
    kTcp10Brightness = 4,
    kTcp10Contrast = 5,
    kTcp10Saturation = 6,
    kTcp10Hue = 7,
    kTcp10FrameRate = 8,
    kTcp10DigitalOutput = 13,
    kTcp10SetMotion = 14,
    kTcp10EndSession = 18,
    kTcp10FirstHeader = 20,
    kTcp10GetMotion = 21,
    kTcp10GetVideoInfo = 32,
    kTcp10PrepareStream = 33,
    kTcp10StartVideo = 34,
    kTcp10StopVideo = 35,
    kTcp10Reply = 0x10000,
    kTcp10DigitalInput = 0x1000C,
    kTcp10DigitalInput2 = 0x10014,
    kTcp10MotionState = 0x1000E,
    kTcp10StatusNotice = 0x10013,
};

// The code a control-data callback receives when a control link is lost.
constexpr uint32_t kLinkLostNotice = kControlLinkDropped;

// Video packets: the 16-byte sub-header in front of the MPEG-4 data, and
// the first bytes the video link reads before it knows a packet's length.
constexpr size_t kTcp10SubHeaderSize = 16;
constexpr size_t kTcp10VideoLead = 156;
constexpr size_t kKeyFramePrefixSize = 31;
constexpr uint32_t kTcp10LoginWord = 0x00010200;

// A packet under construction (at most 4096 payload bytes).
class CTCP10Packet {
public:
    virtual ~CTCP10Packet() = default;
    // Magic, command, payload; false (nothing built) when the payload is
    // over the limit.
    bool Build(uint32_t command, const void* payload, size_t length);
    const uint8_t* Data() const { return buffer; }
    size_t Size() const { return length; }

private:
    uint32_t command = 0;
    size_t length = kTcp10HeaderSize;
    uint8_t buffer[kTcp10HeaderSize + kTcp10PayloadLimit + 1]{};
};

// A packet header: false when the magic differs.
bool ParseTcp10Header(const uint8_t header[kTcp10HeaderSize], uint32_t& command, uint32_t& payloadLength);

// 32 lower-case hex digits of the MD5 of a text.
std::string Md5HexDigest(const char* text);

// The 48-byte video settings of a 1.0 camera.
#pragma pack(push, 1)
struct VideoInfo10 {
    uint32_t standard;
    uint32_t unused4;
    uint32_t resolution;
    uint32_t bitRate;
    uint32_t brightness;
    uint32_t contrast;
    uint32_t saturation;
    uint32_t hue;
    uint8_t unused32[8];
    uint16_t frameRate;
    uint16_t fixedRate;
    uint8_t unused44[4];
};
#pragma pack(pop)
static_assert(sizeof(VideoInfo10) == 48);

constexpr size_t kLoginRecordSize = 120;
// The login record: digests of user and password, the key and the camera
// and group addresses (dotted IPv4, 0 when not one).
void BuildLoginRecord(const char* user, const char* password, uint32_t sessionKey, const char* host,
                      const char* group, uint8_t out[kLoginRecordSize]);
// A dotted IPv4 address in network byte order as stored in memory; 0 when
// the text is not one.
uint32_t DottedIPv4(const char* text);

// The 31 bytes put in front of a key frame: stream header for resolution
// code r (0..5) and frame rate f (1..30); both are clamped into range.
const uint8_t* KeyFramePrefix(int resolutionCode, int frameRate);

// The picture type of the first VOP start code within the first `window`
// bytes: 'I', 'P' or 0 when there is none.
char FindVopType(const uint8_t* data, size_t length, size_t window = 101);

// Status bytes a 1.0 frame carries at 17, 18, 19.
struct StatusBytes {
    uint8_t motion = 0;
    uint8_t digitalInput = 3;
    uint8_t status = 1;
};

// The adapter's link-lost flag: set when its control link is lost; while set
// the login link and the multicast receiver stop waiting on time-outs.
using LinkLostFlag = std::atomic<bool>;

// The seven-character production ids of cameras that report digital inputs
// in the direct scale: the comma-separated setting "Tcp10ModelCodes".
bool IsListedCameraModel(const char* reply, size_t length);

// Frame types a 1.0 source hands out as the type out-argument.
inline int Tcp10OutType(uint8_t frameType) { return frameType == 1 ? 1 : (frameType == 2 || frameType == 3) ? 3 : 0; }
// The 1.0 key-frame test: the group-of-VOP start right after the header and
// the stream header in front of a key frame.
bool IsTcp10KeyFrame(const uint8_t* frame, int length);

}  // namespace engine
