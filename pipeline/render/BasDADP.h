// The renderer behind every D* handle: one operation per drawing function.
// This base draws nothing; CDGDIADP is the renderer the viewer uses.
#pragma once

#include <cstdint>

#include "pipeline/render/RenderTypes.h"

namespace render {

// Up to four outline polygons over a picture-in-picture, in window client
// coordinates.
struct Outline {
    int count = 0;
    const RenderPoint* points = nullptr;
};

class CBasDADP {
public:
    virtual ~CBasDADP() = default;
    virtual void EnableFullScreen(uint8_t on) {}
    virtual void LeaveFullScreen() {}
    virtual void SetStretchMode(uint8_t stretch) {}
    virtual int NotifyFullScreenWindow(uint32_t message, uintptr_t wParam, intptr_t lParam) { return 0; }
    virtual void SetRenderInfo(const RenderTarget* target) {}
    // The first argument of the drawing operations is not read (callers pass 0).
    virtual void DrawPackedDib(int, const void* packed, int x, int y, int width, int height) {}
    virtual void DrawDib(int, const BitmapInfoHeader* info, const void* bits) {}
    virtual void DrawDibPart(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                             int height) {}
    virtual void DrawDibPartPip(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                                int height, int pipX, int pipY, int pipWidth, int pipHeight) {}
    virtual void DrawDibPartPipOutline(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                                       int height, const BitmapInfoHeader* pipInfo, const void* pipBits, int pipX,
                                       int pipY, int pipWidth, int pipHeight, int count,
                                       const RenderPoint* points) {}
    virtual void DrawDibPartPipOutlines(int, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                                        int height, const BitmapInfoHeader* pipInfo, const void* pipBits, int pipX,
                                        int pipY, int pipWidth, int pipHeight, const Outline (&outlines)[4]) {}
    virtual void Fill(int, int, int, int, int) {}
    virtual void FillWithFrame(int, int, int, int, int, int x, int y, int width, int height) {}
    virtual void RegisterAfterBitblt(AfterBitbltCallback callback, void* user) {}
    virtual void SetFlipVertical(uint8_t on) {}
    virtual void SetFlipHorizontal(uint8_t on) {}
};

}  // namespace render
