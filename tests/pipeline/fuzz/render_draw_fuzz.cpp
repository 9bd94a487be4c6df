// Drawing with whatever a caller may pass: picture sizes and row order,
// source rectangles (negative, beyond the picture), video rectangles,
// flips, stretch, picture-in-picture and outline points. The pictures are
// as large as their headers say; nothing may be read or written outside
// them or the window.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pipeline/render/DGDIADP.h"
#include "platform/window/Window.h"

namespace {

// Draws one picture per fuzz input through the renderer into a small window. Reader turns the
// bytes into numbers within given ranges; these set up the window, the target and the modes, then
// the pictures and outlines, and last choose one of five drawing calls. Nothing is kept between
// inputs, so each one replays alone.
struct Reader {
    const uint8_t* data;
    size_t size;
    int32_t Int(int32_t low, int32_t high) {
        uint32_t v = 0;
        // With fewer than 4 bytes left nothing is consumed and the answer is low, so a short input
        // still makes a complete call.
        if (size >= 4) {
            std::memcpy(&v, data, 4);
            data += 4;
            size -= 4;
        }
        return low + static_cast<int32_t>(v % static_cast<uint32_t>(high - low + 1));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    // A window of zero width or height is among the cases.
    platform::Window window(platform::WindowOptions{.width = in.Int(0, 96), .height = in.Int(0, 96)});
    render::CDGDIADP renderer;
    RenderTarget target{&window, in.Int(-200, 200), in.Int(-200, 200), in.Int(-200, 300), in.Int(-200, 300)};
    renderer.SetRenderInfo(&target);
    renderer.SetStretchMode(static_cast<uint8_t>(in.Int(0, 1)));
    renderer.SetFlipVertical(static_cast<uint8_t>(in.Int(0, 1)));
    renderer.SetFlipHorizontal(static_cast<uint8_t>(in.Int(0, 1)));

    const int width = in.Int(1, 64), height = in.Int(1, 64), bitCount = in.Int(0, 1) ? 32 : 24;
    // A negative height means the top row comes first; the buffer below is sized from the positive
    // one.
    BitmapInfoHeader header{40, width, in.Int(0, 1) ? -height : height, 1, static_cast<uint16_t>(bitCount), 0, 0, 0, 0,
                            0, 0};
    // Rows are rounded up to 4 bytes: 5 pixels of 24 bits take 15 bytes, stored as (15 + 3) & ~3 =
    // 16.
    std::vector<uint8_t> bits(static_cast<size_t>((width * bitCount / 8 + 3) & ~3) * height, 0x5A);
    const int pipWidth = in.Int(1, 32), pipHeight = in.Int(1, 32);
    BitmapInfoHeader pipHeader{40, pipWidth, -pipHeight, 1, 24, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> pipBits(static_cast<size_t>((pipWidth * 3 + 3) & ~3) * pipHeight, 0xA5);
    RenderPoint points[8];
    for (auto& p : points) p = {in.Int(-5000, 5000), in.Int(-5000, 5000)};
    // Counts may be -1 or 0 but never exceed the 8 points, which the three filled outlines share.
    // The third has no points at all.
    const render::Outline outlines[4] = {{in.Int(-1, 8), points}, {in.Int(0, 8), points}, {}, {in.Int(0, 2), points}};

    // Negative widths and heights are drawn too, as well as rectangles wholly outside the picture.
    const int x = in.Int(-300, 300), y = in.Int(-300, 300), w = in.Int(-300, 300), h = in.Int(-300, 300);
    switch (in.Int(0, 4)) {
        case 0:
            renderer.DrawDibPart(0, &header, bits.data(), x, y, w, h);
            break;
        case 1:
            renderer.DrawDibPartPip(0, &header, bits.data(), x, y, w, h, in.Int(-100, 100), in.Int(-100, 100),
                                    in.Int(-10, 200), in.Int(-10, 200));
            break;
        case 2:
            renderer.DrawDibPartPipOutlines(0, &header, bits.data(), x, y, w, h, &pipHeader, pipBits.data(),
                                            in.Int(-100, 100), in.Int(-100, 100), in.Int(-10, 200), in.Int(-10, 200),
                                            outlines);
            break;
        case 3:
            renderer.FillWithFrame(0, 0, 0, 0, 0, x, y, w, h);
            break;
        default:
            renderer.DrawDib(0, &header, bits.data());
            break;
    }
    return 0;
}
