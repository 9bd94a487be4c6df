// The vendor TCP 1.0 adapter (see TCP10ADP.h).
#include "engine/adapters/QTCP10/TCP10ADP.h"

#include <memory>
#include <string>

#include "engine/adapters/camera/AUDIOCTRLADP.h"
#include "engine/http/HttpGet.h"
#include "platform/registry/Registry.h"

namespace engine {

namespace {
// Runs a camera session over three links. XConnect logs in on a short-lived login link, hands its
// session key to the control and video links, logs those in and passes the video settings read
// from control to video. XStartStreaming then asks for video over the control link, and frames are
// read from the video link.
constexpr int kModelReplySize = 4096;
}  // namespace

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

bool CTCP10ADP::XConnect() {
    if (control.IsConnected() || video.IsConnected()) return false;  // a session is up: leave it alone
    bool ok = login.Connect() && login.Login();
    if (ok) {
        control.SetSessionKey(login.SessionKey());
        video.SetSessionKey(login.SessionKey());
        // The chain stops at the first failure; both links are connected, with their keys already
        // set, before either logs in.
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
    login.Close();
    CheckModel();
    return true;
}

// Best effort: an empty CGI base, a failed request or an unlisted model leaves the flag as it was,
// and XConnect still succeeds.
void CTCP10ADP::CheckModel() {
    CameraCgiTarget target = Target();
    if (target.base.empty()) return;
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
    control.PrepareStream();
    // The video link is made ready before the control link asks for video; if it refuses,
    // StartVideo is not sent.
    if (!video.AwaitStart()) return false;
    control.StartVideo();
    return true;
}

// May come from another thread while a frame read waits on the link.
void CTCP10ADP::XStopStreaming() { video.Stop(); }

void CTCP10ADP::CopyStatus(const StatusBytes& source) {
    StatusBytes& copied = video.CopiedStatus();
    copied.digitalInput = source.digitalInput;
    copied.motion = source.motion;
    // A zero status passes at once, but a non-zero one waits for the first frame: a status of 2
    // before that leaves the copied value unchanged, though the two fields above are already
    // updated.
    if (source.status == 0 || video.FirstFrameRead()) copied.status = source.status;
}

int CTCP10ADP::ReadVideoFrame(uint8_t* buffer, size_t size) { return video.ReadFrame(buffer, size); }

int CTCP10ADP::OutType(uint8_t frameType) const { return Tcp10OutType(frameType); }

}  // namespace engine
