// The connection object behind the control's PTZ and fisheye parts.
#include "viewer/ConnectionAdapters.h"

namespace viewer {

// An open connection is what counts as having a player. The connection is held by reference, so it
// must outlive this object.
bool ConnectionPtzSender::HasPlayer() { return conn.IsOpen(); }
int ConnectionPtzSender::PTZMove(int code, int speed) { return conn.PTZMove(code, speed); }
int ConnectionPtzSender::PTZZoom(int code, int speed) { return conn.PTZZoom(code, speed); }
// The second parameter exists only to match the interface and is left unnamed because it is
// dropped here.
int ConnectionPtzSender::PTZFocus(int code, int) { return conn.PTZFocus(code); }
int ConnectionPtzSender::PTZIris(int code, int) { return conn.PTZIris(code); }
int ConnectionPtzSender::PTZPreset(int code, int index) { return conn.PTZPreset(code, index); }
int ConnectionPtzSender::EPTZMove(int code, int x, int y, int z) { return conn.EPTZMove(code, x, y, z); }

bool ConnectionFisheye::HasPlayer() { return conn.IsOpen(); }

void ConnectionFisheye::SetFisheyePTZMoveTo(int view, int pan, int tilt, int zoom) {
    conn.SetFisheyePTZMoveTo(view, pan, tilt, zoom);
}

// The caller's own variables are handed on by reference, so whatever the connection writes reaches
// them directly.
void ConnectionFisheye::GetFisheyePTZMoveTo(int view, int& pan, int& tilt, int& zoom) {
    conn.GetFisheyePTZMoveTo(view, pan, tilt, zoom);
}

void ConnectionFisheye::SetFisheyeImageWithPercent(int view, float x, float y, int zoom) {
    conn.SetFisheyeImageWithPercent(view, x, y, zoom);
}

void ConnectionFisheye::GetFisheyeImageWithPercent(int view, float& x, float& y, int& zoom) {
    conn.GetFisheyeImageWithPercent(view, x, y, zoom);
}

void ConnectionFisheye::SetFisheyeRotationAngle(int view, float x, float y) {
    conn.SetFisheyeRotationAngle(view, x, y);
}

// The connection works in doubles, so the floats are widened first and narrowed after. Starting
// from the caller's values matters: a float survives the trip through double unchanged, so angles
// nobody wrote come back as they were.
void ConnectionFisheye::GetFisheyeRotationAngle(int view, float& x, float& y) {
    // Outputs stay as the caller set them when no player answers.
    double wideX = x, wideY = y;
    conn.GetFisheyeRotationAngle(view, wideX, wideY);
    x = static_cast<float>(wideX);
    y = static_cast<float>(wideY);
}

void ConnectionFisheye::UseFisheyePanTilt(int on) { conn.UseFisheyePanTilt(on); }

// Tilt speed comes before pan speed. Both are int, so a swapped pair would still compile.
void ConnectionFisheye::MoveViewByDirection(int view, int command, int tiltSpeed, int panSpeed) {
    conn.MoveViewByDirection(view, command, tiltSpeed, panSpeed);
}

void ConnectionFisheye::ZoomView(int view, int command, int speed) { conn.ZoomView(view, command, speed); }

void ConnectionFisheye::ShowLastFrame() { conn.ShowLastFrame(true); }

// The first test is for an empty function, since calling an empty std::function throws; without a
// callback the answer is false.
bool ConnectionFisheye::WorkerRunning() { return workerRunning && workerRunning(); }

}  // namespace viewer
