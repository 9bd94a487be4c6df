// The D* renderer functions as hosts and the player's function table see them
// in libvidorna.so: C linkage, a handle from DCreate first; a null handle does
// nothing and returns 0.
#pragma once

#include <stdint.h>

#include "pipeline/render/RenderTypes.h"

#define DORIVAN_D_EXPORT extern "C" __attribute__((visibility("default")))

DORIVAN_D_EXPORT int DGetVersion();
DORIVAN_D_EXPORT int DInit();
// Mode 0 gives the viewer's renderer; any other mode null.
DORIVAN_D_EXPORT DHandle DCreate(int mode);
DORIVAN_D_EXPORT void DExit(DHandle handle);
DORIVAN_D_EXPORT void DEnableFullScreen(DHandle handle, int on);
DORIVAN_D_EXPORT void DSetStretchMode(DHandle handle, int stretch);
// Posts the message to the full-screen window: 1 when posted, else 0.
DORIVAN_D_EXPORT int DNotifyFullScreenWindow(DHandle handle, uint32_t message, uintptr_t wParam, intptr_t lParam);
DORIVAN_D_EXPORT void DSetRenderInfo(DHandle handle, const RenderTarget* target);
// A packed picture: the header, then (for compressed 32-bit pictures) three
// colour masks, then the rows.
DORIVAN_D_EXPORT void DRender(DHandle handle, const void* packed, int width, int height);
DORIVAN_D_EXPORT void DEPTZRender(DHandle handle, const void* packed, int x, int y, int width, int height);
DORIVAN_D_EXPORT void DRender2(DHandle handle, const BitmapInfoHeader* info, const void* bits);
// Source rectangles count y from the picture's bottom edge.
DORIVAN_D_EXPORT void DRender3(DHandle handle, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                               int height);
DORIVAN_D_EXPORT void DEPTZRender3(DHandle handle, const BitmapInfoHeader* info, const void* bits, int x, int y,
                                   int width, int height);
DORIVAN_D_EXPORT void DRender4(DHandle handle, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                               int height, int pipX, int pipY, int pipWidth, int pipHeight);
DORIVAN_D_EXPORT void DRender5(DHandle handle, const BitmapInfoHeader* info, const void* bits, int x, int y, int width,
                               int height, const BitmapInfoHeader* pipInfo, const void* pipBits, int pipX, int pipY,
                               int pipWidth, int pipHeight, int count1, const RenderPoint* points1, int count2,
                               const RenderPoint* points2, int count3, const RenderPoint* points3, int count4,
                               const RenderPoint* points4);
DORIVAN_D_EXPORT void DRenderFillRect(DHandle handle, int, int, int, int);
DORIVAN_D_EXPORT void DRenderFillRect2(DHandle handle, int, int, int, int, int x, int y, int width, int height);
DORIVAN_D_EXPORT void DRegisterAfterBitbltCB(DHandle handle, AfterBitbltCallback callback, void* user);
DORIVAN_D_EXPORT void DSetImageUpToDown(DHandle handle, int on);
DORIVAN_D_EXPORT void DSetImageLeftToRight(DHandle handle, int on);
