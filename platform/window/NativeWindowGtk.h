// A GTK widget's own window as a native X window, for a picture path that
// draws into it from another thread and connection (XPicturePresenter.h).
#pragma once

#include <cstdint>
#include <string>

// GTK's own declaration, so that only the implementation includes GTK.
typedef struct _GtkWidget GtkWidget;

namespace platform::gtk {

// Makes the realized `widget`'s own window a native X window (placed and
// stacked by GTK as before) and answers its id, which names a window on the
// server by then, for any connection; 0 when the widget has no
// window of its own or the display is no X display.
uint32_t NativeWindowId(GtkWidget* widget);

// The name of the X display `widget` is shown on, for another connection to it.
std::string DisplayName(GtkWidget* widget);

}  // namespace platform::gtk
