// Native X windows under GTK widgets.
#include "platform/window/NativeWindowGtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace platform::gtk {

uint32_t NativeWindowId(GtkWidget* widget) {
    if (widget == nullptr || !gtk_widget_get_has_window(widget) || !gtk_widget_get_realized(widget)) return 0;
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window == nullptr || !GDK_IS_X11_WINDOW(window) || !gdk_window_ensure_native(window)) return 0;
    // The window is made by requests still waiting in the toolkit's own
    // connection: the id is handed on once the server has made it, or
    // another connection would find no such window.
    gdk_display_sync(gdk_window_get_display(window));
    return static_cast<uint32_t>(gdk_x11_window_get_xid(window));
}

std::string DisplayName(GtkWidget* widget) {
    const char* name = widget != nullptr ? gdk_display_get_name(gtk_widget_get_display(widget)) : nullptr;
    return name != nullptr ? name : "";
}

}  // namespace platform::gtk
