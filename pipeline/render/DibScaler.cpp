// Nearest-pixel stretching of picture parts into 32-bit surfaces.
#include "pipeline/render/DibScaler.h"

#include <algorithm>
#include <cstring>

#include "pipeline/codec/PixelConvert.h"

namespace render {

// Starts from an empty view, so a failed call on a reused view cannot leave the former picture
// behind. The pixels are borrowed and their length cannot be checked here: they must hold height
// rows of stride bytes and outlive the view.
bool DibView::Assign(const BitmapInfoHeader* info, const void* pixels) {
    *this = DibView{};
    if (info == nullptr || pixels == nullptr) return false;
    const int bitCount = info->biBitCount;
    if (bitCount != 24 && bitCount != 32) return false;
    // A header from a caller sizes nothing until it is bounded.
    const int64_t w = info->biWidth;
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const int64_t h = info->biHeight < 0 ? -static_cast<int64_t>(info->biHeight) : info->biHeight;
    if (w < 1 || w > kMaxSide || h < 1 || h > kMaxSide) return false;
    bits = static_cast<const uint8_t*>(pixels);
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    bytesPerPixel = bitCount / 8;
    // Rows are padded to 4 bytes: 5 pixels of 3 bytes take 16 bytes, not 15.
    stride = static_cast<int>(pipeline::codec::BgrRowBytes(width, bytesPerPixel));
    topDown = info->biHeight < 0;
    return true;
}

void DibScaler::Draw(const DibView& picture, int x, int y, int width, int height, bool mirrorX, bool mirrorY,
                     const SurfaceView& target, int destX, int destY, int destWidth, int destHeight) {
    if (picture.bits == nullptr || target.data == nullptr || width == 0 || height == 0 || destWidth <= 0 ||
        destHeight <= 0)
        return;
    int64_t sx = x, sy = y, sw = width, sh = height;
    // Turns a negative side into a plain rectangle plus a mirror: x 640 with width -640 becomes 0
    // to 640, mirrored. Toggling, rather than setting, lets a second mirroring cancel the first.
    // The 64-bit values keep the sums from overflowing.
    if (sw < 0) {
        sx += sw;
        sw = -sw;
        mirrorX = !mirrorX;
    }
    if (sh < 0) {
        sy += sh;
        sh = -sh;
        mirrorY = !mirrorY;
    }
    // Only the visible part of the destination is walked; the sum is made in 64 bits so that a
    // far-off edge cannot wrap round.
    const int x0 = std::max(destX, 0), x1 = static_cast<int>(std::min<int64_t>(int64_t{destX} + destWidth, target.width));
    const int y0 = std::max(destY, 0),
              y1 = static_cast<int>(std::min<int64_t>(int64_t{destY} + destHeight, target.height));
    if (x0 >= x1 || y0 >= y1) return;

    const int columns = x1 - x0;
    if (columnOffsets.size() < static_cast<size_t>(columns)) columnOffsets.resize(columns);
    const int64_t lastColumn = picture.width - 1;
    // Unscaled, unmirrored 32-bit rows map to consecutive source pixels and can be copied in one
    // piece, unless a column has to be clamped below.
    bool straight = !mirrorX && sw == destWidth && picture.bytesPerPixel == 4;
    for (int c = 0; c < columns; ++c) {
        // Counted from the unclipped edge, so clipping cuts the picture off without shifting it.
        const int64_t i = x0 - destX + c;
        // Samples at the centre of each destination pixel. Enlarging 4 columns to 8 starts with 0,
        // 0, 1, 1; shrinking 8 to 4 takes 1, 3, 5, 7.
        int64_t rel = ((2 * i + 1) * sw) / (2 * int64_t{destWidth});
        if (mirrorX) rel = sw - 1 - rel;
        int64_t column = sx + rel;
        if (column < 0 || column > lastColumn) {
            // Positions outside the picture repeat its edge pixel, which keeps every read inside
            // the row.
            column = std::clamp<int64_t>(column, 0, lastColumn);
            straight = false;
        }
        columnOffsets[c] = static_cast<int32_t>(column * picture.bytesPerPixel);
    }

    const int64_t lastRow = picture.height - 1;
    // The rectangle's top row, counted from the picture's top.
    const int64_t top = picture.height - sy - sh;
    // No stored row is -1, so the first row is always built from the source and the copy below has
    // a finished row above it.
    int64_t previousStored = -1;
    for (int row = y0; row < y1; ++row) {
        const int64_t j = row - destY;
        int64_t rel = ((2 * j + 1) * sh) / (2 * int64_t{destHeight});
        if (mirrorY) rel = sh - 1 - rel;
        const int64_t visual = std::clamp<int64_t>(top + rel, 0, lastRow);
        const int64_t stored = picture.topDown ? visual : lastRow - visual;
        const uint8_t* source = picture.bits + stored * picture.stride;
        auto* out = reinterpret_cast<uint32_t*>(target.data + static_cast<int64_t>(row) * target.stride) + x0;
        // Enlarged pictures repeat rows: the row above is already this one.
        if (stored == previousStored) {
            std::memcpy(out, reinterpret_cast<const uint8_t*>(out) - target.stride, static_cast<size_t>(columns) * 4);
            continue;
        }
        previousStored = stored;
        if (straight) {
            std::memcpy(out, source + columnOffsets[0], static_cast<size_t>(columns) * 4);
        } else if (picture.bytesPerPixel == 4) {
            for (int c = 0; c < columns; ++c) std::memcpy(out + c, source + columnOffsets[c], 4);
        } else {
            for (int c = 0; c < columns; ++c) {
                const uint8_t* p = source + columnOffsets[c];
                // Three-byte pixels are stored blue, green, red: 0x10, 0x20, 0x30 become
                // 0xFF302010.
                out[c] = 0xFF000000u | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
            }
        }
    }
}

// The limiting side gets the target's exact length instead of a rounded product; the other is
// truncated. For 400 x 800 in 800 x 800 the ratios are 2 and 1, giving 400 x 800.
FittedSize FitInside(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight) {
    // Single precision, as the fitted rectangle has always been computed.
    const float rx = static_cast<float>(targetWidth) / static_cast<float>(sourceWidth);
    const float ry = static_cast<float>(targetHeight) / static_cast<float>(sourceHeight);
    const float m = std::min(rx, ry);
    if (ry > rx) return {targetWidth, static_cast<int>(static_cast<float>(sourceHeight) * m)};
    return {static_cast<int>(static_cast<float>(sourceWidth) * m), targetHeight};
}

void FillRect(const SurfaceView& target, int x, int y, int width, int height, uint32_t colour) {
    // Empty or negative sizes end here, so DrawPicture can pass border strips that came out empty.
    if (target.data == nullptr || width <= 0 || height <= 0) return;
    const int x0 = std::max(x, 0), x1 = static_cast<int>(std::min<int64_t>(int64_t{x} + width, target.width));
    const int y0 = std::max(y, 0), y1 = static_cast<int>(std::min<int64_t>(int64_t{y} + height, target.height));
    for (int row = y0; row < y1; ++row) {
        auto* out = reinterpret_cast<uint32_t*>(target.data + static_cast<int64_t>(row) * target.stride);
        std::fill(out + x0, out + x1, colour);
    }
}

}  // namespace render
