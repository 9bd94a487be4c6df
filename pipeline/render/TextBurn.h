// Text burnt into pictures: white bold text with a black outline (the text
// drawn black at four one-pixel offsets first), one line from (5, 5) cut
// with an end ellipsis at the picture's right edge, 17 pixels high below
// 1920 pixels of width and 32 from there. Snapshots and the export writers
// stamp their pictures with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

typedef struct _cairo cairo_t;

namespace pipeline::render {

// Draws the text onto a Cairo context whose target is `width` pixels wide.
void BurnText(cairo_t* cr, std::string_view text, int width);

// The same on a picture that is drawn again and again: a 32-bit picture of
// B, G, R, X bytes, top-down, rows of width x 4 bytes. The drawing objects are
// kept while the picture buffer and size stay the same.
class TextBurner {
public:
    TextBurner();
    ~TextBurner();
    TextBurner(const TextBurner&) = delete;
    TextBurner& operator=(const TextBurner&) = delete;

    // False when the picture cannot be drawn on.
    bool Burn(uint8_t* pixels, int width, int height, std::string_view text);

private:
    struct Canvas;
    std::unique_ptr<Canvas> canvas_;
};

}  // namespace pipeline::render
