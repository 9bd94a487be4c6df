// Native X windows under GTK widgets.
#include "platform/window/NativeWindowGtk.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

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

void ShapeNativeWindow(GtkWidget* widget, bool whole, std::span<const WindowRect> parts) {
    if (widget == nullptr || !gtk_widget_get_realized(widget)) return;
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window == nullptr || !GDK_IS_X11_WINDOW(window) || !gdk_window_has_native(window)) return;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    const Window id = GDK_WINDOW_XID(window);
    if (whole) {
        XShapeCombineMask(display, id, ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    auto coordinate = [](int value) { return static_cast<short>(std::clamp(value, -32768, 32767)); };
    auto extent = [](int value) { return static_cast<unsigned short>(std::clamp(value, 0, 65535)); };
    std::vector<XRectangle> rects;
    rects.reserve(parts.size());
    for (const WindowRect& part : parts)
        if (part.width > 0 && part.height > 0)
            rects.push_back({coordinate(part.x), coordinate(part.y), extent(part.width), extent(part.height)});
    // No rectangle at all is an empty shape: nothing of the window shows.
    XShapeCombineRectangles(display, id, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            Unsorted);
}

std::string DisplayName(GtkWidget* widget) {
    const char* name = widget != nullptr ? gdk_display_get_name(gtk_widget_get_display(widget)) : nullptr;
    return name != nullptr ? name : "";
}

}  // namespace platform::gtk
