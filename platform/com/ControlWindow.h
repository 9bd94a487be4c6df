// A control's window as seen from a host that has a window system of its
// own (viewhost, the display program): the control's window lives inside the
// control library, so the host serves its messages, sizes it, copies its
// pictures and hands it the user's input through this interface.
#pragma once

#include <cstdint>

#include "platform/com/Com.h"

namespace platform::com {

inline constexpr Guid IID_IControlWindow{0x5D2E8A41, 0x7C3B, 0x4F90, {0xA6, 0xE1, 0x2B, 0x9D, 0x4C, 0x7F, 0x0E, 0x63}};

class IControlWindow : public IUnknown {
public:
    // Serves the control's waiting messages; on the thread that made it.
    virtual int ServeMessages() = 0;
    virtual void SetClientSize(int width, int height) = 0;
    // Grows by one with every picture the control's window presents.
    virtual uint64_t PictureCount() = 0;
    // Copies the window's picture (B, G, R, X bytes per pixel) into a buffer
    // of the given size; false when the sizes differ. Any thread.
    virtual bool CopyPicture(uint8_t* pixels, int stride, int width, int height) = 0;
    // Called after each picture the window presents (its overlays drawn), on
    // the thread that presented it: the player's render thread or the
    // control's own. A host that shows the pictures from a thread of its own
    // is woken by it instead of looking for pictures. The listener only wakes
    // someone: it runs under the control's listener lock and must not call
    // the control. Null stops the calls; once this returns, the listener it
    // replaced is not running and is never called again.
    using PictureListener = void (*)(void* user);
    virtual void SetPictureListener(PictureListener listener, void* user) = 0;
    // User input in client coordinates: button 0 left, 1 middle, 2 right.
    virtual void InjectButton(int button, bool down, int x, int y, bool doubleClick) = 0;
    virtual void InjectKey(int keyCode, bool down) = 0;
    virtual void InjectMouseMove(int x, int y) = 0;
    // delta: 120 per notch, positive away from the user.
    virtual void InjectWheel(int delta, int x, int y) = 0;
    virtual void InjectMouseLeave() = 0;
    // The cursor the pointer shows over the control, chosen at its last
    // move: 0-35 a direction (one per 10 degrees counter-clockwise from the
    // right), 36 the arrow, 37 four-way, 38 vertical and 39 horizontal
    // sizing, 40-43 the region editor's (add point, close polygon, move,
    // rectangle).
    virtual int CursorSlot() = 0;
    // The full-screen window (EnableFullScreen) while it is shown: its size
    // (false when none is shown), its picture and the user's input, as for
    // the control's own window. The control closes it on Escape or a double
    // click and GetFullScreenSize then answers false.
    virtual bool GetFullScreenSize(int& width, int& height) = 0;
    virtual bool CopyFullScreenPicture(uint8_t* pixels, int stride, int width, int height) = 0;
    virtual void InjectFullScreenButton(int button, bool down, int x, int y, bool doubleClick) = 0;
    virtual void InjectFullScreenKey(int keyCode, bool down) = 0;
    // The rubber band of a digital zoom while the user drags it: its place
    // and size in the control's client coordinates; false while none is shown.
    virtual bool GetOverlayRect(int& x, int& y, int& width, int& height) = 0;
};

}  // namespace platform::com
