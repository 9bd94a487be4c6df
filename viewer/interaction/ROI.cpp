// Region shapes of the region editor.
#include "viewer/interaction/ROI.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pipeline/render/TextBurn.h"

namespace viewer {

// On the area's edge at most: the right and bottom edges are where a whole
// picture's last corner maps to.
PointF KeptInside(PointF p, const AreaRect& area) {
    // std::clamp needs left <= right and top <= bottom, so FitToArea puts the edges in order
    // before it calls this.
    return {std::clamp(p.x, float(area.left), float(area.right)), std::clamp(p.y, float(area.top), float(area.bottom))};
}

// The sign tells on which side of the line o-a the point b lies, and 0 means all three are in
// line. The size is twice the triangle's area: (0,0), (10,0), (0,5) gives 50.
float Cross(PointF o, PointF a, PointF b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Tests only the bounding box of a-b, so the caller must already know that p is in line with it,
// by a Cross of 0.
bool OnSegment(PointF a, PointF b, PointF p) {
    return p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
           p.y <= std::max(a.y, b.y);
}

bool SegmentsCross(PointF a, PointF b, PointF c, PointF d, PointF shared) {
    float d1 = Cross(c, d, a), d2 = Cross(c, d, b), d3 = Cross(a, b, c), d4 = Cross(a, b, d);
    // A true crossing has each segment's ends on opposite sides of the other. The cases below
    // catch an end that just touches the other segment, except at the shared point, where
    // neighbouring edges meet by design.
    if (d1 * d2 < 0 && d3 * d4 < 0) return true;
    if (d1 == 0 && OnSegment(c, d, a) && !(a == shared)) return true;
    if (d2 == 0 && OnSegment(c, d, b) && !(b == shared)) return true;
    if (d3 == 0 && OnSegment(a, b, c) && !(c == shared)) return true;
    if (d4 == 0 && OnSegment(a, b, d) && !(d == shared)) return true;
    return false;
}

float PointSegmentDistance(PointF p, PointF a, PointF b) {
    float vx = b.x - a.x, vy = b.y - a.y;
    float length2 = vx * vx + vy * vy;
    // t is how far along a-b the foot of the perpendicular falls. Outside 0 to 1 the nearer end
    // decides, and the -1 sends a segment of no length the same way without dividing by 0.
    float t = length2 > 0 ? ((p.x - a.x) * vx + (p.y - a.y) * vy) / length2 : -1;
    if (t < 0 || t > 1) return std::min(std::hypot(p.x - a.x, p.y - a.y), std::hypot(p.x - b.x, p.y - b.y));
    // Twice the triangle's area over the base is its height: for (0,0)-(10,0) and p (4,3) it is 30
    // / 10 = 3.
    return std::fabs(Cross(a, b, p)) / std::sqrt(length2);
}

// Both axes must be under 10, so (0,0) and (9,9) are too close but (0,0) and (10,0) are not.
bool TooClose(PointF a, PointF b) { return std::fabs(a.x - b.x) < 10 && std::fabs(a.y - b.y) < 10; }

// Never equal to a real point, for crossings that share no end point.
static constexpr PointF kNoPoint{NAN, NAN};

CROI::CROI(uint32_t type) : type(type) {}

// Hands out a copy, so the caller can walk it without holding the lock.
std::vector<PointF> CROI::Points() const {
    std::lock_guard lock(pointsLock);
    return points;
}

size_t CROI::PointCount() const {
    std::lock_guard lock(pointsLock);
    return points.size();
}

int CROI::AddPoint(PointF p, bool& closed) {
    closed = false;
    if (!InArea(p)) return 0;
    std::lock_guard lock(pointsLock);
    if (style == ROI_STYLE_RECTANGLE) {
        points.push_back(p);
        return 1;
    }
    size_t n = points.size();
    for (size_t k = 0; k < n; ++k) {
        // With at least three points, a click within 10 pixels of the first one snaps to it and
        // tries to close the shape. If the closing edge would cross another, p stays on the first
        // point and the spacing test below refuses it.
        if (k == 0 && n > 2 && std::hypot(p.x - points[0].x, p.y - points[0].y) <= 10) {
            p = points[0];
            PointF last = points[n - 1];
            bool crosses = false;
            // Edge 0 is left out because it starts at the point the closing edge ends on.
            for (size_t e = 1; e + 1 < n && !crosses; ++e)
                crosses = SegmentsCross(last, p, points[e], points[e + 1], last);
            if (!crosses) {
                closed = true;
                // A closed shape stores its first point again at the end; the other methods
                // recognise it by that.
                points.push_back(points[0]);
                return 1;
            }
        }
        if (TooClose(p, points[k])) return 0;
        // The new edge starts at the last point, so touching there is not a crossing.
        if (k + 1 < n && SegmentsCross(points[n - 1], p, points[k], points[k + 1], points[n - 1])) return 0;
    }
    points.push_back(p);
    return 1;
}

int CROI::InsertPoint(PointF p, int after) {
    if (!InArea(p)) return 0;
    std::lock_guard lock(pointsLock);
    // The new point goes between `after` and its successor, so the i from HitEdge fits here.
    if (after < 0 || size_t(after) >= points.size()) return 0;
    points.insert(points.begin() + after + 1, p);
    selectedVertex = after + 1;
    return 1;
}

// Judges the points as they stand, so MoveVertex shifts first and takes the shift back on refusal.
// It takes no lock itself: the caller holds pointsLock.
bool CROI::MoveAllowed(int i) const {
    int n = static_cast<int>(points.size());
    int last = n - 1;
    bool closedShape = n > 1 && points[0] == points[last];
    // Index 0 and the last index are one vertex in a closed shape; without this the spacing test
    // would refuse a vertex for being too close to its own copy.
    auto sameVertex = [&](int j) {
        return j == i || (closedShape && (i == 0 || i == last) && (j == 0 || j == last));
    };
    if (!InArea(points[i])) return false;
    if (style == ROI_STYLE_RECTANGLE) return true;
    for (int j = 0; j < n; ++j)
        if (!sameVertex(j) && TooClose(points[i], points[j])) return false;
    if (!closedShape) return true;
    int m = n - 1;  // vertices of the closed polygon
    int v = (i == last) ? 0 : i;
    // A triangle's edges all meet at corners, so no crossing can show that it went flat. Instead
    // each corner must stay more than 1 pixel from the opposite side.
    if (m == 3) {
        for (int k = 0; k < 3; ++k)
            if (PointSegmentDistance(points[k], points[(k + 1) % 3], points[(k + 2) % 3]) <= 1) return false;
        return true;
    }
    if (m < 3) return true;
    // Only the two edges at the moved vertex have changed, so only they are tested against the
    // edges that don't touch it. The modulo wraps the ends: with m = 5 and v = 0 the neighbours
    // are 4 and 1.
    int previous = (v + m - 1) % m, next = (v + 1) % m;
    for (int other : {previous, next}) {
        PointF a = points[v], b = points[other];
        for (int k = 0; k < m; ++k) {
            int k2 = (k + 1) % m;
            if (k == v || k2 == v) continue;
            PointF shared = (k == other || k2 == other) ? b : kNoPoint;
            if (SegmentsCross(a, b, points[k], points[k2], shared)) return false;
        }
    }
    return true;
}

int CROI::MoveVertex(int i, float dx, float dy) {
    std::lock_guard lock(pointsLock);
    int n = static_cast<int>(points.size());
    if (i < 0 || i >= n) return 0;
    bool closedShape = n > 1 && points[0] == points[n - 1];
    auto shift = [&](float sx, float sy) {
        points[i].x += sx;
        points[i].y += sy;
        // Both copies of a closed shape's first point must move together, or the shape would no
        // longer count as closed.
        if (closedShape && (i == 0 || i == n - 1)) points[i == 0 ? n - 1 : 0] = points[i];
    };
    shift(dx, dy);
    if (!MoveAllowed(i)) {
        shift(-dx, -dy);
        return 0;
    }
    return 1;
}

bool CROI::MoveRegion(float dx, float dy) {
    std::lock_guard lock(pointsLock);
    if (points.empty()) return false;
    float left = points[0].x, right = left, top = points[0].y, bottom = top;
    for (const PointF& p : points) {
        left = std::min(left, p.x), right = std::max(right, p.x);
        top = std::min(top, p.y), bottom = std::max(bottom, p.y);
    }
    left += dx, right += dx, top += dy, bottom += dy;
    // The bounding box decides for the whole shape: it moves entirely or not at all, and so keeps
    // its form at the area's edge.
    if (left < displayArea.left || top < displayArea.top || right > displayArea.right || bottom > displayArea.bottom)
        return false;
    for (PointF& p : points) p.x += dx, p.y += dy;
    return true;
}

void CROI::FitToArea(const AreaRect& newAreaIn) {
    AreaRect newArea{std::min(newAreaIn.left, newAreaIn.right), std::min(newAreaIn.top, newAreaIn.bottom),
                     std::max(newAreaIn.left, newAreaIn.right), std::max(newAreaIn.top, newAreaIn.bottom)};
    if (displayArea.Empty() && newArea.Empty()) return;
    std::lock_guard lock(pointsLock);
    // A reference, not a copy: displayArea may be replaced only after every point has been scaled
    // from it.
    const AreaRect& old = displayArea;
    for (PointF& p : points) {
        float x = p.x - old.left, y = p.y - old.top;
        if (old.Empty()) {
            // Points not yet laid out are picture pixels.
            if (pictureWidth != 0 && pictureHeight != 0) {
                x = x * newArea.Width() / pictureWidth;
                y = y * newArea.Height() / pictureHeight;
            }
        } else {
            // Offsets keep their share of the area: 25 in a width of 100 becomes 50 in a width of
            // 200.
            x = x * newArea.Width() / old.Width();
            y = y * newArea.Height() / old.Height();
        }
        p.x = std::max(0.0f, newArea.left + x);
        p.y = std::max(0.0f, newArea.top + y);
        if (!newArea.Empty()) p = KeptInside(p, newArea);
    }
    displayArea = newArea;
}

void CROI::SetPointsFromText(std::string_view textIn, int areaWidth, int areaHeight, bool offset) {
    std::lock_guard lock(pointsLock);
    points.clear();
    text.assign(textIn);
    // If any of the four sizes is missing, the numbers are taken unscaled.
    bool scale = areaWidth > 0 && areaHeight > 0 && pictureWidth != 0 && pictureHeight != 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        // Skips the empty pieces that repeated spaces leave.
        if (end > at) {
            std::string piece = text.substr(at, end - at);
            float x = 0, y = 0;
            // What can't be read stays 0, so "15" becomes (15,0).
            std::sscanf(piece.c_str(), "%f,%f", &x, &y);
            // %f also accepts "nan" and "inf", and clamping would let a NaN through.
            if (!std::isfinite(x)) x = 0;
            if (!std::isfinite(y)) y = 0;
            if (scale) {
                x = x * areaWidth / pictureWidth;
                y = y * areaHeight / pictureHeight;
            }
            if (offset) x += displayArea.left, y += displayArea.top;
            // A page's numbers may lie anywhere; the shape lives on the picture.
            PointF p{x, y};
            if (!displayArea.Empty()) p = KeptInside(p, displayArea);
            points.push_back(p);
        }
        at = end + 1;
    }
}

std::string CROI::PointsToText() {
    std::lock_guard lock(pointsLock);
    bool scale = !displayArea.Empty() && pictureWidth != 0 && pictureHeight != 0;
    std::string out;
    // Room for any two doubles written whole: points not yet laid out go
    // out as they were given.
    char piece[2 * (DBL_MAX_10_EXP + 4) + 4];
    for (const PointF& p : points) {
        double x = p.x - displayArea.left, y = p.y - displayArea.top;
        // The reverse of the scaling in SetPointsFromText: with left 10, a width of 320 and a 640
        // wide picture, x = 60 is written as 100.
        if (scale) {
            x = x * pictureWidth / displayArea.Width();
            y = y * pictureHeight / displayArea.Height();
        }
        std::snprintf(piece, sizeof piece, " %.0f,%.0f", std::max(0.0, x), std::max(0.0, y));
        out += piece;
    }
    if (!out.empty()) out.erase(0, 1);
    text = out;
    return out;
}

bool CROI::HitVertex(PointF p, int& i) const {
    std::lock_guard lock(pointsLock);
    i = -1;
    for (size_t k = 0; k < points.size(); ++k)
        if (std::fabs(p.x - points[k].x) <= 5 && std::fabs(p.y - points[k].y) <= 5) {
            i = static_cast<int>(k);
            return true;
        }
    return false;
}

bool CROI::HitEdge(PointF p, int& i, int& j) const {
    std::lock_guard lock(pointsLock);
    i = j = -1;
    // The repeated first point makes the closing edge of a closed shape an ordinary pair here, and
    // an open shape has no such edge.
    for (size_t k = 0; k + 1 < points.size(); ++k)
        if (PointSegmentDistance(p, points[k], points[k + 1]) <= 2) {
            i = static_cast<int>(k);
            j = i + 1;
            return true;
        }
    return false;
}

bool CROI::HitFirstPoint(PointF p) const {
    std::lock_guard lock(pointsLock);
    // The same 10 pixel reach with which AddPoint closes a shape.
    return !points.empty() && std::hypot(p.x - points[0].x, p.y - points[0].y) <= 10;
}

int CROI::CheckSpacing(const PointF* p) const {
    std::lock_guard lock(pointsLock);
    // With a point, tests it against the stored ones; with null, tests the stored ones against
    // each other.
    if (p) {
        for (const PointF& q : points)
            if (TooClose(*p, q)) return 0;
        return 1;
    }
    size_t n = points.size();
    if (n > 1 && points[0] == points[n - 1]) --n;  // the closing point is the first one again
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a + 1; b < n; ++b)
            if (TooClose(points[a], points[b])) return 0;
    return 1;
}

bool CROI::Contains(PointF p) const {
    std::lock_guard lock(pointsLock);
    if (points.size() < 3) return false;
    // Even-odd rule over the vertices truncated to whole pixels.
    bool inside = false;
    double px = p.x, py = p.y;
    // j trails k and starts at the last point, so an open shape is tested as if closed. A repeated
    // first point only adds an edge of no length, which never counts.
    for (size_t k = 0, j = points.size() - 1; k < points.size(); j = k++) {
        double xi = std::trunc(points[k].x), yi = std::trunc(points[k].y);
        double xj = std::trunc(points[j].x), yj = std::trunc(points[j].y);
        // Counts the edges to the right of p; an odd count means inside. The first test requires
        // yi and yj to differ, which also keeps the division from meeting 0. In a square from 0 to
        // 10, (5,5) passes only the edge at x = 10 and is inside.
        if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) inside = !inside;
    }
    return inside;
}

void CROI::SetFocus(bool on) {
    std::lock_guard lock(pointsLock);
    focused = on;
    // Gaining and losing focus both drop the selected vertex.
    selectedVertex = -1;
}

static void SetColour(cairo_t* cr, int r, int g, int b, double alpha = 1.0) {
    cairo_set_source_rgba(cr, r / 255.0, g / 255.0, b / 255.0, alpha);
}

static void Handle(cairo_t* cr, PointF p, bool solid) {
    SetColour(cr, 255, 222, 0);
    cairo_rectangle(cr, p.x - 5, p.y - 5, 10, 10);
    cairo_fill(cr);
    // A smaller white square on top leaves a 1 pixel yellow frame, the mark of an unselected
    // vertex.
    if (!solid) {
        SetColour(cr, 255, 255, 255);
        cairo_rectangle(cr, p.x - 4, p.y - 4, 8, 8);
        cairo_fill(cr);
    }
}

void CROI::DrawRegion(cairo_t* cr) {
    if (!ShownAtCurrentTime()) return;
    std::lock_guard lock(pointsLock);
    if (points.size() < 2) return;
    cairo_save(cr);
    cairo_new_path(cr);
    // The filled area uses the same truncated points and even-odd rule as Contains, so what looks
    // filled is what a click hits.
    cairo_move_to(cr, std::trunc(points[0].x), std::trunc(points[0].y));
    for (const PointF& p : points) cairo_line_to(cr, std::trunc(p.x), std::trunc(p.y));
    cairo_close_path(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    if (focused)
        SetColour(cr, 255, 255, 111, 140 / 255.0);
    else
        SetColour(cr, 255, 222, 0, 51 / 255.0);
    cairo_fill(cr);

    cairo_set_line_width(cr, 2);
    focused ? SetColour(cr, 255, 222, 0) : SetColour(cr, 158, 150, 92);
    // cairo_fill cleared the path, so the outline is built anew. It is not closed here, so an open
    // shape keeps its gap.
    cairo_move_to(cr, points[0].x, points[0].y);
    for (size_t k = 1; k < points.size(); ++k) cairo_line_to(cr, points[k].x, points[k].y);
    cairo_stroke(cr);

    if (focused) {
        // The repeated first point would get a second handle over the first one.
        size_t vertices = points.size() - (points.front() == points.back() ? 1 : 0);
        for (size_t k = 0; k < vertices; ++k) Handle(cr, points[k], int(k) == selectedVertex);
    }

    if (eventTime > 0 && type == ROI_TYPE_MOTION) {
        float left = points[0].x, top = points[0].y, bottom = top;
        for (const PointF& p : points) left = std::min(left, p.x), top = std::min(top, p.y), bottom = std::max(bottom, p.y);
        char label[48];
        std::snprintf(label, sizeof label, "Motion Detection #%d", index);
        const auto held = pipeline::render::LockText();
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string("Liberation Sans, Arial 12px");
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, label, -1);
        int textWidth = 0, textHeight = 0;
        pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
        // The label goes above the region if that lies in the area, else below it, and if it
        // doesn't fit there either, inside along the top edge.
        int x = int(left) + 2, y = int(top) - textHeight - 1;
        if (!displayArea.Contains(x, y)) {
            y = int(bottom) + 1;
            if (!displayArea.Contains(x, y) || displayArea.bottom < int(bottom) + textHeight + 1) y = int(top) + 1;
        }
        // Limits the text to the space up to the area's right edge, so a long label ends in an
        // ellipsis. Pango takes a width of -1 as no limit, hence the floor of 0.
        pango_layout_set_width(layout, std::max(0, displayArea.right - x) * PANGO_SCALE);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        static constexpr int offsets[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
        SetColour(cr, 0, 0, 0);
        // Four black copies, each a pixel off, form an outline that keeps the white text readable
        // on any picture.
        for (const auto& o : offsets) {
            cairo_move_to(cr, x + o[0], y + o[1]);
            pango_cairo_show_layout(cr, layout);
        }
        SetColour(cr, 255, 255, 255);
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout);
        pango_font_description_free(font);
        g_object_unref(layout);
    }
    cairo_restore(cr);
}

void CROI::DrawRegionInProgress(cairo_t* cr) {
    std::lock_guard lock(pointsLock);
    if (points.empty()) return;
    cairo_save(cr);
    cairo_set_line_width(cr, 2);
    SetColour(cr, 255, 222, 0);
    cairo_move_to(cr, points[0].x, points[0].y);
    for (size_t k = 1; k < points.size(); ++k) cairo_line_to(cr, points[k].x, points[k].y);
    // The loose line to bandEnd is drawn only when both its coordinates are above 0.
    if (bandEnd.x > 0 && bandEnd.y > 0) cairo_line_to(cr, bandEnd.x, bandEnd.y);
    cairo_stroke(cr);
    if (style == ROI_STYLE_RECTANGLE) {
        if (points.size() > 1) Handle(cr, points[0], false);
    } else {
        cairo_set_line_width(cr, 1);
        cairo_arc(cr, points[0].x, points[0].y, 6, 0, 2 * M_PI);
        // The first point's disc turns from yellow to white once a second point exists.
        points.size() == 1 ? SetColour(cr, 255, 222, 0) : SetColour(cr, 255, 255, 255);
        cairo_fill_preserve(cr);
        SetColour(cr, 255, 222, 0);
        cairo_stroke(cr);
        // The newest point is solid and the earlier ones hollow; the first has its disc instead.
        for (size_t k = 1; k < points.size(); ++k) Handle(cr, points[k], k + 1 == points.size());
    }
    cairo_restore(cr);
}

}  // namespace viewer
