// The viewer control's own model of a fisheye camera's views: mode, lens,
// where each of up to four views looks and how it is rotated, which views
// have the focus and where they lie in the window, the image circle, the
// continuous moves of the focused view, and the settings texts a page reads
// and writes. The connection object copies it into every new player.
#pragma once

#include <cairo.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/sync/Event.h"
#include "platform/thread/WorkerThread.h"
#include "viewer/interaction/ROI.h"

namespace viewer {

// What the view state asks of the control's connection object (the player's
// fisheye views). Without a player open, HasPlayer is false and the rest is
// not called.
class FisheyeConnection {
public:
    virtual ~FisheyeConnection() = default;
    virtual bool HasPlayer() = 0;
    virtual void SetFisheyePTZMoveTo(int view, int pan, int tilt, int zoom) = 0;
    virtual void GetFisheyePTZMoveTo(int view, int& pan, int& tilt, int& zoom) = 0;
    virtual void SetFisheyeImageWithPercent(int view, float x, float y, int zoom) = 0;
    virtual void GetFisheyeImageWithPercent(int view, float& x, float& y, int& zoom) = 0;
    virtual void SetFisheyeRotationAngle(int view, float x, float y) = 0;
    virtual void GetFisheyeRotationAngle(int view, float& x, float& y) = 0;
    virtual void UseFisheyePanTilt(int on) = 0;
    virtual void MoveViewByDirection(int view, int command, int tiltSpeed, int panSpeed) = 0;
    virtual void ZoomView(int view, int command, int speed) = 0;
    virtual void ShowLastFrame() = 0;
    // A connect or disconnect worker runs: the player's values are not read.
    virtual bool WorkerRunning() { return false; }
};

// What the fisheye dispatch members need of the control: its flags, digital
// PTZ (the panorama modes zoom digitally) and its events, fired with its ID.
class FisheyeControl {
public:
    virtual ~FisheyeControl() = default;
    virtual bool EmptyPicture() = 0;
    virtual bool PtzKeysOn() = 0;
    virtual bool DigitallyZoomed() = 0;
    virtual bool FisheyeAsDigital() = 0;
    virtual void SetFisheyeAsDigital(bool on) = 0;
    virtual void EnableMouseDigitalPTZ(bool on) = 0;
    // DigitalPTZMove/DigitalPTZZoom: 1 when digital PTZ took the command.
    virtual long DigitalPtzCommand(std::string_view name, int p1, int p2) = 0;
    virtual void FireFisheyeSettingChange() = 0;
    virtual void FireFisheyeToDigital(int view, int kind, int isDigital) = 0;
};

struct FisheyeView {
    int index = 0;
    AreaRect rect;
    float percentX = 0, percentY = 0;
    int pan = 0, tilt = 0, zoom = 256;
    float rotationX = 1.0f, rotationY = 1.0f;
    int focused = 0;
    int kind = 0;
};

// Views a mode shows: 1, 2, 3 or 4.
int FisheyeViewCount(int mode);
// Fisheye command numbers: "PANLEFT" 1 ... "ZOOMOUT" 10, anything else 0.
int FisheyeCommandCode(std::string_view name);

class CFisheyeImpl {
public:
    explicit CFisheyeImpl(FisheyeConnection& conn);
    virtual ~CFisheyeImpl();

    void SetEnabled(int on) { enabled = on; }
    int IsEnabled() const { return enabled; }
    void SetModule(int m) { module = m, autoCentre = 0; }
    int GetModule() const { return module; }
    int GetMode() const { return mode; }
    int GetAutoCentre() const { return autoCentre; }

    void SetModeDefaults(int mode);
    void LayoutViews(int mode);
    void LayoutDefaultViews(int mode, int left, int top, int right, int bottom);
    void SetAreaRect(int left, int top, int right, int bottom);

    // A view index outside 0 to 3 is refused (false) and touches nothing.
    bool SetViewPosition(int view, float x, float y, int zoom, int panTiltForm);
    bool GetViewPosition(int view, float& x, float& y, int& zoom, int panTiltForm) const;
    bool SetRotation(int view, float x, float y);
    bool GetRotation(int view, float& x, float& y) const;
    int GetKind(int view) const;
    const FisheyeView& View(int view) const { return views[view & 3]; }
    const FisheyeView& DefaultView(int view) const { return defaultViews[view & 3]; }

    bool SetFocus(int view, int on);
    void ClearFocus();
    void FocusAt(int x, int y);
    int FocusedView() const;
    int ViewAt(int x, int y) const;
    bool IsFocused(int view) const;
    bool IsSingleDewarpMode() const { return mode == 0 || mode == 2 || mode == 5; }
    bool IsDoublePanoramaMode() const { return mode == 4 || mode == 7; }
    bool FocusedDewarpView() const;
    bool PanoramaFocused() const;
    int CursorAt(int x, int y, int view) const;
    // 0 for modes 0 to 7; in 20 unless view 1 is focused; in 23 and 25 unless view 0 is; else 1.
    int FocusMarkAllowed() const;
    bool FocusedViewCentre(int& x, int& y, int& index) const;
    // Click-to-point: the offset of (x, y) from the centre of the focused
    // view's default rectangle (in the single dewarp modes from the centre of
    // `given`, scaled to scaledW x scaledH), x to the right, y upward.
    bool PointToViewOffset(int x, int y, const AreaRect& given, int scaledW, int scaledH, int& dx, int& dy) const;
    void DragSpeed(int x1, int y1, int x2, int y2, int view, int& sx, int& sy) const;

    // Continuous moves: command 0 makes the worker wait.
    void Command(std::string_view name, int p1, int p2);
    int CurrentCommand() const { return command; }
    int PanSpeed() const { return panSpeed; }
    int TiltSpeed() const { return tiltSpeed; }
    void WheelZoom(int speed, int delta);
    void StartWorker(std::function<bool()> emptyPicture = {});
    void StopWorker();
    bool IsWorkerRunning() const { return running; }

    // Dispatch members.
    long FisheyeMove(std::string_view name, int p1, int p2, FisheyeControl& control);
    long FisheyeZoom(std::string_view name, int p1, int p2, FisheyeControl& control);
    void EnableMouseFisheyePTZ(FisheyeControl& control);
    void DisableMouseFisheyePTZ(FisheyeControl& control);
    long EnableAbsPosition() const;

    // Drawing over the picture (the overlay pass selects colour and width).
    void DrawFocusFrames(cairo_t* cr) const;
    void DrawFocusCrosses(cairo_t* cr, int view) const;
    void DrawCircle(cairo_t* cr) const;
    void DrawHandles(cairo_t* cr) const;
    void DrawCentreMark(cairo_t* cr) const;

    // Circle editor on the screen.
    bool HandleAt(int x, int y, int& index) const;
    bool InCircle(int x, int y) const;
    bool InPicture(int x, int y) const;
    void SetScreenCentre(int x, int y);
    void SetScreenRadius(int r);
    bool RadiusInRange(int r, int direction);
    void GetScreenCentre(int& x, int& y) const { x = screenCentreX, y = screenCentreY; }

    // Circle.
    void SetPictureRect(int left, int top, int right, int bottom);
    void SetCircle(int userFlag, int cx, int cy, int r, int w, int h, bool commit);
    void GetCircle(int& cx, int& cy, int& r, int& w, int& h) const;
    int IsUserCircle() const { return userCircle; }
    void SetUserCircle(int on) { userCircle = on; }
    void BeginEndEdit(bool on);
    bool IsEditing() const { return editing; }
    int GetScreenRadius() const { return screenRadius; }

    // Texts of the dispatch interface.
    std::string SettingsText(bool json) const;
    std::string DefaultPositionsJson() const;
    std::string CircleJson() const;
    // The compact settings text read back: mode and module go through the
    // callbacks (the control's property setters). 0 for a text longer than
    // 255 characters, a group longer than 127 or more than four views.
    int SetSettingsText(std::string_view text, const std::function<void(int)>& putMode,
                        const std::function<void(int)>& putModule);

private:
    void Worker();
    void SwitchPanoramaToDigital(bool digital, FisheyeControl& control);
    AreaRect HandleRect(int index) const;
    static void Layout(FisheyeView* target, int mode, const AreaRect& area, bool setFocus);

    FisheyeConnection& conn;
    AreaRect areaRect, pictureRect;
    int minRadius = 0;
    int enabled = 0;
    FisheyeView views[4], defaultViews[4];
    int mode = 0, module = 0, autoCentre = 0;
    std::atomic<int> tiltSpeed{1}, panSpeed{1}, zoomSpeed{1}, command{0};
    platform::Event moveEvent{true, false};
    std::atomic<bool> running{false};
    std::function<bool()> emptyPicture;
    platform::CWorkerThread worker;

    int userCircle = 0, editing = 0, maxRadius = 0;
    int centreX = 0, centreY = 0, radius = 0, imageWidth = 0, imageHeight = 0;
    int screenCentreX = 0, screenCentreY = 0, screenRadius = 0;
    float centreRatioX = 0, centreRatioY = 0, radiusRatio = 0;
    struct SavedCircle {
        int userCircle, centreX, centreY, radius, imageWidth, imageHeight;
        float centreRatioX, centreRatioY, radiusRatio;
    } savedCircle{};
};

}  // namespace viewer
