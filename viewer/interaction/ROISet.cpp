// The region editor's set of regions, its modes, mouse gestures and events.
#include "viewer/interaction/ROISet.h"

#include <algorithm>
#include <cstdlib>

#include "platform/window/Window.h"

namespace viewer {

// A null sink is allowed: Queue then drops every event, so the handlers can use sink without
// testing it. A sink that is given must stay alive as long as events can still be flushed.
CROISet::CROISet(RegionEventSink* sink) : sink(sink) {}
CROISet::~CROISet() = default;

// Callers already hold roiSetLock when they queue an event, so the lock is taken a second time
// here and has to be a recursive one.
void CROISet::Queue(std::function<void()> event) {
    std::lock_guard lock(roiSetLock);
    if (sink) pendingEvents.push_back(std::move(event));
}

// Events go out only after the set's lock is released: a handler that
// disconnects or reenters the control must not meet a drawing thread that
// waits on this lock.
void CROISet::FlushEvents() {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(roiSetLock);
        // The swap empties the shared list in one step, so each event goes out once. Events that a
        // handler queues land in the fresh list and wait for the next flush, which may be a nested
        // one.
        due.swap(pendingEvents);
    }
    for (auto& event : due) event();
}

// The type must already be valid, as it indexes the default arrays. The region comes back without
// a number and outside any list; the caller sets both under the lock.
std::unique_ptr<CROI> CROISet::NewRegion(int type) const {
    auto region = std::make_unique<CROI>(type);
    region->SetDisplayArea(displayArea);
    region->SetDrawingSize(drawCx, drawCy);
    region->sensitivity = defaultSensitivity[type];
    if (type == ROI_TYPE_TAMPER) {
        region->cover = defaultCover[type];
        region->focus = defaultFocus[type];
    }
    return region;
}

// Finds the smallest number from 1 up that no region of the type uses: 1, 2, 4 gives 3, and an
// empty list gives 1. A removed region's number is therefore given out again. The caller holds the
// lock.
int CROISet::NextFreeNumber(int type) const {
    std::vector<int> used;
    for (const auto& region : List(type)) used.push_back(region->index);
    std::sort(used.begin(), used.end());
    int number = 1;
    // Ascending order makes one pass enough: each match moves the candidate up, and the first
    // larger value proves a gap. A duplicate or a value below 1 is smaller than the candidate and
    // is passed over.
    for (int n : used)
        if (n == number) ++number;
        else if (n > number) break;
    return number;
}

int CROISet::EnableDisplay(int type, bool on) {
    if (ValidType(type)) display[type] = on;
    return 1;
}

int CROISet::EnableEditMode(int type, bool on) {
    if (!ValidType(type)) return 1;
    editMode[type] = on;
    if (!on) {
        std::lock_guard lock(roiSetLock);
        // Leaving edit mode clears the focus flag of each region, but focusIndex keeps its number.
        for (auto& region : List(type)) region->SetFocus(false);
    }
    return 1;
}

int CROISet::EnableAddMode(int type, bool on) {
    if (ValidType(type)) addMode[type] = on;
    return 1;
}

// Only a tamper region can be made by this call, and only one can exist; a second call returns 1
// without an event. Motion regions come from mouse drawing instead, so that type returns 0.
int CROISet::AddROI(int type) {
    if (type == ROI_TYPE_MOTION) return 0;
    if (type != ROI_TYPE_TAMPER) return 1;
    int number = 1;
    {
        std::lock_guard lock(roiSetLock);
        if (!tamper.empty()) return 1;
        auto region = NewRegion(type);
        region->index = number = NextFreeNumber(type);
        tamper.push_back(std::move(region));
        // The count is copied into the event, so the handler gets the value at the time of the
        // change even if the list has changed since.
        int count = int(tamper.size());
        Queue([this, count] { sink->OnROICountChanged(0, count); });
    }
    FlushEvents();
    return number;
}

// An unknown number changes nothing and sends no event, yet the result is still 1, so the caller
// can't tell the two cases apart by it.
int CROISet::RemoveROI(int type, int index) {
    if (!ValidType(type)) return 1;
    {
        std::lock_guard lock(roiSetLock);
        auto& list = List(type);
        auto it = std::find_if(list.begin(), list.end(), [&](auto& r) { return r->index == index; });
        if (it != list.end()) {
            list.erase(it);
            int count = int(list.size());
            Queue([this, type, count] { sink->OnROICountChanged(type, count); });
        }
    }
    FlushEvents();
    return 1;
}

int CROISet::ClearAllROI(int type) {
    if (!ValidType(type)) return 1;
    {
        std::lock_guard lock(roiSetLock);
        // The region being drawn is dropped too, whichever type is cleared.
        inProgress.reset();
        List(type).clear();
        Queue([this, type] { sink->OnROICountChanged(type, 0); });
    }
    FlushEvents();
    return 1;
}

// List order is stacking order: later regions are drawn over earlier ones and are hit first. One
// call moves the region up one place, so A in A, B, C gives B, A, C; the top one stays put.
int CROISet::BringForward(int type, int index) {
    if (!ValidType(type)) return 1;
    std::lock_guard lock(roiSetLock);
    auto& list = List(type);
    for (size_t k = list.size(); k-- > 0;)
        if (list[k]->index == index) {
            if (k + 1 < list.size()) std::swap(list[k], list[k + 1]);
            break;
        }
    return 1;
}

int CROISet::SendBackward(int type, int index) {
    if (!ValidType(type)) return 1;
    std::lock_guard lock(roiSetLock);
    auto& list = List(type);
    // The index is unsigned, so the test comes before the decrement: the body sees size - 1 down
    // to 0, and an empty list is skipped.
    for (size_t k = list.size(); k-- > 0;)
        if (list[k]->index == index) {
            if (k > 0) std::swap(list[k], list[k - 1]);
            break;
        }
    return 1;
}

// The three default names ignore index and affect only regions created later; the other names
// change one existing region. Unknown names and numbers are ignored without an error.
int CROISet::SetAttribute(int type, int index, const std::string& name, const std::string& value) {
    if (!ValidType(type)) return 1;
    // Text that doesn't start with a number gives 0, which is then stored like any other value.
    int number = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    if (name == "DefaultSensitivity") defaultSensitivity[type] = number;
    else if (name == "DefaultCover") defaultCover[type] = number;
    else if (name == "DefaultFocus") defaultFocus[type] = number;
    else {
        std::lock_guard lock(roiSetLock);
        for (auto& region : List(type)) {
            if (region->index != index) continue;
            if (name == "Sensitivity") region->sensitivity = number;
            else if (type == ROI_TYPE_TAMPER && name == "Cover") region->cover = number;
            else if (type == ROI_TYPE_TAMPER && name == "Focus") region->focus = number;
            break;
        }
    }
    return 1;
}

std::string CROISet::GetAttribute(int type, int index, const std::string& name) const {
    if (!ValidType(type)) return {};
    std::lock_guard lock(roiSetLock);
    const auto& list = List(type);
    for (size_t k = 0; k < list.size(); ++k) {
        const CROI& region = *list[k];
        if (region.index != index) continue;
        if (name == "Sensitivity") return std::to_string(region.sensitivity);
        if (type == ROI_TYPE_TAMPER && name == "Cover") return std::to_string(region.cover);
        if (type == ROI_TYPE_TAMPER && name == "Focus") return std::to_string(region.focus);
        // The layer is the position in the list, 0 being the bottom, so it changes with
        // BringForward, SendBackward and removals.
        if (name == "LayerIndex") return std::to_string(k);
        return {};
    }
    return {};
}

void CROISet::SetDisplayArea(const AreaRect& area) {
    std::lock_guard lock(roiSetLock);
    // The area is kept as well as passed on, because NewRegion hands it to regions created later.
    displayArea = area;
    if (inProgress) inProgress->FitToArea(area);
    // The loop runs over pointers to the lists, since lists of unique_ptr can't be copied into an
    // initializer list.
    for (auto* list : {&tamper, &motion, &events})
        for (auto& region : *list) region->FitToArea(area);
}

void CROISet::SetDrawingSize(int cx, int cy) {
    std::lock_guard lock(roiSetLock);
    drawCx = cx, drawCy = cy;
    if (inProgress) inProgress->SetDrawingSize(cx, cy);
    for (auto* list : {&tamper, &motion, &events})
        for (auto& region : *list) region->SetDrawingSize(cx, cy);
}

void CROISet::SetPictureSize(int w, int h) {
    std::lock_guard lock(roiSetLock);
    // RegionMouseDown gives the stored size to each motion region it starts.
    pictureWidth = w, pictureHeight = h;
    for (auto* list : {&tamper, &motion, &events})
        for (auto& region : *list) region->SetPictureSize(w, h);
}

void CROISet::SetCurrentTime(int64_t ms) {
    std::lock_guard lock(roiSetLock);
    currentTime = ms;
    // Only event regions depend on the time: ShownAtCurrentTime compares whole seconds, so an
    // event at 5200 ms matches times from 5000 to 5999.
    for (auto& region : events) region->currentTime = ms;
}

// Paints from bottom to top: finished motion regions, the one being drawn, then event regions. The
// motion display switch hides all three. The lock is held throughout, so no region can be removed
// while it is painted.
void CROISet::DrawRegions(cairo_t* cr) {
    std::lock_guard lock(roiSetLock);
    if (!display[ROI_TYPE_MOTION]) return;
    for (auto& region : motion) region->DrawRegion(cr);
    if (inProgress) inProgress->DrawRegionInProgress(cr);
    for (auto& region : events) region->DrawRegion(cr);
}

// The focused region is looked up by number each time, so a removal or reordering leaves no stale
// pointer behind. The result is valid only while the caller holds the lock, and is null when
// motion regions are hidden.
CROI* CROISet::FocusTarget() {
    if (!display[ROI_TYPE_MOTION]) return nullptr;
    for (size_t k = motion.size(); k-- > 0;)
        if (motion[k]->index == focusIndex) return motion[k].get();
    return nullptr;
}

// Returns the cursor to show and carries out the drag in progress. Each step moves by the distance
// from lastX, lastY, which must then be advanced, or the same distance would be applied again.
int CROISet::RegionMouseMove(int x, int y, int cursor) {
    std::lock_guard lock(roiSetLock);
    // The button handlers do their hit tests with this stored position, not with the coordinates
    // of their own message.
    pointerX = float(x), pointerY = float(y);
    PointF pointer{pointerX, pointerY};
    if (addMode[ROI_TYPE_MOTION]) {
        if (!inProgress) return roiStyle == ROI_STYLE_RECTANGLE ? roicursor::kRectangle : roicursor::kAddPoint;
        if (inProgress->style == ROI_STYLE_RECTANGLE) {
            float dx = float(x - lastX), dy = float(y - lastY);
            // Corner 0 stays where the press was, corner 2 follows the pointer, and 1 and 3 take
            // one axis each. Pressed at 100,100 and moved to 130,120, they become 100,120 and
            // 130,100. If corner 2 may not move, the others get a zero step, which keeps the shape
            // rectangular.
            if (!inProgress->MoveVertex(2, dx, dy)) dx = dy = 0;
            inProgress->MoveVertex(1, 0, dy);
            inProgress->MoveVertex(3, dx, 0);
            lastX = x, lastY = y;
            return roicursor::kRectangle;
        }
        inProgress->bandEnd = pointer;
        return inProgress->HitFirstPoint(pointer) ? roicursor::kClosePolygon : roicursor::kAddPoint;
    }
    if (!editMode[ROI_TYPE_MOTION]) return cursor;
    CROI* target = FocusTarget();
    if (dragging && target) {
        if (vertexDrag) {
            target->MoveVertex(grabbedVertex, float(x - lastX), float(y - lastY));
            lastX = x, lastY = y;
            int hit = -1;
            // When the vertex is no longer under the pointer, for instance because a move was
            // refused, its drag pauses. It resumes further down once the pointer is back on the
            // same vertex.
            if (!target->HitVertex(pointer, hit) || hit != grabbedVertex) vertexDrag = false;
            return roicursor::kArrow;
        }
        if (inside) {
            target->MoveRegion(float(x - lastX), float(y - lastY));
            lastX = x, lastY = y;
            inside = target->Contains(pointer);
            return roicursor::kMove;
        }
        // With no vertex selected, the paused drag is one of the whole region. It picks up when
        // the pointer is inside again, measured from that place so that the region doesn't jump.
        if (target->SelectedVertex() < 0) {
            inside = target->Contains(pointer);
            if (inside) lastX = x, lastY = y;
            return roicursor::kMove;
        }
        int hit = -1;
        if (target->HitVertex(pointer, hit) && hit == grabbedVertex) {
            vertexDrag = true;
            lastX = x, lastY = y;
        }
        return cursor;
    }
    // No drag is running, so this only chooses the cursor, from the topmost region down. Vertices
    // and edges count only on the focused region.
    for (size_t k = motion.size(); k-- > 0;) {
        CROI& region = *motion[k];
        int i = -1, j = -1;
        if (&region == target && region.IsFocused()) {
            if (region.HitVertex(pointer, i)) return roicursor::kArrow;
            if (region.HitEdge(pointer, i, j)) return roicursor::kAddPoint;
        }
        if (region.Contains(pointer)) return roicursor::kMove;
    }
    return roicursor::kArrow;
}

// Edit mode gets the press first and add mode only what it leaves over: stop keeps a press that
// hit a region from also adding a point. While a region is being drawn, editing is skipped and the
// press goes to the drawing.
void CROISet::RegionMouseDown(int x, int y, bool& handled) {
    {
        std::lock_guard lock(roiSetLock);
        PointF pointer{pointerX, pointerY};
        bool stop = false;
        if (editMode[ROI_TYPE_MOTION] && !inProgress) {
            bool taken = false;
            for (size_t k = motion.size(); k-- > 0 && !taken;) {
                CROI& region = *motion[k];
                inside = vertexDrag = false;
                if (display[ROI_TYPE_MOTION] && region.index == focusIndex && region.IsFocused()) {
                    int i = -1, j = -1;
                    if (region.HitVertex(pointer, i)) {
                        grabbedVertex = i;
                        vertexDrag = dragging = true;
                        lastX = int(pointerX), lastY = int(pointerY);
                        region.SetSelectedVertex(i);
                        taken = stop = true;
                        break;
                    }
                    if (region.HitEdge(pointer, i, j)) {
                        // The new point goes in only if it passes the spacing check against the
                        // existing ones. The press counts as taken either way.
                        if (region.CheckSpacing(&pointer)) region.InsertPoint(pointer, i);
                        taken = stop = true;
                        break;
                    }
                }
                if (region.Contains(pointer)) {
                    focusIndex = region.index;
                    dragging = true;
                    lastX = x, lastY = y;
                    if (!region.IsFocused()) {
                        // Plain values are copied for the event because it runs after the lock is
                        // released, when the region may already be gone.
                        int isTop = k + 1 == motion.size(), isBottom = k == 0;
                        int type = int(region.type), index = region.index;
                        Queue([=, this] { sink->OnROIFocus(1, type, index, isTop, isBottom); });
                        handled = true;
                    }
                    // Leaves exactly one region focused. Those above it lost the focus earlier in
                    // the loop; this also clears those below.
                    for (auto& other : motion) other->SetFocus(other.get() == &region);
                    taken = stop = true;
                    break;
                }
                region.SetFocus(false);
            }
            if (!taken) Queue([this] { sink->OnROINoFocus(1, 1); });
        }
        if (!stop && addMode[ROI_TYPE_MOTION] && displayArea.Contains(x, y)) {
            if (!inProgress) {
                inProgress = NewRegion(ROI_TYPE_MOTION);
                inProgress->style = roiStyle;
                inProgress->SetPictureSize(pictureWidth, pictureHeight);
            }
            PointF p{float(x), float(y)};
            bool closed = false;
            if (inProgress->style == ROI_STYLE_POLYGON) {
                inProgress->AddPoint(p, closed);
                if (closed) {
                    // The number is chosen only when the polygon closes, so an abandoned drawing
                    // uses none up. The move leaves inProgress null, and the next press starts a
                    // new region.
                    inProgress->index = NextFreeNumber(ROI_TYPE_MOTION);
                    motion.push_back(std::move(inProgress));
                    int count = int(motion.size());
                    Queue([this, count] { sink->OnROICountChanged(1, count); });
                }
            } else if (inProgress->style == ROI_STYLE_RECTANGLE) {
                // All points start at the press position, so that corners 0 to 3 exist for
                // RegionMouseMove to pull apart.
                for (int k = 0; k < 5; ++k) inProgress->AddPoint(p, closed);
                lastX = x, lastY = y;
                dragging = true;
            }
        }
    }
    FlushEvents();
}

// Ends a rectangle drawing or reports the release over the focused region, never both; the flag
// remembers which, as inProgress is gone by then.
void CROISet::RegionMouseUp(int x, int y, bool& handled) {
    bool rectangle = false;
    {
        std::lock_guard lock(roiSetLock);
        if (inProgress && inProgress->style == ROI_STYLE_RECTANGLE) {
            rectangle = true;
            // A rectangle whose corners fail the spacing check, such as one from a click without a
            // drag, is discarded by the reset below. One that passes joins the list as an ordinary
            // polygon.
            if (inProgress->CheckSpacing(nullptr)) {
                inProgress->style = ROI_STYLE_POLYGON;
                inProgress->index = NextFreeNumber(ROI_TYPE_MOTION);
                inProgress->SetPictureSize(pictureWidth, pictureHeight);
                motion.push_back(std::move(inProgress));
                int count = int(motion.size());
                Queue([this, count] { sink->OnROICountChanged(1, count); });
            }
            inProgress.reset();
        }
    }
    // Called outside the lock, because it flushes events itself.
    if (!rectangle) RegionButtonUp(1, x, y, handled);
    {
        std::lock_guard lock(roiSetLock);
        dragging = vertexDrag = false;
    }
    FlushEvents();
}

// Reports a release only if the pointer is inside the region that focusIndex names; the edit and
// add modes play no part.
void CROISet::RegionButtonUp(int button, int x, int y, bool& handled) {
    {
        std::lock_guard lock(roiSetLock);
        PointF pointer{pointerX, pointerY};
        for (size_t k = motion.size(); k-- > 0;) {
            CROI& region = *motion[k];
            if (region.index != focusIndex || !region.Contains(pointer)) continue;
            int isTop = k + 1 == motion.size(), isBottom = k == 0;
            int type = int(region.type), index = focusIndex;
            Queue([=, this] { sink->OnROIMouseKeyUp(button, x, y, type, index, isTop, isBottom); });
            handled = true;
            break;
        }
    }
    FlushEvents();
}

// The middle and right buttons move the focus as the left one does, but start no drag. During a
// drawing the focus is left alone, and in add mode the press just cancels the drawing.
void CROISet::RegionButtonDown(int button, int x, int y, bool& handled) {
    {
        std::lock_guard lock(roiSetLock);
        PointF pointer{pointerX, pointerY};
        if (editMode[ROI_TYPE_MOTION] && !inProgress) {
            bool hit = false;
            for (size_t k = motion.size(); k-- > 0;) {
                CROI& region = *motion[k];
                if (region.Contains(pointer)) {
                    focusIndex = region.index;
                    lastX = x, lastY = y;
                    if (!region.IsFocused()) {
                        int isTop = k + 1 == motion.size(), isBottom = k == 0;
                        int type = int(region.type), index = region.index;
                        Queue([=, this] { sink->OnROIFocus(button, type, index, isTop, isBottom); });
                        handled = true;
                    }
                    for (auto& other : motion) other->SetFocus(other.get() == &region);
                    hit = true;
                    break;
                }
                region.SetFocus(false);
            }
            if (!hit) Queue([this, button] { sink->OnROINoFocus(button, 1); });
        }
        if (addMode[ROI_TYPE_MOTION]) inProgress.reset();
    }
    FlushEvents();
}

void CROISet::CancelRegionInProgress() {
    std::lock_guard lock(roiSetLock);
    if (addMode[ROI_TYPE_MOTION]) inProgress.reset();
}

// The result says whether the message was a mouse message dealt with here. Separately, handled is
// set only when a focus or release event for a region was queued.
bool CROISet::HandleMouseMessage(uint32_t message, uintptr_t, intptr_t lParam, int& cursor, bool& handled) {
    platform::Point p = platform::PointFromParam(lParam);
    namespace msg = platform::msg;
    switch (message) {
    case msg::kMouseMove: cursor = RegionMouseMove(p.x, p.y, cursor); return true;
    case msg::kLButtonDown: RegionMouseDown(p.x, p.y, handled); return true;
    case msg::kLButtonUp: RegionMouseUp(p.x, p.y, handled); return true;
    case msg::kMButtonDown: RegionButtonDown(2, p.x, p.y, handled); return true;
    case msg::kMButtonUp: RegionButtonUp(2, p.x, p.y, handled); return true;
    case msg::kRButtonDown: RegionButtonDown(3, p.x, p.y, handled); return true;
    case msg::kRButtonUp: RegionButtonUp(3, p.x, p.y, handled); return true;
    case msg::kMouseLeave: CancelRegionInProgress(); return true;
    default: return false;
    }
}

size_t CROISet::Count(int type) const {
    std::lock_guard lock(roiSetLock);
    return ValidType(type) ? List(type).size() : 0;
}

// Numbers come in stacking order, bottom first, not sorted.
std::vector<int> CROISet::Indexes(int type) const {
    std::lock_guard lock(roiSetLock);
    std::vector<int> out;
    if (ValidType(type))
        for (auto& region : List(type)) out.push_back(region->index);
    return out;
}

// Returns a copy in window pixels, which stays usable after the lock is released. An unknown type
// or number gives an empty list.
std::vector<PointF> CROISet::RegionPoints(int type, int index) const {
    std::lock_guard lock(roiSetLock);
    if (ValidType(type))
        for (auto& region : List(type))
            if (region->index == index) return region->Points();
    return {};
}

// True from the press that starts a drawing until it is closed, released as a rectangle, cancelled
// or cleared.
bool CROISet::HasRegionInProgress() const {
    std::lock_guard lock(roiSetLock);
    return inProgress != nullptr;
}

size_t CROISet::EventRegionCount() const {
    std::lock_guard lock(roiSetLock);
    return events.size();
}

}  // namespace viewer
