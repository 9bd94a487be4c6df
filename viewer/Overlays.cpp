// Title bar, border, text regions and time pieces of the control.
#include "viewer/Overlays.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/LocalTime.h"
#include "pipeline/render/TextBurn.h"

namespace viewer {
namespace {

// Paints the control's decorations with Cairo and Pango: title bar, border, text regions and
// diagnostics, plus the clock strings they show. A title bar goes through DrawTitleBar to a
// TitleBarCache, which repaints its surface with DrawBand when something visible changed and
// otherwise hands back the old one. Text regions take their words from TimePieces, are measured,
// placed by TextRegionOrigin and then drawn. Code that shapes text does so under the lock from
// LockText, because window and render threads draw at the same time.
constexpr std::array<uint32_t, kTitleBarHeight> kActiveRows = {
    0x3A89FF, 0x0A4DE6, 0x1577CD, 0x1572C9, 0x156EC3, 0x1468BC, 0x1262B4, 0x115EAE,
    0x0F59A7, 0x0D549F, 0x0B4F97, 0x09498E, 0x074486, 0x053F7E, 0x033A77, 0x000F32};
constexpr std::array<uint32_t, kTitleBarHeight> kAlertRows = {
    0xFD4040, 0x920101, 0xCD1515, 0xC91515, 0xC31515, 0xBC1414, 0xB41212, 0xAE1111,
    0xA70F0F, 0x9F0D0D, 0x970B0B, 0x8E0909, 0x860707, 0x7E0505, 0x770303, 0x1E0000};
constexpr std::array<uint32_t, kTitleBarHeight> kInactiveRows = {
    0x747474, 0x505050, 0x6D6D6D, 0x686868, 0x626262, 0x5C5C5C, 0x555555, 0x515151,
    0x4C4C4C, 0x474747, 0x424242, 0x3D3D3D, 0x383838, 0x333333, 0x2E2E2E, 0x0C0C0C};

// Splits 0xRRGGBB into Cairo's 0 to 1 channels: 0xFF8000 becomes 1.0, about 0.5 and 0.
void SetColour(cairo_t* cr, uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// Pads to at least two digits, so 7 gives "07"; a value of 100 or more would keep its full length,
// and callers pass date and clock parts below that.
std::string TwoDigits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// A PangoLayout is a GObject and is released by dropping a reference, while a font description is
// a plain structure with a free function of its own; hence two deleters.
struct LayoutDeleter {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
struct FontDeleter {
    void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;
using FontPtr = std::unique_ptr<PangoFontDescription, FontDeleter>;

// A font of a cell height in pixels, as the original's fonts were sized.
FontPtr MakeFont(std::string_view family, int cellHeight, bool bold, bool italic) {
    // A cell of 15 gives an em of 12 pixels. The lower bound of 1 keeps the size above zero, since
    // a text region may ask for a font size of 0. The family goes through a std::string because a
    // string_view need not end in a null character; Pango copies the name, so the temporary may
    // end with the call.
    FontPtr font(pango_font_description_new());
    pango_font_description_set_family(font.get(), std::string(family).c_str());
    pango_font_description_set_weight(font.get(), bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(font.get(), italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // A cell holds the em and the leading; the em is about four fifths of it.
    pango_font_description_set_absolute_size(font.get(), std::max(1, cellHeight) * 0.8 * PANGO_SCALE);
    return font;
}

// The fonts pages name mostly come from another system; fontconfig finds the
// nearest installed face for a name it does not know.
std::string_view FamilyFor(std::string_view requested) {
    // The match is exact, case included: "arial" is passed on unchanged and left to fontconfig.
    if (requested.empty() || requested == "Arial") return "Liberation Sans";
    if (requested == "Verdana" || requested == "Tahoma") return "DejaVu Sans";
    return requested;
}

// The caller must hold the lock from LockText. Pango copies both the font description and the
// text, so neither has to outlive the layout. Single paragraph mode keeps line breaks inside the
// text from starting new lines, which the one-line placement of the callers relies on.
LayoutPtr MakeLayout(cairo_t* cr, const PangoFontDescription* font, std::string_view text) {
    LayoutPtr layout(pango_cairo_create_layout(cr));
    pango_layout_set_font_description(layout.get(), font);
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    return layout;
}

// Only NotConnected depends on the title colours, being lighter on an active bar; the other
// pictures look the same on each bar.
uint32_t IconColour(IconPicture picture, TitleColours set) {
    switch (picture) {
        case IconPicture::NotConnected: return set == TitleColours::Active ? 0xB0B0B0 : 0x808080;
        case IconPicture::NoPicture: return 0xF0C000;
        case IconPicture::Streaming: return 0x20D040;
        case IconPicture::Recording: return 0xFF2020;
        case IconPicture::SnapshotTaken: return 0xFFFFFF;
    }
    return 0;
}

// The two discs lie inside the 12 x 12 place (no clip, as for the title line).
void DrawIcon(cairo_t* cr, Point at, IconPicture picture, TitleColours set) {
    // A black disc of radius 5.5 goes down first as a rim for the coloured shape. The snapshot
    // rectangle is 8 x 6 around the same centre, so its corners lie 5 pixels out (4 across, 3
    // down) and stay inside the rim. The angle 6.2832 is just over a full turn, which closes the
    // circle.
    cairo_save(cr);
    SetColour(cr, 0x000000);
    cairo_arc(cr, at.x + 6, at.y + 6, 5.5, 0, 6.2832);
    cairo_fill(cr);
    SetColour(cr, IconColour(picture, set));
    if (picture == IconPicture::SnapshotTaken)
        cairo_rectangle(cr, at.x + 2, at.y + 3, 8, 6);
    else
        cairo_arc(cr, at.x + 6, at.y + 6, 4, 0, 6.2832);
    cairo_fill(cr);
    cairo_restore(cr);
}

}  // namespace

const std::array<uint32_t, kTitleBarHeight>& TitleBarRows(TitleColours set) {
    // Inactive leaves the switch for the final return, so a value outside the enumeration also
    // gets the grey rows.
    switch (set) {
        case TitleColours::Active: return kActiveRows;
        case TitleColours::Alert: return kAlertRows;
        case TitleColours::Inactive: break;
    }
    return kInactiveRows;
}

// Until the first Rebuild, TimeText gives "0000-00-00 00:00:00" and ZoneText "(GMT+00:00)".
void TimePieces::Reset() {
    year4 = "0000";
    year2 = month = day = hour = minute = second = "00";
    zoneSign = "+";
    zoneHours = zoneMinutes = "00";
    millisecondText = "000";
}

void TimePieces::Rebuild(int64_t utcSeconds, bool daylightSaving) {
    // The zone is looked up for the moment being shown, not for now, so a recording from the other
    // half of the year gets the offset that applied then. With an offset of 120 and a daylight
    // bias of 60, switching daylight saving off leaves 60.
    const base::ZoneState zone = base::LocalZoneAt(utcSeconds);
    const int offsetMinutes = daylightSaving ? zone.offsetMinutes : zone.offsetMinutes - zone.daylightBiasMinutes;
    using namespace std::chrono;
    // The offset is added to the UTC seconds and the sum is then read as if it were UTC, which
    // lets plain calendar arithmetic yield local fields. For 0 seconds and an offset of 330
    // minutes this is 19800 seconds: 1970-01-01, 05:30:00, "Thu".
    const sys_seconds local{seconds{utcSeconds + int64_t(offsetMinutes) * 60}};
    // Rounding down rather than toward zero keeps the clock part non-negative for times before
    // 1970. The type needs its full name because the variable being declared already hides it.
    const sys_days days = floor<std::chrono::days>(local);
    const year_month_day date{days};
    const hh_mm_ss clock{local - days};
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char text[16];
    std::snprintf(text, sizeof text, "%04d", static_cast<int>(date.year()));
    year4 = text;
    year2 = TwoDigits(static_cast<int>(date.year()) % 100);
    month = TwoDigits(static_cast<int>(static_cast<unsigned>(date.month())));
    day = TwoDigits(static_cast<int>(static_cast<unsigned>(date.day())));
    hour = TwoDigits(static_cast<int>(clock.hours().count()));
    minute = TwoDigits(static_cast<int>(clock.minutes().count()));
    second = TwoDigits(static_cast<int>(clock.seconds().count()));
    // Qualified because the member string of the same name would be found first; c_encoding counts
    // from Sunday as 0, matching the table.
    weekday = kWeekdays[std::chrono::weekday{days}.c_encoding()];
    zoneSign = offsetMinutes >= 0 ? "+" : "-";
    // The sign is taken off before the split, otherwise both quotient and remainder would carry
    // it: -210 gives "-", "03" and "30".
    const int absolute = offsetMinutes >= 0 ? offsetMinutes : -offsetMinutes;
    zoneHours = TwoDigits(absolute / 60);
    zoneMinutes = TwoDigits(absolute % 60);
}

std::string TimePieces::ZoneText() const { return "(GMT" + zoneSign + zoneHours + ":" + zoneMinutes + ")"; }

std::string TimePieces::TimeText() const {
    return year4 + "-" + month + "-" + day + " " + hour + ":" + minute + ":" + second;
}

// One pass from left to right; inserted digits are not scanned again, and anything that is no
// known mark is copied as it is. On 5 March "%%DD/%%MM" becomes "05/03". Case matters: %%MM is the
// month and %%mm the minute.
std::string TimePieces::Substitute(std::string_view text) const {
    // Pointers to members let one static table serve each TimePieces object.
    static constexpr struct { std::string_view mark; std::string TimePieces::*piece; } kMarks[] = {
        {"%%YY", &TimePieces::year2}, {"%%MM", &TimePieces::month},  {"%%DD", &TimePieces::day},
        {"%%HH", &TimePieces::hour},  {"%%mm", &TimePieces::minute}, {"%%SS", &TimePieces::second},
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        // Near the end of the text substr yields fewer characters than a mark has, so a cut-off
        // mark does not match and is copied.
        for (const auto& mark : kMarks)
            if (text.substr(i, mark.mark.size()) == mark.mark) {
                out += this->*mark.piece;
                i += mark.mark.size();
                replaced = true;
                break;
            }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

Point TextRegionOrigin(int position, int x, int y, const Box& area, double scaledWidth, double scaledHeight,
                       double scaleX, double scaleY, int textWidth, int textHeight) {
    // Positions run along the rows, 1 to 3 at the top, 4 to 6 in the middle, 7 to 9 at the bottom;
    // the right column keeps 10 pixels from the edge. With the area at 0, a scaled width of 640
    // and a text of 100, position 2 starts at 270 and position 3 at 530. Other values scale the
    // picture coordinates: x = 100 at scale 0.5 in an area starting at 20 gives 70.
    const double l = area.x, t = area.y, w = scaledWidth, h = scaledHeight;
    double left = 0, top = 0;
    switch (position) {
        case 1: left = l; top = t; break;
        case 2: left = l + (w - textWidth) / 2; top = t; break;
        case 3: left = l + w - textWidth - 10; top = t; break;
        case 4: left = l; top = t + (h - textHeight) / 2; break;
        case 5: left = l + (w - textWidth) / 2; top = t + (h - textHeight) / 2; break;
        case 6: left = l + w - textWidth - 10; top = t + (h - textHeight) / 2; break;
        case 7: left = l; top = t + h - textHeight; break;
        case 8: left = l + (w - textWidth) / 2; top = t + h - textHeight; break;
        case 9: left = l + w - textWidth - 10; top = t + h - textHeight; break;
        default: left = l + x * scaleX; top = t + y * scaleY; break;
    }
    Point origin{static_cast<int>(left), static_cast<int>(top)};
    // A centred or right-aligned text wider than the picture would start left of the control:
    // width 200 and text 300 give -50. It is moved to the area's left edge, so its beginning stays
    // readable and the end is what gets cut.
    if (origin.x < 0) origin.x = area.x;
    return origin;
}

namespace {

// The title bar as the layout places it, drawn on `cr` in the control's
// own pixels.
void DrawBand(cairo_t* cr, const VideoLayout& layout, const TitleBarLook& look) {
    // Works in control coordinates throughout, so the same code serves a direct drawing and the
    // cache, which shifts its context instead.
    const Rect& band = layout.titleBarRect;
    cairo_save(cr);
    const auto& rows = TitleBarRows(look.colours);
    for (int row = 0; row < kTitleBarHeight; ++row) {
        SetColour(cr, rows[row]);
        cairo_rectangle(cr, band.left, band.top + row, band.Width(), 1);
        cairo_fill(cr);
    }
    // TitleBarCache::Band computes the same right edge to decide whether its copy still fits; the
    // two expressions must change together. An edge of 5 or less leaves no room, and the mask
    // would have no positive width.
    const int textRight = layout.renderRect.right - 34;
    if (!look.line.empty() && textRight > 5) {
        // The line is drawn into a mask of its own rectangle and painted
        // through it, which keeps it inside that rectangle with no clip on the
        // caller's context: Cairo hands clips between threads through a pool
        // whose hand-over a thread checker cannot follow, and the render
        // threads draw here beside the window thread.
        constexpr int kTextHeight = 15;
        // An A8 surface stores coverage only; the white comes from the source colour when the mask
        // is painted.
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, textRight - 5, kTextHeight);
        cairo_t* ink = cairo_create(mask);
        {
            // The window thread paints a title bar while render threads draw
            // theirs over pictures: text is shaped by one thread at a time.
            const auto held = pipeline::render::LockText();
            // Font and layout are declared after the lock and so are released before it, keeping
            // their whole life inside the locked block.
            FontPtr font = MakeFont("Liberation Sans", 15, true, false);
            LayoutPtr text = MakeLayout(ink, font.get(), look.line);
            pango_layout_set_width(text.get(), (textRight - 5) * PANGO_SCALE);
            pango_layout_set_ellipsize(text.get(), PANGO_ELLIPSIZE_END);
            int width = 0, height = 0;
            pango_layout_get_pixel_size(text.get(), &width, &height);
            // Centres the line in the 15 rows: a text 11 pixels high starts at y = 2.
            cairo_move_to(ink, 0, (kTextHeight - height) / 2.0);
            pango_cairo_show_layout(ink, text.get());
        }
        // The drawing has to be finished and flushed before the surface is used as a mask.
        cairo_destroy(ink);
        cairo_surface_flush(mask);
        SetColour(cr, 0xFFFFFF);
        cairo_mask_surface(cr, mask, 5, 0);
        cairo_surface_destroy(mask);
    }
    DrawIcon(cr, layout.stateIconPos, look.stateIcon, look.colours);
    DrawIcon(cr, layout.recordIconPos, look.secondIcon, look.colours);
    cairo_restore(cr);
}

}  // namespace

TitleBarCache::~TitleBarCache() {
    if (band) cairo_surface_destroy(band);
}

// The surface stays owned by the cache: the pointer holds until a later call with another width or
// the end of the cache, and the caller must not destroy it.
cairo_surface_t* TitleBarCache::Band(const VideoLayout& layout, const TitleBarLook& look) {
    const Rect& place = layout.titleBarRect;
    const int right = layout.renderRect.right - 34;
    // Anything new that DrawBand shows must join this comparison and the assignments below, or a
    // stale picture is returned.
    const bool same = band && place.Width() == width && right == textRight &&
                      layout.stateIconPos.x == statePlace.x && layout.stateIconPos.y == statePlace.y &&
                      layout.recordIconPos.x == recordPlace.x && layout.recordIconPos.y == recordPlace.y &&
                      look.colours == shown.colours && look.stateIcon == shown.stateIcon &&
                      look.secondIcon == shown.secondIcon && look.line == shown.line;
    if (same) return band;
    // Only a new width needs a new surface, as the height is fixed; other changes are painted over
    // the old picture, whose rows the colour lines cover completely.
    if (!band || place.Width() != width) {
        if (band) cairo_surface_destroy(band);
        band = cairo_image_surface_create(CAIRO_FORMAT_RGB24, place.Width(), kTitleBarHeight);
        // Cairo returns an error surface rather than null, so the status has to be asked. With
        // band back at null, the next call tries again.
        if (cairo_surface_status(band) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(band);
            band = nullptr;
            return nullptr;
        }
        width = place.Width();
    }
    textRight = right;
    statePlace = layout.stateIconPos;
    recordPlace = layout.recordIconPos;
    shown.colours = look.colours;
    shown.stateIcon = look.stateIcon;
    shown.secondIcon = look.secondIcon;
    shown.line.assign(look.line);
    // Drawn in the control's own pixels, shifted onto the band's.
    cairo_t* cr = cairo_create(band);
    // The control pixel at the band's left and top lands on the surface's (0, 0).
    cairo_translate(cr, -place.left, -place.top);
    DrawBand(cr, layout, look);
    cairo_destroy(cr);
    cairo_surface_flush(band);
    return band;
}

void DrawTitleBar(cairo_t* cr, const VideoLayout& layout, const TitleBarLook& look, TitleBarCache& kept) {
    if (!layout.titleBarShown || layout.titleBarRect.IsEmpty()) return;
    cairo_surface_t* band = kept.Band(layout, look);
    // Without a surface the bar is drawn straight onto the caller's context, slower but with the
    // same look.
    if (!band) {
        DrawBand(cr, layout, look);
        return;
    }
    const Rect& place = layout.titleBarRect;
    cairo_save(cr);
    // The source is anchored at the band's corner, and the rectangle limits the fill to the band.
    cairo_set_source_surface(cr, band, place.left, place.top);
    cairo_rectangle(cr, place.left, place.top, place.Width(), kTitleBarHeight);
    cairo_fill(cr);
    cairo_restore(cr);
}

void DrawBorder(cairo_t* cr, const Rect& renderRect, int borderWidth, uint32_t colour) {
    cairo_save(cr);
    SetColour(cr, colour);
    // Cairo centres a stroke on its path, so a path inset by borderWidth with a line twice as wide
    // reaches exactly from the outer edge inward: for a width of 2 the path lies 2 pixels in and
    // the frame covers the outer 4.
    cairo_set_line_width(cr, 2.0 * borderWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    cairo_rectangle(cr, renderRect.left + borderWidth, renderRect.top + borderWidth,
                    renderRect.Width() - 2 * borderWidth, renderRect.Height() - 2 * borderWidth);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void DrawTextRegions(cairo_t* cr, const std::array<TextRegion, kTextRegionCount>& regions, const Box& area,
                     int pictureWidth, int pictureHeight, double scaleX, double scaleY, int clientWidth,
                     int clientHeight, const TimePieces& time) {
    // Held for the whole loop, since measuring and showing a layout both use the shared text
    // machinery.
    const auto held = pipeline::render::LockText();
    cairo_save(cr);
    for (const TextRegion& region : regions) {
        if (region.text.empty()) continue;
        const std::string text = time.Substitute(region.text);
        // The clamp precedes the scaling, which keeps the product small. In an area 120 pixels
        // high, size 40 becomes 20.
        int fontHeight = std::clamp(region.fontSize, 0, kTextRegionMaxFontSize);
        if (area.height < 240) fontHeight = fontHeight * std::max(area.height, 0) / 240;
        FontPtr font = MakeFont(FamilyFor(region.fontName), fontHeight, region.bold, region.italic);
        LayoutPtr layout = MakeLayout(cr, font.get(), text);
        if (region.underline) {
            PangoAttrList* attributes = pango_attr_list_new();
            // The list takes over the attribute, and the layout takes its own reference to the
            // list, so only the list is released here.
            pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
            pango_layout_set_attributes(layout.get(), attributes);
            pango_attr_list_unref(attributes);
        }
        int width = 0, height = 0;
        // Measured before a width is set: placement needs the text's natural size, not the
        // ellipsized one.
        pango_layout_get_pixel_size(layout.get(), &width, &height);
        // Where the layout reports no extent, a box of one square cell per byte of text stands in,
        // so placement still has a size to work with.
        if (width <= 0 || height <= 0) {
            width = static_cast<int>(text.size()) * fontHeight;
            height = fontHeight;
        }
        const Point origin = TextRegionOrigin(region.position, region.x, region.y, area, pictureWidth * scaleX,
                                              pictureHeight * scaleY, scaleX, scaleY, width, height);
        // Room left to the client's right and bottom edges. A region starting at 600 in a client
        // 640 wide gets 40 pixels and an ellipsis; one starting at or past an edge is skipped.
        const int boxWidth = clientWidth - origin.x, boxHeight = clientHeight - origin.y;
        if (boxWidth <= 0 || boxHeight <= 0) continue;
        pango_layout_set_width(layout.get(), boxWidth * PANGO_SCALE);
        pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
        if (region.backMode == 3) {
            // The outline is the same text drawn four times in the back colour, one pixel to each
            // side, with the text itself laid over it afterwards.
            static constexpr Point kOffsets[] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
            SetColour(cr, region.backColour);
            for (Point offset : kOffsets) {
                cairo_move_to(cr, origin.x + offset.x, origin.y + offset.y);
                pango_cairo_show_layout(cr, layout.get());
            }
        } else if (region.backMode == 2) {
            SetColour(cr, region.backColour);
            // Cut to the room available, so the background is no wider than the ellipsized line
            // may be.
            cairo_rectangle(cr, origin.x, origin.y, std::min(width, boxWidth), height);
            cairo_fill(cr);
        }
        SetColour(cr, region.textColour);
        cairo_move_to(cr, origin.x, origin.y);
        pango_cairo_show_layout(cr, layout.get());
    }
    cairo_restore(cr);
}

void DrawDiagnostics(cairo_t* cr, std::span<const std::string> lines) {
    const auto held = pipeline::render::LockText();
    cairo_save(cr);
    // One font serves all lines, while each line gets a layout of its own.
    FontPtr font = MakeFont("DejaVu Sans", 16, true, false);
    SetColour(cr, 0xFF0000);
    int y = 20;
    for (const std::string& line : lines) {
        LayoutPtr text = MakeLayout(cr, font.get(), line);
        cairo_move_to(cr, 10, y);
        pango_cairo_show_layout(cr, text.get());
        y += 20;
    }
    cairo_restore(cr);
}

}  // namespace viewer
