// The camera CGI command set of the system's own cameras and video servers:
// request texts under "/cgi-bin/", the value tables, the XSendCommand codes,
// and reading and writing VideoConfig and MotionInfo through CGI. Shared by
// the camera control adapters, the camera command channel of the RTSP and
// HTTP adapters and the vendor TCP 2.0 adapters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/MediaRecords.h"

namespace engine {

using namespace media;

// XSendCommand codes of the camera command set.
enum : uint32_t {
    kCmdBrightness = 4,
    kCmdContrast = 5,
    kCmdSaturation = 6,
    kCmdHue = 7,
    kCmdFrameRate = 8,
    kCmdBitRate = 9,
    kCmdResolution = 10,
    kCmdControl54 = 11,
    kCmdDigitalOut = 13,
    kCmdSerialSetting = 17,
    kCmdSaveReboot = 24,
    kCmdAudioData = 55,
    kCmdGetUrl = 0xA0000001u,
    kCmdVariableFps = 0xA0000051u,
};

// Bit-rate names of codes 0..18 ("28K" ... "6M"); "" for any other code.
const char* BitRateName(int code);
// Bit-rate names as a whole settings write sends them: codes 0..12, anything
// else "1.5M".
const char* SettingsBitRateName(int code);
// Serial format name of a code ("8N1" ...); "" for any other code.
const char* SerialFormatName(int code);
// Baud rate of a code (1200 ... 230400); 0 for any other code.
int SerialBaudRate(int code);

// Percent-escapes every byte that is not an ASCII letter or digit, so that a
// user name or password cannot add or change CGI parameters.
std::string EscapeCgiValue(const char* text, size_t limit);

// True for a host name or numeric address (letters, digits, '.', '-', ':',
// '_' and square brackets around an IPv6 address), so that a host text can
// never add a user, a path or a query to a request.
bool CameraHostIsValid(const char* host, size_t limit);

// Where and as whom CGI requests go.
struct CameraCgiTarget {
    std::string base;       // "http://host:port/cgi-bin/", or "/cgi-bin/" with host and port below
    std::string host;       // only for a path base
    int httpPort = 80;
    std::string user;
    std::string password;
    int channel = 0;        // 0: no CHANNEL parameter

    // "<base>mpeg4?USER=..&PWD=..[&CHANNEL=n]"
    std::string Mpeg4Prefix() const;
    // Sends a request text (base included) with 10-second time-outs. The
    // answer (at most answerSize - 1 bytes, zero-terminated) and its length.
    bool Get(const std::string& request, char* answer, int answerSize, int* answerLength) const;
    // "<base>system?USER=..&PWD=..&SAVE_REBOOT"
    std::string SaveRebootRequest() const;
};

// The answer side of an XSendCommand record: takes the caller's buffer and
// clears the stored count (a failed command reports 0 bytes), then stores
// what a CGI request brings into it.
class CgiCommandAnswer {
public:
    explicit CgiCommandAnswer(CommandRecord* command);
    bool Get(const CameraCgiTarget& target, const std::string& request);

private:
    CommandRecord* command;
    char* answer;
    int answerSize;
};

// Builds the CGI parameter of a setting command ("VIDEO_BRIGHTNESS=5", ...)
// for codes 4 to 10, 13 (the CGI form), 17 and 0xA0000051; nullopt for any
// other code or when the data is shorter than the command needs.
std::optional<std::string> CameraCgiParameter(uint32_t code, const void* data, uint32_t length, int sessionValue);
// True for the codes CameraCgiParameter knows.
bool HasCameraCgiParameter(uint32_t code);

// Text of a URL command's data: up to its first zero byte or its length.
std::string CommandText(const void* data, uint32_t length);

// VideoConfig through CGI.
std::string VideoConfigQuery(const CameraCgiTarget& target);
std::string VideoConfigUpdate(const CameraCgiTarget& target, const VideoConfig& config);
// Reads "NAME='value'" pairs of an answer (at most 1023 characters) into config.
void ParseVideoConfigAnswer(const char* answer, size_t length, VideoConfig& config);

// MotionInfo through CGI.
std::string MotionInfoQuery(const CameraCgiTarget& target);
// Empty when the region count is not 1 to 3 (nothing is sent).
std::string MotionInfoUpdate(const CameraCgiTarget& target, const MotionInfo& info);
// Fills a zeroed MotionInfo from an answer.
void ParseMotionInfoAnswer(const char* answer, size_t length, MotionInfo& info);

// XGetVideoConfig of the 2.0 adapters: on success the cache takes the
// answer; the caller gets the cache either way.
void ReadVideoConfig(const CameraCgiTarget& target, VideoConfig& cache, VideoConfig* out);
// XSetVideoConfig / XSetMotionInfo / XGetMotionInfo of the 2.0 adapters.
void WriteVideoConfig(const CameraCgiTarget& target, const VideoConfig& config);
void WriteMotionInfo(const CameraCgiTarget& target, const MotionInfo& info);
void ReadMotionInfo(const CameraCgiTarget& target, MotionInfo* out);

}  // namespace engine
