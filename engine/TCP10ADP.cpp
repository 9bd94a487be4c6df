// The vendor TCP 1.0 adapter (see TCP10ADP.h).
#include "engine/TCP10ADP.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/AUDIOCTRLADP.h"
#include "engine/HttpGet.h"
#include "platform/Registry.h"

namespace engine {

namespace {
constexpr int kModelReplySize = 4096;
constexpr std::string_view kProductionId = "Production ID = ";
constexpr size_t kModelCodeLength = 7;
}  // namespace

// Compares the seven characters after the marker with a comma-separated setting. For "Production
// ID = ABC1234-X" the model is "ABC1234"; with the list "XYZ0001, ABC1234" the second entry
// matches once its leading space is cut. The text ends at the first NUL or at length, whichever
// comes first, so the reply needs no terminator.
bool IsListedCameraModel(const char* reply, size_t length) {
    std::string_view text(reply, strnlen(reply, length));
    size_t at = text.find(kProductionId);
    if (at == std::string_view::npos) return false;
    std::string_view model = text.substr(at + kProductionId.size(), kModelCodeLength);
    // substr returns fewer characters when the reply breaks off inside the code; such a partial
    // code is not compared.
    if (model.size() < kModelCodeLength) return false;
    std::string list = platform::Setting("Tcp10ModelCodes", "");
    size_t start = 0;
    // With <=, a list ending in a comma still yields its blank last entry, which fails the length
    // test before the loop ends.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string_view code = std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!code.empty() && code.front() == ' ') code.remove_prefix(1);
        while (!code.empty() && code.back() == ' ') code.remove_suffix(1);
        if (code.size() == kModelCodeLength && code == model) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

bool IsTcp10KeyFrame(const uint8_t* frame, int length) {
    static constexpr uint8_t kGov[4] = {0, 0, 1, 0xB3};
    constexpr size_t kGovAt = kFrameHeaderSize + kKeyFramePrefixSize;
    // The order matters: the null and length tests must pass before memcmp reads the frame.
    return frame && length > 80 && std::memcmp(frame + kGovAt, kGov, 4) == 0;
}

CTCP10ADP::CTCP10ADP() = default;

CTCP10ADP::~CTCP10ADP() {
    video.Close();
    control.SetClosing(true);
    control.Disconnect();
    login.Close();
}

void CTCP10ADP::MediaConfigChanged() {
    CVendor10CameraADP::MediaConfigChanged();
    video.SetMediaConfig(mediaConfig);
}

void CTCP10ADP::VideoConfigChanged(const VideoInfo10& info) { video.SetVideoInfo(info); }

// The login link supplies the session key that the control and video links must hold before their
// own logins. Any failing step skips the rest and closes all three links, so a false result after
// the first check leaves no half-open session.
bool CTCP10ADP::XConnect() {
    if (control.IsConnected() || video.IsConnected()) return false;  // a session is up: leave it alone
    bool ok = login.Connect() && login.Login();
    if (ok) {
        control.SetSessionKey(login.SessionKey());
        video.SetSessionKey(login.SessionKey());
        // Both links are connected before either logs in, and && stops at the first failure.
        ok = control.Connect() && video.Connect() && control.Login() && video.Login();
    }
    VideoInfo10 info{};
    if (ok) ok = control.GetVideoInfo(&info);
    if (!ok) {
        control.SetClosing(true);
        control.Disconnect();
        login.Close();
        video.Close();
        return false;
    }
    video.SetVideoInfo(info);
    // Its session key has been handed on, so the login link is not needed while the session runs.
    login.Close();
    CheckModel();
    return true;
}

// Runs as an extra after a successful connect: a missing target, a failed request or an unlisted
// model just leaves the flag as it was, and XConnect still returns true.
void CTCP10ADP::CheckModel() {
    CameraCgiTarget target = Target();
    if (target.base.empty()) return;
    // User and password are escaped because a character such as & in them would otherwise split
    // the query.
    std::string request = target.base + "system?USER=" + EscapeCgiValue(target.user.c_str(), target.user.size()) +
                          "&PWD=" + EscapeCgiValue(target.password.c_str(), target.password.size()) + "&SYSTEM_INFO";
    auto reply = std::make_unique<char[]>(kModelReplySize);
    int length = 0;
    if (target.Get(request, reply.get(), kModelReplySize, &length) && IsListedCameraModel(reply.get(), size_t(length)))
        control.SetModelFlag(true);
}

void CTCP10ADP::XDisconnect() {
    login.Close();
    control.SetClosing(true);
    control.Disconnect();
    video.Close();
}

bool CTCP10ADP::XStartStreaming() {
    // Preparation comes before the wait on the video link, and StartVideo is sent only when that
    // wait succeeds.
    control.PrepareStream();
    if (!video.AwaitStart()) return false;
    control.StartVideo();
    return true;
}

// May come from another thread while a frame read waits on the link.
void CTCP10ADP::XStopStreaming() { video.Stop(); }

// Digital input and motion are copied at once, but a non-zero status is held back until the first
// frame has been read. A status of 2 arriving earlier leaves the copied value unchanged, while a 0
// goes through at any time.
void CTCP10ADP::CopyStatus(const StatusBytes& source) {
    StatusBytes& copied = video.CopiedStatus();
    copied.digitalInput = source.digitalInput;
    copied.motion = source.motion;
    if (source.status == 0 || video.FirstFrameRead()) copied.status = source.status;
}

int CTCP10ADP::ReadVideoFrame(uint8_t* buffer, size_t size) { return video.ReadFrame(buffer, size); }

int CTCP10ADP::OutType(uint8_t frameType) const { return Tcp10OutType(frameType); }

}  // namespace engine
