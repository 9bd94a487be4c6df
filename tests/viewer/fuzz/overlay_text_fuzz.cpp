// Page texts as the control receives them (URL-encoded, any bytes) through
// decoding, placeholders, placement and Pango drawing.
#include <cairo.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "viewer/ControlHelpers.h"
#include "viewer/Overlays.h"

// Fontconfig keeps what it matched for the rest of the process in caches the
// leak checker cannot see through; those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 160, 120);
    static cairo_t* cr = cairo_create(surface);
    const int position = data[0] % 11;
    const int fontSize = data[1] % 64;
    const int backMode = data[2] % 5;
    const int areaHeight = 1 + data[3] % 200;
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);

    std::array<viewer::TextRegion, viewer::kTextRegionCount> regions{};
    regions[0].text = viewer::DecodeDisplayText(text, viewer::kTextRegionCharacters);
    regions[0].fontName = viewer::DecodeDisplayText(text.substr(0, 40), 31);
    regions[0].fontSize = fontSize;
    regions[0].backMode = backMode;
    regions[0].position = position;
    regions[0].x = data[1];
    regions[0].y = data[2];
    viewer::TimePieces time;
    viewer::DrawTextRegions(cr, regions, viewer::Box{0, 0, 160, areaHeight}, 704, 480, 160.0 / 704, 120.0 / 480, 160,
                            120, time);
    viewer::BreaksRequestLine(text);
    return 0;
}
