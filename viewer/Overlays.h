// What the control draws over and around the picture: the 16-row title bar
// with its title line and state icons, the text regions placed over the
// picture, the border, and the time pieces the title line and text regions
// show. Drawn with Cairo and Pango; DejaVu and Liberation stand in for the
// fonts the original look asked for.
#pragma once

#include <cairo.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "viewer/VideoLayout.h"

namespace viewer {

enum class TitleColours { Active, Alert, Inactive };
// One 0xRRGGBB colour per title-bar row, top row first.
const std::array<uint32_t, kTitleBarHeight>& TitleBarRows(TitleColours set);

// The 12 x 12 pictures of the title bar's two icon places.
enum class IconPicture { NotConnected, NoPicture, Streaming, Recording, SnapshotTaken };

// The pieces of the shown time; a connect resets them, each frame time
// rebuilds them (only when the control shows local time).
struct TimePieces {
    std::string year4, year2, month, day, hour, minute, second, weekday;
    std::string zoneSign, zoneHours, zoneMinutes;
    std::string millisecondText;

    TimePieces() { Reset(); }
    void Reset();
    // Converts the UTC seconds to the local time of this moment, per call;
    // without daylight saving the zone's daylight bias is taken off.
    void Rebuild(int64_t utcSeconds, bool daylightSaving);
    // "(GMT+hh:mm)"
    std::string ZoneText() const;
    // "YYYY-MM-DD hh:mm:ss"
    std::string TimeText() const;
    // The placeholders of a text region: %%YY %%MM %%DD %%HH %%mm %%SS.
    std::string Substitute(std::string_view text) const;
};

// One text region over the picture.
struct TextRegion {
    std::string text;  // empty: unused
    std::string fontName;
    int fontSize = 0;
    bool bold = false, italic = false, underline = false;
    uint32_t textColour = 0, backColour = 0;  // 0xRRGGBB
    int backMode = 1;                         // 1 transparent, 2 opaque, 3 outlined
    int position = 0;                         // 1..9 a 3 x 3 grid place, else x, y
    int x = 0, y = 0;                         // picture pixels
};

constexpr int kTextRegionCount = 30;
constexpr size_t kTextRegionCharacters = 1023;
// Font sizes of text regions are kept within 0 to this many pixels: no
// screen shows a taller line, and the text layout refuses far larger ones.
constexpr int kTextRegionMaxFontSize = 1000;

// Where a text of the given size lies in the drawing area for a region place.
Point TextRegionOrigin(int position, int x, int y, const Box& area, double scaledWidth, double scaledHeight,
                       double scaleX, double scaleY, int textWidth, int textHeight);

// Everything the title bar shows.
struct TitleBarLook {
    TitleColours colours = TitleColours::Inactive;
    std::string line;  // empty: no title line
    IconPicture stateIcon = IconPicture::NotConnected;
    IconPicture secondIcon = IconPicture::NotConnected;
};

// A control's title bar as last drawn, kept while nothing in it changes: a
// title bar drawn over every picture is then one copy, and its line is
// shaped again only when it changes (its clock, once a second). Each drawing
// thread keeps its own.
class TitleBarCache {
public:
    TitleBarCache() = default;
    ~TitleBarCache();
    TitleBarCache(const TitleBarCache&) = delete;
    TitleBarCache& operator=(const TitleBarCache&) = delete;
    // The band of `layout` showing `look`; null when it cannot be made.
    cairo_surface_t* Band(const VideoLayout& layout, const TitleBarLook& look);

private:
    cairo_surface_t* band = nullptr;
    // What the band shows.
    int width = 0, textRight = 0;
    Point statePlace, recordPlace;
    TitleBarLook shown;
};

// The band's 16 rows, the title line in (5, 0)-(textRight, 15) ending in an
// ellipsis when it does not fit, and the icons at the layout's places.
void DrawTitleBar(cairo_t* cr, const VideoLayout& layout, const TitleBarLook& look, TitleBarCache& kept);

// A frame of 2 x borderWidth along renderRect inset by borderWidth.
void DrawBorder(cairo_t* cr, const Rect& renderRect, int borderWidth, uint32_t colour);

// The used text regions, with the time placeholders replaced; fonts shrink
// with drawing areas lower than 240 pixels.
void DrawTextRegions(cairo_t* cr, const std::array<TextRegion, kTextRegionCount>& regions, const Box& area,
                     int pictureWidth, int pictureHeight, double scaleX, double scaleY, int clientWidth,
                     int clientHeight, const TimePieces& time);

// Lines of a diagnostics overlay, red, at x = 10 and y = 20, 40, ...
void DrawDiagnostics(cairo_t* cr, std::span<const std::string> lines);

}  // namespace viewer
