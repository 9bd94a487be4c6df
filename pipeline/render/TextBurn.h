// Text burnt into pictures: white bold text with a black outline (the text
// drawn black at four one-pixel offsets first), one line from (5, 5) cut
// with an end ellipsis at the picture's right edge, 17 pixels high below
// 1920 pixels of width and 32 from there. Snapshots and the export writers
// stamp their pictures with it, as BGR pixels or as YUV planes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "pipeline/codec/PixelConvert.h"

typedef struct _cairo cairo_t;

namespace pipeline::render {

// Text is shaped and drawn through state the text libraries share between
// all threads of the process: Pango's cached shaping buffer (behind a lock of
// Pango's own that thread checkers cannot see) and the font caches of Cairo
// and fontconfig. Every layout, measure and drawing of text in this library
// runs under this one lock, so the render threads' overlays, the window
// threads' title bars and the snapshots' stamps never shape at the same time.
// It is taken last: nothing else is locked while it is held.
[[nodiscard]] std::unique_lock<std::mutex> LockText();

// Draws the text onto a Cairo context whose target is `width` pixels wide.
void BurnText(cairo_t* cr, std::string_view text, int width);

// A planar YUV picture the text is drawn on in place.
using YuvPlanes = codec::YuvCanvas;

// The same on a picture that is drawn again and again. The drawing objects
// are kept while the picture buffer and size stay the same.
class TextBurner {
public:
    TextBurner();
    ~TextBurner();
    TextBurner(const TextBurner&) = delete;
    TextBurner& operator=(const TextBurner&) = delete;

    // A 32-bit picture of B, G, R, X bytes, top-down, rows of width x 4
    // bytes. False when the picture cannot be drawn on.
    bool Burn(uint8_t* pixels, int width, int height, std::string_view text);

    // A YUV picture: the same glyphs in the same place, black and white as
    // the picture's greys. The text is drawn into a transparent layer and
    // laid over the planes where it has ink (chroma by the mean cover of the
    // pixels a chroma sample serves), which is what drawing it on the
    // picture's BGR form and converting back gives.
    bool Burn(const YuvPlanes& picture, std::string_view text);

private:
    struct Canvas;
    struct Layer;
    std::unique_ptr<Canvas> canvas_;
    std::unique_ptr<Layer> layer_;
};

}  // namespace pipeline::render
