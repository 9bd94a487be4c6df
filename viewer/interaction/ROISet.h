// The region editor: the control's tamper, motion and event regions, the
// modes a page switches, the mouse gestures that draw, focus, move and
// reshape motion regions, and the region events. The control owns one set,
// hands it its mouse input while it shows and edits motion regions, tells it
// where the picture is drawn, and lets it draw after each rendered picture.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "viewer/interaction/ROI.h"

namespace viewer {

// Region events as the control fires them; the control adds its ID as the
// first argument. Called on the thread that drove the set (the window
// thread), never while the set's lock is held, so a handler may call back
// into the set or disconnect the control.
class RegionEventSink {
public:
    virtual ~RegionEventSink() = default;
    virtual void OnROICountChanged(int type, int count) = 0;
    virtual void OnROIMouseKeyUp(int button, int x, int y, int type, int index, int isTop, int isBottom) = 0;
    virtual void OnROIFocus(int button, int type, int index, int isTop, int isBottom) = 0;
    virtual void OnROINoFocus(int button, int flag) = 0;
};

// Cursor slots the control maps to its cursors.
namespace roicursor {
constexpr int kArrow = 36, kAddPoint = 40, kClosePolygon = 41, kMove = 42, kRectangle = 43;
}

class CROISet {
public:
    explicit CROISet(RegionEventSink* sink = nullptr);
    ~CROISet();

    // Script operations; `type` 0 tamper, 1 motion, any other changes nothing.
    uint32_t GetStyle() const { return roiStyle; }
    void SetStyle(uint32_t style) { roiStyle = style; }
    int EnableDisplay(int type, bool on);
    int EnableEditMode(int type, bool on);
    int EnableAddMode(int type, bool on);
    bool IsShown(int type) const { return ValidType(type) && display[type]; }
    bool IsEditMode(int type) const { return ValidType(type) && editMode[type]; }
    bool IsAddMode(int type) const { return ValidType(type) && addMode[type]; }
    int AddROI(int type);
    int RemoveROI(int type, int index);
    int ClearAllROI(int type);
    int BringForward(int type, int index);
    int SendBackward(int type, int index);
    int SetAttribute(int type, int index, const std::string& name, const std::string& value);
    std::string GetAttribute(int type, int index, const std::string& name) const;

    // Region settings XML: 0 for an empty text, else 1 (whether or not it parsed).
    int SetROIXML(const std::string& text);
    std::string GetROIXML() const;
    int SetROIEvent(const std::string& text);

    // Control side.
    void SetDisplayArea(const AreaRect& area);
    void SetDrawingSize(int cx, int cy);
    void SetPictureSize(int w, int h);
    void SetCurrentTime(int64_t ms);
    void DrawRegions(cairo_t* cr);

    // Mouse, in window pixels. Buttons: 1 left, 2 middle, 3 right.
    void RegionMouseDown(int x, int y, bool& handled);
    int RegionMouseMove(int x, int y, int cursor);
    // handled: the release reached a focused region (OnROIMouseKeyUp fired).
    void RegionMouseUp(int x, int y, bool& handled);
    void RegionButtonDown(int button, int x, int y, bool& handled);
    void RegionButtonUp(int button, int x, int y, bool& handled);
    void CancelRegionInProgress();

    // One window mouse message (platform::msg) routed to the above; false for
    // other messages. `cursor` takes the slot of a move.
    bool HandleMouseMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, int& cursor, bool& handled);

    // Inspection.
    size_t Count(int type) const;
    std::vector<int> Indexes(int type) const;  // bottom to top
    std::vector<PointF> RegionPoints(int type, int index) const;
    bool HasRegionInProgress() const;
    size_t EventRegionCount() const;

private:
    static bool ValidType(int type) { return type == 0 || type == 1; }
    std::vector<std::unique_ptr<CROI>>& List(int type) { return type == 0 ? tamper : motion; }
    const std::vector<std::unique_ptr<CROI>>& List(int type) const { return type == 0 ? tamper : motion; }
    std::unique_ptr<CROI> NewRegion(int type) const;
    int NextFreeNumber(int type) const;
    CROI* FocusTarget();
    void Queue(std::function<void()> event);
    void FlushEvents();

    RegionEventSink* sink;
    mutable std::recursive_mutex roiSetLock;  // the three lists, the region in progress, pending events
    std::vector<std::unique_ptr<CROI>> tamper, motion, events;
    std::unique_ptr<CROI> inProgress;
    std::vector<std::function<void()>> pendingEvents;

    float pointerX = -1, pointerY = -1;
    uint32_t roiStyle = ROI_STYLE_POLYGON;
    int addMode[2] = {0, 0}, editMode[2] = {0, 0}, display[2] = {0, 0};
    int defaultSensitivity[2] = {50, 50}, defaultCover[2] = {0, 0}, defaultFocus[2] = {0, 0};
    int focusIndex = 0;
    int grabbedVertex = -1;
    bool dragging = false, inside = false, vertexDrag = false;
    int pictureWidth = 0, pictureHeight = 0;
    int lastX = 0, lastY = 0;
    AreaRect displayArea;
    int drawCx = 0, drawCy = 0;
    int64_t currentTime = 0;
};

}  // namespace viewer
