// The control as its player connection sees it: what the player reports
// (on the player's threads) and the little the connection asks back. The
// connection knows only this, not the control class.
#pragma once

#include <cstdint>

typedef struct _cairo cairo_t;

namespace platform {
class Window;
}

namespace viewer {

class PlayerNotices {
public:
    // From the player's receive and decode threads: they store plain state
    // and post to the control's window; the events follow there.
    virtual void ConnectResult(bool success, int attemptCount, bool serverPlayback) = 0;
    virtual void DigitalInputChanged(int input1, int input2) = 0;
    virtual void VideoLost(uint32_t lostBits) = 0;
    virtual void VideoRecovered(uint32_t presentBits) = 0;
    virtual void RawFrame(int type, const uint8_t* header, int length) = 0;
    virtual void TimeCode(int64_t seconds, int milliseconds, int zoneMinutes, int daylightMinutes) = 0;
    virtual void NetworkLost() = 0;
    virtual void ResolutionChanged(int code, int width, int height) = 0;
    virtual void FisheyeResolutionChanged(int width, int height) = 0;
    virtual void Motion(uint32_t regionBits, int pir) = 0;
    // Draws the overlays over the picture just drawn (the decode thread).
    virtual void DrawOverlays(cairo_t* cr) = 0;

    // Whether a connect or disconnect worker of the control runs (the
    // guarded player calls then wait for it).
    virtual bool WorkerRuns() const = 0;
    // A reconnect loop ended: a disconnect may start again.
    virtual void SetNoDisconnectInProgress(bool value) = 0;
    // Where the player draws now.
    virtual platform::Window& RenderWindow() = 0;

protected:
    ~PlayerNotices() = default;
};

}  // namespace viewer
