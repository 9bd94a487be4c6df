// The plain records of the D* renderer functions, as hosts and the player
// pass them: the target window with its video rectangle, the picture header,
// polygon points and the after-render callback. C types only, packed as the
// callers lay them out.
#pragma once

#include <cairo.h>
#include <stdint.h>

extern "C" {

// The window to draw into and the video rectangle in its client area.
// `window` is a platform::Window*; the window outlives every drawing call
// that names it.
struct RenderTarget {
    void* window;
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// A device-independent picture's 40-byte header. Rows are padded to 4 bytes;
// a negative height means the first row is the top one, a positive height
// the bottom one. 24 bits are B, G, R; 32 bits are B, G, R, X.
#pragma pack(push, 1)
struct BitmapInfoHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;  // 0 plain; 3 (colour masks after the header) for 32 bits
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BitmapInfoHeader) == 40, "the picture header is 40 bytes");

struct RenderPoint {
    int32_t x;
    int32_t y;
};

// Runs on the drawing thread once the picture is in place and before it is
// shown: `context` draws on the window-sized picture (or on the full-screen
// picture, with fullScreen 1 and the screen-to-window ratios as scale, so
// that overlays laid out for the window can be scaled). The context's state
// is restored after the call.
typedef void (*AfterBitbltCallback)(void* user, cairo_t* context, int fullScreen, float scaleX, float scaleY);

typedef void* DHandle;

}  // extern "C"
