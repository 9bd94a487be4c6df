// TEMP-LEAD
#pragma once
#include <functional>
#include "viewer/PlayerConnection.h"
#include "viewer/interaction/FisheyeImpl.h"
#include "viewer/interaction/PtzControl.h"
namespace viewer {
class ConnectionPtzSender final : public PtzSender {
public:
    explicit ConnectionPtzSender(CPlayerConnection& c) : c(c) {}
    bool HasPlayer() override { return c.IsOpen(); }
    int PTZMove(int code, int speed) override { return c.PTZMove(code, speed, 0); }
    int PTZZoom(int code, int speed) override { return c.PTZZoom(code, speed, 0); }
    int PTZFocus(int code, int p) override { return c.PTZFocus(code, p, 0); }
    int PTZIris(int code, int p) override { return c.PTZIris(code, p, 0); }
    int PTZPreset(int code, int i) override { return c.PTZPreset(code, i, 0); }
    int EPTZMove(int code, int x, int y, int z) override { return c.EPTZMove(code, x, y, z); }
private:
    CPlayerConnection& c;
};
class ConnectionFisheye final : public FisheyeConnection {
public:
    ConnectionFisheye(CPlayerConnection& c, std::function<bool()> w) : c(c), w(std::move(w)) {}
    bool HasPlayer() override { return c.IsOpen(); }
    void SetFisheyePTZMoveTo(int, int, int, int) override {}
    void GetFisheyePTZMoveTo(int, int&, int&, int&) override {}
    void SetFisheyeImageWithPercent(int, float, float, int) override {}
    void GetFisheyeImageWithPercent(int, float&, float&, int&) override {}
    void SetFisheyeRotationAngle(int, float, float) override {}
    void GetFisheyeRotationAngle(int, float&, float&) override {}
    void UseFisheyePanTilt(int) override {}
    void MoveViewByDirection(int, int, int, int) override {}
    void ZoomView(int, int, int) override {}
    void ShowLastFrame() override { c.ShowLastFrame(true); }
    bool WorkerRunning() override { return w && w(); }
private:
    CPlayerConnection& c;
    std::function<bool()> w;
};
}  // namespace viewer
