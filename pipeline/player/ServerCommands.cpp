// Playback and device commands to a recording or management server: one
// HTTP GET each through the engine's GET helper, answered 200 or 204. Values
// a host passes are percent-encoded into the query; control characters are
// refused, so no caller text can add a header line or end the request line.
#include <array>
#include <cstdio>
#include <string>

#include "engine/http/HttpGet.h"
#include "pipeline/player/Player.h"

#include "base/Codec.h"

namespace pipeline::player {
namespace {

// Builds request paths and sends them along one of two routes. Playback commands pass through
// SendPlayback to the media host and its HTTP port, while device commands pass through
// SendDevicePath to the separate command host with its own login. Both routes work on a copy of
// the configuration from CommandConfig and end in Get, whose bool becomes the 1 or 0 the caller
// sees.
constexpr int kPathBytes = 1024;
constexpr int kAnswerBytes = 4096;
constexpr int kTimeoutSeconds = 5;

// One row per command value: the Action text and whether the caller's
// parameter is sent (else the fixed value).
struct DeviceAction {
    const char* action;
    bool callerParam;
    int fixedParam;
};

// The command value is the row index, so reordering or inserting rows changes what hosts' numbers
// mean. Command 1 with param1 5 sends PANRIGHT and 5; command 0 sends PANTILTSTOP and 0 whatever
// param1 is.
constexpr std::array<DeviceAction, 10> kMoveActions = {{
    {"PANTILTSTOP", false, 0}, {"PANRIGHT", true, 0},     {"PANLEFT", true, 0},
    {"TILTDOWN", true, 0},     {"TILTUP", true, 0},       {"MOVEUPLEFT", true, 0},
    {"MOVEUPRIGHT", true, 0},  {"MOVEDOWNLEFT", true, 0}, {"MOVEDOWNRIGHT", true, 0},
    {"PANTILTHOME", false, 0},
}};
constexpr std::array<DeviceAction, 4> kZoomActions = {{
    {"ZOOMSTOP", false, 0}, {"ZOOMIN", true, 0}, {"ZOOMOUT", true, 0}, {"ZOOMSPEED", true, 0},
}};
// FOCUSAUTO appears twice on purpose of its parameter: command 3 sends 0 and command 4 sends 1.
constexpr std::array<DeviceAction, 5> kFocusActions = {{
    {"FOCUSSTOP", false, 0}, {"FOCUSIN", false, 1}, {"FOCUSOUT", false, 1}, {"FOCUSAUTO", false, 0},
    {"FOCUSAUTO", false, 1},
}};
constexpr std::array<DeviceAction, 4> kIrisActions = {{
    {"IRISSTOP", false, 0}, {"IRISOPEN", false, 1}, {"IRISCLOSE", false, 1}, {"IRISAUTO", false, 1},
}};
// PTZPreset sends param1 without reading the flag, so a row with a fixed value would need a change
// there too.
constexpr std::array<DeviceAction, 4> kPresetActions = {{
    {"PRESETCLEAR", true, 0}, {"PRESETSET", true, 0}, {"PRESETGOTO", true, 0}, {"PRESETTOUR", true, 0},
}};
// One past the last row of kMoveActions, so PTZMove refuses this value and only EPTZMove takes it.
constexpr int kRelativeMoveCommand = 10;

// Gives null for a negative command or one past the table's end; callers turn that into 0 and send
// nothing.
template <size_t N>
const DeviceAction* Lookup(const std::array<DeviceAction, N>& table, int command) {
    return command >= 0 && static_cast<size_t>(command) < N ? &table[static_cast<size_t>(command)] : nullptr;
}

bool Get(const char* host, int port, const char* user, const char* password, const std::string& path) {
    // Port 0 means no server is set. A path of 1024 bytes or more is refused whole, since a
    // shortened one would be a different command.
    if (port == 0 || path.size() >= kPathBytes) return false;
    // The answer is received only because the helper needs a buffer; its content is dropped.
    std::string answer(kAnswerBytes, '\0');
    int received = 0;
    return engine::HttpGetData(host, port, user, password, path.c_str(), nullptr, nullptr, answer.data(), &received,
                               kAnswerBytes, kTimeoutSeconds, kTimeoutSeconds);
}

}  // namespace

// Null counts as empty text and succeeds. On a refusal, out keeps its old value.
bool PercentEncodeQueryValue(const char* text, std::string& out) {
    std::string_view value = text ? text : "";
    // The cast to unsigned matters for UTF-8: where char is signed, a byte such as 0xC3 is
    // negative and would be refused as a control character.
    for (char ch : value)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return false;
    out = base::PercentEncode(value);
    return true;
}

// Returns a copy so that the lock is released before the request, which can take seconds.
NvrMediaConfig CNVRSDK::CommandConfig() {
    std::lock_guard<std::mutex> guard(configLock);
    return nvrConfig;
}

// Only session is encoded here. The text in extra is appended as it stands, so callers must start
// it with & and keep it fit for a query.
int CNVRSDK::SendPlayback(const char* command, const char* session, const std::string& extra) {
    std::string encoded;
    if (!PercentEncodeQueryValue(session, encoded)) return 0;
    const std::string path = std::string("/Media/SyncPlayback/") + command + "?syncsession=" + encoded + extra;
    const NvrMediaConfig config = CommandConfig();
    return Get(config.host, config.httpPort, config.user, config.password, path) ? 1 : 0;
}

int CNVRSDK::SendDevicePath(const std::string& path) {
    const NvrMediaConfig config = CommandConfig();
    return Get(config.commandHost, config.commandPort, config.commandUser, config.commandPassword, path) ? 1 : 0;
}

int CNVRSDK::SendDevice(const char* action, int param1) {
    char path[kPathBytes];
    // The action comes from the tables above, so it needs no encoding and the path fits the buffer
    // easily.
    std::snprintf(path, sizeof path, "/Media/Device/PTZ?deviceid=%d&Action=%s&Param1=%d", CommandConfig().deviceId,
                  action, param1);
    return SendDevicePath(path);
}

int CNVRSDK::SetCurrentTime(const char* session, int64_t seconds, int milliseconds) {
    // The server gets one number in milliseconds: 1700000000 seconds and 250 milliseconds become
    // 1700000000250.
    return SendPlayback("SetCurrentTime", session,
                        "&currenttime=" + std::to_string(seconds * 1000 + static_cast<int64_t>(milliseconds)));
}

int CNVRSDK::SyncCurrentTime(const char* session, int64_t seconds, int milliseconds) {
    return SendPlayback("SyncCurrentTime", session,
                        "&currenttime=" + std::to_string(seconds * 1000 + static_cast<int64_t>(milliseconds)));
}

int CNVRSDK::Play(const char* session) { return SendPlayback("Play", session, ""); }
int CNVRSDK::Pause(const char* session) { return SendPlayback("Pause", session, ""); }
int CNVRSDK::StepPrevious(const char* session) { return SendPlayback("StepPrevious", session, ""); }
int CNVRSDK::StepNext(const char* session) { return SendPlayback("StepNext", session, ""); }

int CNVRSDK::SetPlayMode(const char* session, int forward, float rate) {
    char extra[96];
    // Only the low byte of forward counts, so 256 gives B. A rate of 1.5 is written as 1.500000,
    // and even the largest float fits in the 96 bytes.
    std::snprintf(extra, sizeof extra, "&action=%s&playrate=%f", (forward & 0xFF) ? "F" : "B",
                  static_cast<double>(rate));
    return SendPlayback("SetPlayMode", session, extra);
}

int CNVRSDK::SetDO(int output, const char* value) {
    std::string encoded;
    if (!PercentEncodeQueryValue(value, encoded)) return 0;
    // Output 2 with value 1 ends the path in Output=2,1; the comma is added after encoding and
    // stays literal.
    return SendDevicePath("/Media/Device/setDigitalOutput?deviceid=" + std::to_string(CommandConfig().deviceId) +
                          "&Output=" + std::to_string(output) + "," + encoded);
}

int CNVRSDK::PTZMove(int command, int param1) {
    const auto* row = Lookup(kMoveActions, command);
    return row ? SendDevice(row->action, row->callerParam ? param1 : row->fixedParam) : 0;
}
int CNVRSDK::PTZZoom(int command, int param1) {
    const auto* row = Lookup(kZoomActions, command);
    return row ? SendDevice(row->action, row->callerParam ? param1 : row->fixedParam) : 0;
}
int CNVRSDK::PTZFocus(int command) {
    const auto* row = Lookup(kFocusActions, command);
    // There is no caller parameter here, so the flag is not read and the row's fixed value is
    // sent.
    return row ? SendDevice(row->action, row->fixedParam) : 0;
}
int CNVRSDK::PTZIris(int command) {
    const auto* row = Lookup(kIrisActions, command);
    return row ? SendDevice(row->action, row->fixedParam) : 0;
}
int CNVRSDK::PTZPreset(int command, int param1) {
    const auto* row = Lookup(kPresetActions, command);
    return row ? SendDevice(row->action, param1) : 0;
}

int CNVRSDK::EPTZMove(int command, int param1, int param2, int param3) {
    if (command != kRelativeMoveCommand) return 0;
    char path[kPathBytes];
    // The keys are param1 to param3 in lower case, unlike Param1 in SendDevice, so the two formats
    // are not interchangeable.
    std::snprintf(path, sizeof path, "/Media/Device/PTZ?deviceid=%d&Action=%s&param1=%d&param2=%d&param3=%d",
                  CommandConfig().deviceId, "SETRELATIVE", param1, param2, param3);
    return SendDevicePath(path);
}

}  // namespace pipeline::player
