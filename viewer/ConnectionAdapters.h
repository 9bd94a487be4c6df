// What the control's PTZ and fisheye parts ask of the player, served by the
// control's connection object: the camera commands for CPtzControl and the
// player's fisheye views for CFisheyeImpl.
#pragma once

#include <functional>

#include "viewer/PlayerConnection.h"
#include "viewer/interaction/FisheyeImpl.h"
#include "viewer/interaction/PtzControl.h"

namespace viewer {

class ConnectionPtzSender final : public PtzSender {
public:
    explicit ConnectionPtzSender(CPlayerConnection& conn) : conn(conn) {}
    bool HasPlayer() override;
    int PTZMove(int code, int speed) override;
    int PTZZoom(int code, int speed) override;
    // The server's focus and iris commands carry fixed parameters: `param`
    // is not sent.
    int PTZFocus(int code, int param) override;
    int PTZIris(int code, int param) override;
    int PTZPreset(int code, int index) override;
    int EPTZMove(int code, int x, int y, int z) override;

private:
    CPlayerConnection& conn;
};

class ConnectionFisheye final : public FisheyeConnection {
public:
    // workerRunning: whether the control's connect or disconnect worker
    // runs (the player's values are then not read); none means never.
    ConnectionFisheye(CPlayerConnection& conn, std::function<bool()> workerRunning = {})
        : conn(conn), workerRunning(std::move(workerRunning)) {}
    bool HasPlayer() override;
    void SetFisheyePTZMoveTo(int view, int pan, int tilt, int zoom) override;
    void GetFisheyePTZMoveTo(int view, int& pan, int& tilt, int& zoom) override;
    void SetFisheyeImageWithPercent(int view, float x, float y, int zoom) override;
    void GetFisheyeImageWithPercent(int view, float& x, float& y, int& zoom) override;
    void SetFisheyeRotationAngle(int view, float x, float y) override;
    void GetFisheyeRotationAngle(int view, float& x, float& y) override;
    void UseFisheyePanTilt(int on) override;
    void MoveViewByDirection(int view, int command, int tiltSpeed, int panSpeed) override;
    void ZoomView(int view, int command, int speed) override;
    void ShowLastFrame() override;
    bool WorkerRunning() override;

private:
    CPlayerConnection& conn;
    std::function<bool()> workerRunning;
};

}  // namespace viewer
