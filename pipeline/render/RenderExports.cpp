// The D* exports: each checks its handle and calls the renderer; nothing
// thrown inside crosses to the caller.
#include "pipeline/render/RenderExports.h"

#include "base/ExportGuard.h"
#include "pipeline/render/DGDIADP.h"

namespace {

// DCreate converts to CBasDADP* before making the handle, so this cast returns to the same pointer
// type.
render::CBasDADP* Renderer(DHandle handle) { return static_cast<render::CBasDADP*>(handle); }

// A throw ends a call quietly, as a failed draw does.
constexpr base::ExportGuard<render::CBasDADP> With;


}  // namespace

int DGetVersion() { return 0; }

int DInit() { return 0; }

DHandle DCreate(int mode) {
    // Mode 0 is the only one that yields a renderer; any other gives a null handle, as does a
    // throw while constructing.
    if (mode != 0) return nullptr;
    return base::Guarded(DHandle{nullptr}, [] { return static_cast<render::CBasDADP*>(new render::CDGDIADP()); });
}

// The virtual destructor releases the memory picture and closes an open popup. Deleting null does
// nothing; the handle must not be used afterwards.
void DExit(DHandle handle) { delete Renderer(handle); }

void DEnableFullScreen(DHandle handle, int on) {
    // Only sets a flag: the popup appears or goes at the next drawing call.
    With(handle, [&](render::CBasDADP& r) { r.EnableFullScreen(static_cast<uint8_t>(on)); });
}

void DSetStretchMode(DHandle handle, int stretch) {
    // Nonzero fills the target rectangle; 0 keeps the proportions and adds black borders.
    With(handle, [&](render::CBasDADP& r) { r.SetStretchMode(static_cast<uint8_t>(stretch)); });
}

int DNotifyFullScreenWindow(DHandle handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // Stays 0 when the renderer is not reached or throws.
    int result = 0;
    With(handle, [&](render::CBasDADP& r) { result = r.NotifyFullScreenWindow(message, wParam, lParam); });
    return result;
}

void DSetRenderInfo(DHandle handle, const RenderTarget* target) {
    // Has to be called again after the window was resized, since the size is recorded here.
    With(handle, [&](render::CBasDADP& r) { r.SetRenderInfo(target); });
}

void DRender(DHandle handle, const void* packed, int width, int height) {
    // Width and height select a part of the source picture, not the size on screen, which comes
    // from the render info.
    With(handle, [&](render::CBasDADP& r) { r.DrawPackedDib(0, packed, 0, 0, width, height); });
}

void DEPTZRender(DHandle handle, const void* packed, int x, int y, int width, int height) {
    // x and y are the corner of the source part, with y counted from the picture's bottom edge.
    With(handle, [&](render::CBasDADP& r) { r.DrawPackedDib(0, packed, x, y, width, height); });
}

void DRender2(DHandle handle, const BitmapInfoHeader* info, const void* bits) {
    With(handle, [&](render::CBasDADP& r) { r.DrawDib(0, info, bits); });
}

void DRender3(DHandle handle, const BitmapInfoHeader* info, const void* bits, int x, int y, int width, int height) {
    With(handle, [&](render::CBasDADP& r) { r.DrawDibPart(0, info, bits, x, y, width, height); });
}

void DEPTZRender3(DHandle handle, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                  int height) {
    DRender3(handle, info, bits, x, y, width, height);
}

void DRender4(DHandle handle, const BitmapInfoHeader* info, const void* bits, int x, int y, int width, int height,
              int pipX, int pipY, int pipWidth, int pipHeight) {
    With(handle, [&](render::CBasDADP& r) {
        r.DrawDibPartPip(0, info, bits, x, y, width, height, pipX, pipY, pipWidth, pipHeight);
    });
}

void DRender5(DHandle handle, const BitmapInfoHeader* info, const void* bits, int x, int y, int width, int height,
              const BitmapInfoHeader* pipInfo, const void* pipBits, int pipX, int pipY, int pipWidth, int pipHeight,
              int count1, const RenderPoint* points1, int count2, const RenderPoint* points2, int count3,
              const RenderPoint* points3, int count4, const RenderPoint* points4) {
    // The point arrays are only borrowed: drawing finishes before the call returns, so the caller
    // may free them then.
    const render::Outline outlines[4] = {{count1, points1}, {count2, points2}, {count3, points3}, {count4, points4}};
    With(handle, [&](render::CBasDADP& r) {
        r.DrawDibPartPipOutlines(0, info, bits, x, y, width, height, pipInfo, pipBits, pipX, pipY, pipWidth, pipHeight,
                                 outlines);
    });
}

void DRenderFillRect(DHandle handle, int a, int b, int c, int d) {
    // The renderer made by DCreate reads none of the four values and blackens everything.
    With(handle, [&](render::CBasDADP& r) { r.Fill(0, a, b, c, d); });
}

void DRenderFillRect2(DHandle handle, int a, int b, int c, int d, int x, int y, int width, int height) {
    // Only x, y, width and height matter to that renderer: they place a white frame, which is left
    // out in full-screen mode.
    With(handle, [&](render::CBasDADP& r) { r.FillWithFrame(0, a, b, c, d, x, y, width, height); });
}

void DRegisterAfterBitbltCB(DHandle handle, AfterBitbltCallback callback, void* user) {
    // The callback runs inside drawing calls, on their thread, so `user` must stay valid while
    // registered. A null callback ends the calls.
    With(handle, [&](render::CBasDADP& r) { r.RegisterAfterBitblt(callback, user); });
}

void DSetImageUpToDown(DHandle handle, int on) {
    // Takes effect with the next picture; together with the left-to-right flip it turns the
    // picture by 180 degrees.
    With(handle, [&](render::CBasDADP& r) { r.SetFlipVertical(static_cast<uint8_t>(on)); });
}

void DSetImageLeftToRight(DHandle handle, int on) {
    With(handle, [&](render::CBasDADP& r) { r.SetFlipHorizontal(static_cast<uint8_t>(on)); });
}
