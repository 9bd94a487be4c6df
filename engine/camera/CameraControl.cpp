// The camera CGI command set (see CameraControl.h).
#include "engine/camera/CameraControl.h"

#include <algorithm>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/Codec.h"
#include "base/Text.h"
#include "engine/http/HttpGet.h"
#include "engine/bitstream/ResolutionTable.h"

namespace engine {

namespace {

// Turns camera settings into CGI request texts, sends them over HTTP and reads the answers back
// into VideoConfig and MotionInfo records. Constant tables drive both directions: a row pairs a
// parameter name with the functions that write or read its value, so the builders and parsers are
// plain loops over rows. Requests start with the prefix built by CameraCgiTarget and leave through
// its Get, which picks the HTTP call by the form of the request. Nothing is remembered here
// between calls; the video settings cache belongs to the caller.
constexpr int kCgiTimeoutSeconds = 10;
// Room for the answer and its terminator, which is why the parsers look at no more than 1023
// characters.
constexpr size_t kAnswerBufferSize = 1024;
constexpr size_t kAnswerScanLimit = 1023;

// Indexed directly by bit-rate code, so the order is fixed: code 7 is "1M" and code 12 is "3M".
// The range checks in BitRateName and SettingsBitRateName depend on the 19 entries.
constexpr const char* kBitRateNames[] = {"28K", "56K", "128K", "256K", "384K", "500K", "750K",
                                         "1M",  "1.2M", "1.5M", "2M",  "2.5M", "3M",  "3.5M",
                                         "4M",  "4.5M", "5M",  "5.5M", "6M"};

// The standard field matters for resolutions only, where 1 goes with the "P" names; bit-rate rows
// leave it 0.
struct NamedCode {
    const char* name;
    int code;
    int standard;
};

// The order in which an answer's bit rate is compared (leading characters).
constexpr NamedCode kAnswerBitRates[] = {
    {"3M", 12, 0},   {"2.5M", 11, 0}, {"2M", 10, 0},  {"1.5M", 9, 0},  {"1.2M", 8, 0},  {"1M", 7, 0},   {"750K", 6, 0},
    {"500K", 5, 0},  {"384K", 4, 0},  {"256K", 3, 0}, {"128K", 2, 0},  {"56K", 1, 0},   {"28K", 0, 0},
};

// The order in which an answer's resolution name is compared.
constexpr NamedCode kAnswerResolutions[] = {
    {"N720x480", 0, 0},    {"N352x240", 1, 0},    {"N160x112", 2, 0},    {"P720x576", 3, 1},
    {"P352x288", 4, 1},    {"P176x144", 5, 1},    {"N176x120", 6, 0},    {"N640x480", 64, 0},
    {"P640x480", 192, 1},  {"N640x360", 77, 0},   {"N1280x720", 65, 0},  {"N1280x960", 66, 0},
    {"N1280x1024", 67, 0}, {"N1600x1200", 68, 0}, {"N1920x1072", 74, 0}, {"N1920x1080", 69, 0},
    {"N2032x1920", 72, 0}, {"N2592x1944", 75, 0}, {"N2048x1536", 76, 0}, {"N3648x2736", 80, 0},
    {"N2032x1944", 78, 0}, {"N2032x1936", 79, 0}, {"N320x240", 70, 0},   {"N160x120", 71, 0},
    {"N800x480", 81, 0},   {"N800x600", 82, 0},   {"N1024x576", 83, 0},  {"N1024x768", 84, 0},
    {"N1280x800", 85, 0},  {"N1376x768", 86, 0},  {"N1440x912", 87, 0},  {"N1680x1056", 88, 0},
    {"N1920x1440", 89, 0}, {"N3072x2048", 90, 0}, {"N3840x2160", 91, 0}, {"N3860x2160", 92, 0},
    {"P320x192", 132, 1},  {"P384x288", 133, 1},  {"P640x368", 134, 1},  {"P704x576", 135, 1},
    {"P768x576", 136, 1},
};

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A decimal number at the start of text (optional sign); 0 when none.
int LeadingInt(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    // Either sign is consumed, but only '-' sets the flag.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // With a 64-bit long, clamping in each round keeps the next multiplication in range, so
        // 99999999999 ends as 2147483647.
        if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
    }
    return static_cast<int>(negative ? -value : value);
}

// Values pass through C varargs, so they must be plain numbers or char pointers that match the
// format. Text beyond 511 characters is cut.
std::string Format(const char* format, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::optional<int32_t> ReadInt(const void* data, uint32_t length) {
    // Command data arrives as raw bytes with no promised alignment, hence the length check and
    // memcpy instead of a cast. Bytes after the fourth are ignored, and the number is taken in the
    // machine's own byte order.
    if (!data || length < 4) return std::nullopt;
    int32_t value;
    std::memcpy(&value, data, 4);
    return value;
}

// Only the low eight bits of the code count, so 320 is looked up as 64 and gives "N640x480". The
// buffer holds the longest table name with room to spare.
std::string ResolutionText(int code) {
    char name[32] = {};
    ResolutionName(sizeof name, name, static_cast<uint8_t>(code));
    return name;
}

// ---- setting commands (XSendCommand) ----------------------------------------

// The value after "NAME=" for a command's data; nullopt when the data is
// shorter than the command needs.
using CommandValue = std::optional<std::string> (*)(const void* data, uint32_t length, int sessionValue);

// The number is sent as given, without a range check; only missing or short data gives nullopt.
std::optional<std::string> NumberValue(const void* data, uint32_t length, int) {
    auto v = ReadInt(data, length);
    return v ? std::optional(std::to_string(*v)) : std::nullopt;
}

// A code outside 0 to 18 still counts as a value, an empty one, and yields "VIDEO_BITRATE=".
std::optional<std::string> BitRateValue(const void* data, uint32_t length, int) {
    auto v = ReadInt(data, length);
    return v ? std::optional<std::string>(BitRateName(*v)) : std::nullopt;
}

std::optional<std::string> ResolutionValue(const void* data, uint32_t length, int) {
    auto v = ReadInt(data, length);
    return v ? std::optional(ResolutionText(*v)) : std::nullopt;
}

// One byte, the outputs in its high nibble.
std::optional<std::string> DigitalOutputValue(const void* data, uint32_t length, int) {
    if (!data || length < 1) return std::nullopt;
    // The low nibble is dropped: data byte 0xA5 is sent as "0x0a".
    return Format("0x%.2x", static_cast<unsigned>(*static_cast<const uint8_t*>(data) >> 4));
}

// Two bytes: serial format code, baud code.
std::optional<std::string> SerialValue(const void* data, uint32_t length, int) {
    if (!data || length < 2) return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Bytes 24 and 3 give "8E1,9600". The format code is searched in a table, while the baud code
    // is an index.
    return Format("%s,%d", SerialFormatName(bytes[0]), SerialBaudRate(bytes[1]));
}

// The only converter that uses sessionValue, which goes first: session value 1 with data 15 gives
// "1,15".
std::optional<std::string> VariableFpsValue(const void* data, uint32_t length, int sessionValue) {
    auto v = ReadInt(data, length);
    return v ? std::optional(Format("%d,%d", sessionValue, *v)) : std::nullopt;
}

// Ties an XSendCommand code to its CGI name and converter. CameraCgiParameter and
// HasCameraCgiParameter walk the same rows, so a new row extends both at once.
struct CommandParameter {
    uint32_t code;
    std::string_view name;
    CommandValue value;
};

constexpr CommandParameter kCommandParameters[] = {
    {kCmdBrightness, "VIDEO_BRIGHTNESS", NumberValue},
    {kCmdContrast, "VIDEO_CONTRAST", NumberValue},
    {kCmdSaturation, "VIDEO_SATURATION", NumberValue},
    {kCmdHue, "VIDEO_HUE", NumberValue},
    {kCmdFrameRate, "VIDEO_FPS_NUM", NumberValue},
    {kCmdBitRate, "VIDEO_BITRATE", BitRateValue},
    {kCmdResolution, "VIDEO_RESOLUTION", ResolutionValue},
    {kCmdDigitalOut, "DIO_OUTPUT", DigitalOutputValue},
    {kCmdSerialSetting, "SERIAL_SETTING", SerialValue},
    {kCmdVariableFps, "VIDEO_VARIABLE_FPS", VariableFpsValue},
};

// ---- video settings (XGetVideoConfig / XSetVideoConfig) ----------------------

// `value` is the answer's text between the quotes of NAME='value'.
using ReadSetting = void (*)(std::string_view value, VideoConfig& config);
using WriteSetting = std::string (*)(const VideoConfig& config);

// The field is a template argument, not a runtime one, so each instance has the plain signature
// that ReadSetting expects and can stand in a constexpr table.
template <int32_t VideoConfig::*field>
void ReadNumber(std::string_view value, VideoConfig& config) {
    config.*field = LeadingInt(value);
}

template <int32_t VideoConfig::*field>
std::string WriteNumber(const VideoConfig& config) {
    return std::to_string(config.*field);
}

void ReadBitRate(std::string_view value, VideoConfig& config) {
    // Kept when no row matches. The rows end at "3M", so an answer of "4M" reads as code 7.
    config.bitRate = 7;
    for (const NamedCode& row : kAnswerBitRates)
        if (StartsWith(value, row.name)) {
            config.bitRate = row.code;
            break;
        }
}

// Reading yields codes 0 to 12 only, exactly the range SettingsBitRateName can name, so a bit rate
// that was read is written back under the name of its code.
std::string WriteBitRate(const VideoConfig& config) { return SettingsBitRateName(config.bitRate); }

void ReadResolution(std::string_view value, VideoConfig& config) {
    // An unrecognized name reads as P720x576, code 3 with standard 1. Both fields are set together
    // here and in the loop so that they describe the same row.
    config.resolution = 3;
    config.standard = 1;
    for (const NamedCode& row : kAnswerResolutions)
        if (StartsWith(value, row.name)) {
            config.resolution = row.code;
            config.standard = row.standard;
            break;
        }
}

// The standard field is not sent; the camera sees it only as the "N" or "P" that begins the name.
std::string WriteResolution(const VideoConfig& config) { return ResolutionText(config.resolution); }

// One row serves three functions: the query uses the name, the update adds the written value, and
// the answer parser calls read.
struct VideoSetting {
    std::string_view name;
    ReadSetting read;
    WriteSetting write;
};

// In the order the query and the update list them.
constexpr VideoSetting kVideoSettings[] = {
    {"VIDEO_BITRATE", ReadBitRate, WriteBitRate},
    {"VIDEO_RESOLUTION", ReadResolution, WriteResolution},
    {"VIDEO_FPS_NUM", ReadNumber<&VideoConfig::frameRate>, WriteNumber<&VideoConfig::frameRate>},
    {"VIDEO_BRIGHTNESS", ReadNumber<&VideoConfig::brightness>, WriteNumber<&VideoConfig::brightness>},
    {"VIDEO_CONTRAST", ReadNumber<&VideoConfig::contrast>, WriteNumber<&VideoConfig::contrast>},
    {"VIDEO_HUE", ReadNumber<&VideoConfig::hue>, WriteNumber<&VideoConfig::hue>},
    {"VIDEO_SATURATION", ReadNumber<&VideoConfig::saturation>, WriteNumber<&VideoConfig::saturation>},
};

// ---- motion settings answer (XGetMotionInfo) ---------------------------------

// `after` is the answer from behind "NAME=" to its end.
using ReadMotionField = void (*)(std::string_view after, MotionInfo& info);

// A quote, then four characters of hexadecimal ("0x01" or "0001").
void ReadMotionEnabled(std::string_view after, MotionInfo& info) {
    std::string_view digits = after;
    // Drops one character whatever it is, on the assumption that it is the opening quote; the
    // check keeps an empty answer from being shortened.
    if (!digits.empty()) digits.remove_prefix(1);
    digits = digits.substr(0, 4);
    // From "0x01" the digits "01" remain, while "0001" keeps all four; both mean 1.
    if (StartsWith(digits, "0x") || StartsWith(digits, "0X")) digits.remove_prefix(2);
    info.enabled = static_cast<int32_t>(base::ParseHex(base::HexDigitsAtStart(digits), 0xFFFF).value_or(0));
}

// "r,left,top,right,bottom,sensitivity" up to the line end; only regions 1
// to 3 are filled and counted (a count above 3 would be read past the regions).
void ReadMotionStatus(std::string_view after, MotionInfo& info) {
    std::string_view line = after;
    // Cutting at the line end keeps a short status line from taking its missing numbers from the
    // next line.
    size_t lineEnd = line.find('\n');
    if (lineEnd != std::string_view::npos) line = line.substr(0, lineEnd);
    if (!line.empty() && line.front() == '\'') line.remove_prefix(1);
    int numbers[6] = {};
    // Each round reads one number and moves behind the next comma. With "1,10,20,110,80,5" region
    // 1 gets left 10, top 20, width 100, height 60 and sensitivity 5.
    for (int i = 0; i < 6; ++i) {
        numbers[i] = LeadingInt(line);
        size_t comma = line.find(',');
        if (comma == std::string_view::npos) {
            // With no comma left the text becomes empty, so the remaining numbers read as 0.
            line = {};
        } else {
            line.remove_prefix(comma + 1);
        }
    }
    int r = numbers[0];
    // Region numbers start at 1 and array slots at 0. The test must come before any indexing,
    // because r comes straight from the answer.
    if (r >= 1 && r <= 3) {
        ++info.regionCount;
        MotionInfo::Region& region = info.regions[r - 1];
        region.left = numbers[1];
        region.top = numbers[2];
        // The camera speaks in corners, MotionInfo in sizes; MotionInfoUpdate adds left and top
        // again when it writes.
        region.width = numbers[3] - numbers[1];
        region.height = numbers[4] - numbers[2];
        info.sensitivity[r - 1] = numbers[5];
    }
}

struct MotionField {
    std::string_view name;
    ReadMotionField read;
};

constexpr MotionField kMotionFields[] = {
    {"MOTION_ENABLED", ReadMotionEnabled},
    {"MOTION_STATUS", ReadMotionStatus},
};

// True when `text` starts with "NAME=".
bool StartsWithAssignment(std::string_view text, std::string_view name) {
    // The strict size comparison makes the index after the name valid. Requiring '=' there rejects
    // longer names that merely begin with this one.
    return text.size() > name.size() && StartsWith(text, name) && text[name.size()] == '=';
}

struct SerialFormat {
    int code;
    const char* name;
};

// The codes have gaps, so they are searched and cannot serve as indices.
constexpr SerialFormat kSerialFormats[] = {
    {0, "8N1"}, {8, "8O1"}, {24, "8E1"}, {114, "7N2"}, {118, "7E2"}, {122, "7O2"},
};

}  // namespace

const char* BitRateName(int code) {
    return code >= 0 && code <= 18 ? kBitRateNames[code] : "";
}

const char* SettingsBitRateName(int code) {
    // Stops at 12 although the names run to 18: code 13 gives "1.5M" here but "3.5M" from
    // BitRateName.
    return code >= 0 && code <= 12 ? kBitRateNames[code] : "1.5M";
}

const char* SerialFormatName(int code) {
    for (const SerialFormat& row : kSerialFormats)
        if (row.code == code) return row.name;
    return "";
}

int SerialBaudRate(int code) {
    // The position is the code, so 3 is 9600 baud; the upper bound below must match the last
    // entry.
    static constexpr int kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    return code >= 0 && code <= 8 ? kRates[code] : 0;
}

std::string EscapeCgiValue(const char* text, size_t limit) {
    // The text need not be zero-terminated, since at most limit bytes are examined. Null gives an
    // empty value.
    return text ? base::PercentEncode(std::string_view(text, strnlen(text, limit))) : std::string();
}

bool CameraHostIsValid(const char* host, size_t limit) {
    if (!host) return false;
    size_t n = strnlen(host, limit);
    // Reaching the limit means no terminator was found, so with a limit of 4 "cam" can pass but
    // "cam1" cannot.
    if (n == 0 || n == limit) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        // Testing for bytes from 0x80 up first keeps a locale from letting isalnum accept them.
        // The bracket test looks at single characters and does not check that brackets pair up.
        if (c >= 0x80 || !(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_' || c == '[' || c == ']'))
            return false;
    }
    return true;
}

// Parameters are appended with a leading '&', which works because USER already follows the '?'.
// User "a", password "b" and channel 2 on base "/cgi-bin/" give
// "/cgi-bin/mpeg4?USER=a&PWD=b&CHANNEL=2".
std::string CameraCgiTarget::Mpeg4Prefix() const {
    std::string text = base + "mpeg4?USER=" + EscapeCgiValue(user.c_str(), user.size()) +
                       "&PWD=" + EscapeCgiValue(password.c_str(), password.size());
    if (channel != 0) text += "&CHANNEL=" + std::to_string(channel);
    return text;
}

// Goes to "system" instead of "mpeg4", so it does not build on Mpeg4Prefix, and the channel is
// left out.
std::string CameraCgiTarget::SaveRebootRequest() const {
    return base + "system?USER=" + EscapeCgiValue(user.c_str(), user.size()) +
           "&PWD=" + EscapeCgiValue(password.c_str(), password.size()) + "&SAVE_REBOOT";
}

// The record's answerSize is the buffer's capacity on entry and the number of bytes stored on
// return. The capacity must be saved, capped to fit an int, before the body clears the field. A
// null answer buffer counts as capacity 0; the record itself must not be null and must outlive
// this object.
CgiCommandAnswer::CgiCommandAnswer(CommandRecord* command)
    : command(command),
      answer(static_cast<char*>(command->answer)),
      answerSize(answer ? static_cast<int>(std::min<uint32_t>(command->answerSize, 0x7FFFFFFF)) : 0) {
    command->answerSize = 0;
}

bool CgiCommandAnswer::Get(const CameraCgiTarget& target, const std::string& request) {
    int length = 0;
    bool ok = target.Get(request, answer, answerSize, &length);
    // Written after each request, so the record describes the latest one; a failure resets the
    // count to 0 even after an earlier success.
    command->answerSize = ok ? static_cast<uint32_t>(length) : 0;
    return ok;
}

bool CameraCgiTarget::Get(const std::string& request, char* answer, int answerSize, int* answerLength) const {
    int length = 0;
    bool ok;
    // A full URL already names host and port. A path request needs both from the target, along
    // with the user, the password and the time-outs.
    if (StartsWith(request, "http://"))
        ok = HttpGetURL(request.c_str(), answer, &length, answerSize);
    else
        ok = HttpGetDataEx(host.c_str(), answer, user.c_str(), password.c_str(), httpPort, request.c_str(), &length,
                           answerSize, kCgiTimeoutSeconds, kCgiTimeoutSeconds);
    // The caller may pass null when the length is of no interest; after a failure it sees 0,
    // whatever the HTTP call left in length.
    if (answerLength) *answerLength = ok ? length : 0;
    return ok;
}

std::optional<std::string> CameraCgiParameter(uint32_t code, const void* data, uint32_t length, int sessionValue) {
    for (const CommandParameter& row : kCommandParameters) {
        if (row.code != code) continue;
        std::optional<std::string> value = row.value(data, length, sessionValue);
        // Short data and an unknown code look alike to the caller; HasCameraCgiParameter tells
        // them apart.
        if (!value) return std::nullopt;
        return std::string(row.name) + "=" + *value;
    }
    return std::nullopt;
}

bool HasCameraCgiParameter(uint32_t code) {
    for (const CommandParameter& row : kCommandParameters)
        if (row.code == code) return true;
    return false;
}

std::string CommandText(const void* data, uint32_t length) {
    if (!data) return {};
    const char* text = static_cast<const char*>(data);
    // Data without a zero byte is read to exactly length bytes and no further.
    return std::string(text, strnlen(text, length));
}

// A name without '=' asks for the value, as in "&VIDEO_BITRATE&VIDEO_RESOLUTION";
// VideoConfigUpdate sends the same names with values.
std::string VideoConfigQuery(const CameraCgiTarget& target) {
    std::string text = target.Mpeg4Prefix();
    for (const VideoSetting& row : kVideoSettings) {
        text += '&';
        text += row.name;
    }
    return text;
}

// Writes a value for every row, so to change one setting the caller must pass a config whose other
// fields already hold the wanted values.
std::string VideoConfigUpdate(const CameraCgiTarget& target, const VideoConfig& config) {
    std::string text = target.Mpeg4Prefix();
    for (const VideoSetting& row : kVideoSettings) {
        text += '&';
        text += row.name;
        text += '=';
        text += row.write(config);
    }
    return text;
}

void ParseVideoConfigAnswer(const char* answer, size_t length, VideoConfig& config) {
    if (!answer) return;
    std::string_view text(answer, strnlen(answer, std::min(length, kAnswerScanLimit)));
    // Names are looked for at every position, so the order of the pairs and the text between them
    // do not matter. Settings missing from the answer keep their old value in config, and a
    // repeated one takes the last value.
    for (size_t pos = 0; pos < text.size(); ++pos) {
        std::string_view rest = text.substr(pos);
        for (const VideoSetting& row : kVideoSettings) {
            if (!StartsWithAssignment(rest, row.name)) continue;
            // The value starts after the opening quote and runs to the next quote.
            size_t begin = row.name.size() + 2;
            // An answer cut off right behind '=' leaves begin one past the end, where substr would
            // throw; such a pair is skipped.
            if (begin <= rest.size()) {
                // For "VIDEO_HUE='50'" begin is 11 and end is 13, giving "50". Without a closing
                // quote the value runs to the end of the text.
                size_t end = rest.find('\'', begin);
                row.read(rest.substr(begin, end == std::string_view::npos ? rest.npos : end - begin), config);
            }
            break;
        }
    }
}

std::string MotionInfoQuery(const CameraCgiTarget& target) {
    return target.Mpeg4Prefix() + "&MOTION_ENABLED&MOTION_STATUS";
}

std::string MotionInfoUpdate(const CameraCgiTarget& target, const MotionInfo& info) {
    // The bound keeps the loop within the three regions; WriteMotionInfo takes the empty text as
    // the sign to send nothing.
    if (info.regionCount < 1 || info.regionCount > 3) return {};
    std::string text = target.Mpeg4Prefix() + Format("&MOTION_ENABLED=0x%02X", info.enabled == 1 ? 1 : 0);
    // Regions are taken from the front, so the used ones must fill slots 0 to regionCount - 1;
    // they are sent as numbers 1 to regionCount.
    for (int r = 0; r < info.regionCount; ++r) {
        const MotionInfo::Region& region = info.regions[r];
        text += Format("&MOTION_SETTING=%d,%d,%d,%d,%d,%d", r + 1, region.left, region.top,
                       region.left + region.width, region.top + region.height, info.sensitivity[r]);
    }
    return text;
}

void ParseMotionInfoAnswer(const char* answer, size_t length, MotionInfo& info) {
    // Must come first: a null answer then yields an empty record, and ReadMotionStatus counts
    // regions up from zero.
    std::memset(&info, 0, sizeof info);
    if (!answer) return;
    std::string_view text(answer, strnlen(answer, std::min(length, kAnswerScanLimit)));
    for (size_t pos = 0; pos < text.size(); ++pos) {
        std::string_view rest = text.substr(pos);
        for (const MotionField& row : kMotionFields) {
            if (!StartsWithAssignment(rest, row.name)) continue;
            // Hands over everything behind '=', quote included, because each reader finds the end
            // of its own value.
            row.read(rest.substr(row.name.size() + 1), info);
            break;
        }
    }
}

void ReadVideoConfig(const CameraCgiTarget& target, VideoConfig& cache, VideoConfig* out) {
    char answer[kAnswerBufferSize];
    int length = 0;
    // A failed request leaves the cache alone, so the caller then receives the last known
    // settings.
    if (target.Get(VideoConfigQuery(target), answer, sizeof answer, &length))
        ParseVideoConfigAnswer(answer, static_cast<size_t>(length), cache);
    if (out) *out = cache;
}

// The outcome is not reported and the caller's cache is not updated; the answer is received into a
// local buffer and dropped.
void WriteVideoConfig(const CameraCgiTarget& target, const VideoConfig& config) {
    char answer[kAnswerBufferSize];
    target.Get(VideoConfigUpdate(target, config), answer, sizeof answer, nullptr);
}

void WriteMotionInfo(const CameraCgiTarget& target, const MotionInfo& info) {
    std::string request = MotionInfoUpdate(target, info);
    // An empty request means the region count was out of range. The answer is not kept, so no
    // buffer is passed.
    if (!request.empty()) target.Get(request, nullptr, 0, nullptr);
}

void ReadMotionInfo(const CameraCgiTarget& target, MotionInfo* out) {
    if (!out) return;
    char answer[kAnswerBufferSize];
    int length = 0;
    if (!target.Get(MotionInfoQuery(target), answer, sizeof answer, &length)) {
        // Unlike the video settings there is no cache to fall back on, so a failure reports motion
        // detection off with no regions.
        std::memset(out, 0, sizeof *out);
        return;
    }
    ParseMotionInfoAnswer(answer, static_cast<size_t>(length), *out);
}

}  // namespace engine
