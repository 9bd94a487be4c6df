// Camera PTZ of the viewer control: command names to codes, the direction
// commands with their 400 ms throttle and their fallbacks when a server
// refuses diagonals or stops, the direction and speeds of a mouse press
// around the picture's centre, the keyboard, and the mouse-PTZ worker that
// turns wheel notches into timed zooms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/sync/Event.h"
#include "platform/thread/WorkerThread.h"

namespace viewer {

// The connection object's camera commands: 1 accepted, 0 refused (no player,
// or the server did not answer with success).
class PtzSender {
public:
    virtual ~PtzSender() = default;
    virtual bool HasPlayer() = 0;
    virtual int PTZMove(int code, int speed) = 0;
    virtual int PTZZoom(int code, int speed) = 0;
    virtual int PTZFocus(int code, int param) = 0;
    virtual int PTZIris(int code, int param) = 0;
    virtual int PTZPreset(int code, int index) = 0;
    virtual int EPTZMove(int code, int x, int y, int z) = 0;
};

enum class PtzMethod { Move, Zoom, Focus, Iris, Preset };
// The code of a command name for a method; 0 (stop or clear) for any other
// name; -1 for a name of 32 characters or more, which is ignored.
int PtzCode(PtzMethod method, std::string_view name);

// Direction types of DirectionCommand.
namespace direction {
constexpr int kUpLeft = 1, kUp = 2, kUpRight = 3, kLeft = 4, kRight = 5, kDownLeft = 6, kDown = 7,
              kDownRight = 8, kZoomIn = 11, kZoomOut = 12, kMoveTo = 40;
}

// A press at (x, y) around the centre of the video area.
struct MouseDirection {
    int angle = 0;  // whole degrees, 0 to 359, counter-clockwise from the right
    int type = 0;   // direction type of the angle
    int pan = 0, tilt = 0, diagonal = 0;
};
MouseDirection DirectionAt(int x, int y, int centreX, int centreY, int deadZoneX, int deadZoneY);

// Keys of keyboard PTZ (platform::key codes); the direction type of a key.
int KeyDirection(int keyCode);

class CPtzControl {
public:
    explicit CPtzControl(PtzSender& sender, std::function<uint32_t()> nowMs = {});
    ~CPtzControl();

    // Dispatch methods.
    void PTZMove(std::string_view name, int speed, int param2);
    void PTZZoom(std::string_view name, int speed, int param2);
    void PTZFocus(std::string_view name);
    void PTZIris(std::string_view name);
    bool PTZPreset(std::string_view name, int presetIndex);
    void SetPTZSpeed(int pan, int tilt, int zoom);

    // 1 when the throttle let it through and a player took the commands.
    int DirectionCommand(int type, int tiltSpeed, int panSpeed, int diagonalSpeed, int zoomSpeed);
    void StopLastCommand();

    // Keyboard PTZ of the camera (the control checks mousePtzOn and ptzKeysOn).
    void KeyPress(int keyCode);
    void KeyRelease(int keyCode);

    // A left press (or a drag move) at (x, y): the direction command with the
    // speeds of its distance from the centre.
    void MousePress(int x, int y, int centreX, int centreY, int deadZoneX, int deadZoneY);
    // Click-to-point in the EPTZ mode: the offset in picture pixels.
    void MoveToPoint(int x, int y, int centreX, int centreY, int pictureWidth, int pictureHeight,
                     int renderWidth, int renderHeight);

    // The mouse-PTZ worker: wheel notches (positive away from the user)
    // counted up to 5 either way, each zooming for 200 ms.
    void StartMouseWorker(std::function<bool()> mousePtzOn, std::function<bool()> eptzMode);
    void StopMouseWorker();
    void WheelNotch(int delta);

    int LastCommand() const { return lastKeyCommand; }
    int ptzSpeedPan = 3, ptzSpeedTilt = 3, ptzSpeedZoom = 3;

private:
    void MouseWorker();
    uint32_t Now() const;
    void SendDirection(int type, int tilt, int pan, int diagonal, int zoom);

    PtzSender& sender;
    std::function<uint32_t()> nowMs;
    // Shared by the window thread and the mouse-PTZ worker.
    std::atomic<int> lastKeyCommand{0};
    std::atomic<uint32_t> lastKeyTick{0};
    int lastZoomSpeed = -1;
    std::atomic<int> wheelCount{0};
    platform::Event zoomInEvent{false, false}, zoomOutEvent{false, false}, stopEvent{false, false};
    std::function<bool()> mousePtzOn, eptzMode;
    platform::CWorkerThread mouseWorker;
};

}  // namespace viewer
