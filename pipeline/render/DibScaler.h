// Stretches a part of a device-independent picture into a rectangle of a
// 32-bit B, G, R, X surface, nearest pixel (colour on colour, no halftoning),
// mirrored when asked, clipped to the surface, reading nothing outside the
// picture. Kept per renderer: its column map grows to the widest rectangle
// drawn and is then reused, so drawing allocates nothing frame after frame.
#pragma once

#include <cstdint>
#include <vector>

#include "pipeline/render/RenderTypes.h"

namespace render {

// A picture that passed the checks: 24 or 32 bits, sides 1 to kMaxSide.
struct DibView {
    const uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerPixel = 0;
    int stride = 0;        // bytes per stored row, padded to 4
    bool topDown = false;  // the first stored row is the top one

    static constexpr int kMaxSide = 16384;
    // False (and the view empty) for a missing or unusable picture.
    bool Assign(const BitmapInfoHeader* info, const void* pixels);
};

// The surface drawn into.
struct SurfaceView {
    uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

class DibScaler {
public:
    // Draws the source rectangle (x, y, width, height) of `picture` into the
    // destination rectangle. Source rectangles are in picture coordinates
    // with y counted from the bottom edge, as device-independent pictures
    // are addressed; a negative width or height mirrors (the rectangle then
    // runs left or down from its x or y), as do `mirrorX` and `mirrorY`.
    void Draw(const DibView& picture, int x, int y, int width, int height, bool mirrorX, bool mirrorY,
              const SurfaceView& target, int destX, int destY, int destWidth, int destHeight);

private:
    std::vector<int32_t> columnOffsets;  // byte offset in a source row per destination column
};

// The size a picture of sourceWidth x sourceHeight is drawn at inside a
// target of targetWidth x targetHeight when it is fitted rather than
// stretched: the whole target along the side that limits, the picture's
// proportions along the other. Sides must be positive.
struct FittedSize {
    int width;
    int height;
};
FittedSize FitInside(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight);

// Fills a rectangle of the surface (clipped) with 0xFFRRGGBB.
void FillRect(const SurfaceView& target, int x, int y, int width, int height, uint32_t colour);

}  // namespace render
