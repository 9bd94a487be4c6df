// A GTK widget's own window as a native X window, for a picture path that
// draws into it from another thread and connection (XPicturePresenter.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>

// GTK's own declaration, so that only the implementation includes GTK.
typedef struct _GtkWidget GtkWidget;

namespace platform::gtk {

// Makes the realized `widget`'s own window a native X window (placed and
// stacked by GTK as before) and answers its id, which names a window on the
// server by then, for any connection; 0 when the widget has no
// window of its own or the display is no X display.
uint32_t NativeWindowId(GtkWidget* widget);

// A rectangle in a window's own pixels.
struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Gives the realized `widget`'s native X window (NativeWindowId) the shape
// of `parts`, or its whole box when `whole`: what lies outside the shape
// shows what is under the window, and takes the pointer there too.
void ShapeNativeWindow(GtkWidget* widget, bool whole, std::span<const WindowRect> parts);

// The name of the X display `widget` is shown on, for another connection to it.
std::string DisplayName(GtkWidget* widget);

}  // namespace platform::gtk
