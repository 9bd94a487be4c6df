// One detection region of the region editor: a closed polygon in window
// pixels over the shown picture, with its type, number and detection values,
// the geometry rules that keep it a simple polygon inside the picture while
// it is drawn and reshaped, and its drawing over the rendered picture.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace viewer {

enum ROIType : uint32_t { ROI_TYPE_TAMPER = 0, ROI_TYPE_MOTION = 1 };
enum ROIStyle : uint32_t { ROI_STYLE_POLYGON = 0, ROI_STYLE_RECTANGLE = 1, ROI_STYLE_LINE = 2 };

struct PointF {
    float x = 0, y = 0;
    bool operator==(const PointF&) const = default;
};

// left <= x < right, top <= y < bottom, as window rectangles are.
struct AreaRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool Empty() const { return Width() <= 0 || Height() <= 0; }
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const AreaRect&) const = default;
};

// Geometry of the polygon rules, on float points.
// The point moved onto the area's edge when it lies outside.
PointF KeptInside(PointF p, const AreaRect& area);
float Cross(PointF o, PointF a, PointF b);
bool OnSegment(PointF a, PointF b, PointF p);  // p inside the segment's bounding box
// Proper crossing, or an end point of one segment on the other that is not `shared`.
bool SegmentsCross(PointF a, PointF b, PointF c, PointF d, PointF shared);
float PointSegmentDistance(PointF p, PointF a, PointF b);
// Their 10 x 10 grab squares intersect.
bool TooClose(PointF a, PointF b);

class CROI {
public:
    explicit CROI(uint32_t type = ROI_TYPE_MOTION);

    uint32_t type;
    int index = 0;
    uint32_t sensitivity = 50;
    uint32_t cover = 0;
    uint32_t focus = 0;
    int pictureWidth = 0, pictureHeight = 0;
    uint32_t style = ROI_STYLE_POLYGON;
    int64_t eventTime = 0;    // ms since 1970 UTC; 0 for a setting region
    int64_t currentTime = 0;  // the picture's time, for event regions
    PointF bandEnd{-1, -1};   // rubber band end while the region is drawn

    // While the region is drawn: 1 when taken (closed set when it closed the polygon).
    int AddPoint(PointF p, bool& closed);
    int InsertPoint(PointF p, int after);
    int MoveVertex(int i, float dx, float dy);
    bool MoveRegion(float dx, float dy);
    void FitToArea(const AreaRect& newArea);

    // Points given in picture pixels (a point list "x,y x,y ..."), scaled into
    // an area of the given size and, with offset, moved to the area's place.
    void SetPointsFromText(std::string_view text, int areaWidth, int areaHeight, bool offset);
    // The points in picture pixels, never negative. Without a display area or
    // picture size yet, the points go out as they are stored.
    std::string PointsToText();

    bool HitVertex(PointF p, int& i) const;
    bool HitEdge(PointF p, int& i, int& j) const;
    bool HitFirstPoint(PointF p) const;
    int CheckSpacing(const PointF* p) const;
    bool Contains(PointF p) const;

    void SetFocus(bool on);
    bool IsFocused() const { return focused; }
    int SelectedVertex() const { return selectedVertex; }
    void SetSelectedVertex(int i) { selectedVertex = i; }
    void SetDisplayArea(const AreaRect& area) { displayArea = area; }
    void SetDrawingSize(int cx, int cy) { drawCx = cx; drawCy = cy; }
    void SetPictureSize(int w, int h) { pictureWidth = w; pictureHeight = h; }

    std::vector<PointF> Points() const;
    size_t PointCount() const;
    const std::string& Text() const { return text; }

    // Drawing over the rendered picture.
    void DrawRegion(cairo_t* cr);
    void DrawRegionInProgress(cairo_t* cr);
    // Event regions show only within the second of their event.
    bool ShownAtCurrentTime() const { return eventTime <= 0 || currentTime / 1000 == eventTime / 1000; }

private:
    bool InArea(PointF p) const { return displayArea.Contains(static_cast<int>(p.x), static_cast<int>(p.y)); }
    bool MoveAllowed(int i) const;

    mutable std::recursive_mutex pointsLock;  // points, text and the hit-test shape
    std::vector<PointF> points;
    std::string text;
    AreaRect displayArea;
    int drawCx = 0, drawCy = 0;
    bool focused = false;
    int selectedVertex = -1;
};

}  // namespace viewer
