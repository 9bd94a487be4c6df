// Pictures put into a native X window from a connection of their own, on an
// X server of the test's own (Xvfb): they show inside the window only, under
// a window stacked above it, and a window that went fails the put.
#include "platform/window/XPicturePresenter.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/window/NativeWindowGtk.h"
#include "tests/support/GtkScreen.h"
#include "tests/support/XServer.h"

namespace {

using platform::XPicturePresenter;

using tests::ScreenPixel;
using tests::Spin;

struct Fill {
    double r, g, b;
    bool drawn = false;
};

gboolean Paint(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* fill = static_cast<Fill*>(data);
    cairo_set_source_rgb(cr, fill->r, fill->g, fill->b);
    cairo_paint(cr);
    fill->drawn = true;
    return FALSE;  // the window's children are drawn after it
}

GtkWidget* Area(GtkWidget* fixed, int x, int y, Fill& fill) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, 200, 100);
    g_signal_connect(area, "draw", G_CALLBACK(Paint), &fill);
    gtk_fixed_put(GTK_FIXED(fixed), area, x, y);
    return area;
}

TEST(XPicturePresenter, PicturesShowInTheirWindowOnlyAndUnderWindowsAbove) {
    testing_support::XServer server("x-picture");
    if (!server.Start("Xvfb -screen 0 400x300x24 -nolisten tcp")) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", server.Display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    // The page green, the lower window black until pictures come, one above it blue.
    Fill page{0, 1, 0}, lowerFill{0, 0, 0}, upperFill{0, 0, 1};
    GtkWidget* top = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(top), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(top), 400, 300);
    gtk_widget_set_app_paintable(top, TRUE);
    g_signal_connect(top, "draw", G_CALLBACK(Paint), &page);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(top), fixed);
    GtkWidget* lower = Area(fixed, 20, 20, lowerFill);
    GtkWidget* upper = Area(fixed, 120, 70, upperFill);
    gtk_widget_show_all(top);
    ASSERT_TRUE(Spin([&] { return lowerFill.drawn && upperFill.drawn; }));

    const uint32_t lowerId = platform::gtk::NativeWindowId(lower);
    const uint32_t upperId = platform::gtk::NativeWindowId(upper);
    ASSERT_NE(lowerId, 0u);
    ASSERT_NE(upperId, 0u);
    gdk_window_raise(gtk_widget_get_window(upper));
    ASSERT_TRUE(Spin([&] { return ScreenPixel(150, 90) == 0x0000FF && ScreenPixel(30, 30) == 0x000000; }))
        << std::hex << ScreenPixel(150, 90) << " " << ScreenPixel(30, 30);
    const std::string display = platform::gtk::DisplayName(lower);

    struct Case {
        bool sharedMemory;
        uint32_t colour;  // 0xRRGGBB
    };
    for (const Case& c : {Case{true, 0xFF0000}, Case{false, 0xFFFF00}}) {
        SCOPED_TRACE(c.sharedMemory ? "shared memory" : "over the connection");
        XPicturePresenter presenter(display, lowerId, c.sharedMemory);
        ASSERT_TRUE(presenter.Ok());
        EXPECT_EQ(presenter.SharedMemory(), c.sharedMemory);
        // A picture larger than the window: the window keeps it inside.
        uint8_t* pixels = presenter.Buffer(400, 300);
        ASSERT_NE(pixels, nullptr);
        ASSERT_EQ(presenter.Stride(), 1600);
        for (int i = 0; i < 400 * 300; ++i) {
            pixels[i * 4] = c.colour & 0xFF;
            pixels[i * 4 + 1] = (c.colour >> 8) & 0xFF;
            pixels[i * 4 + 2] = (c.colour >> 16) & 0xFF;
            pixels[i * 4 + 3] = 0;
        }
        ASSERT_TRUE(presenter.Put());
        // Drawn by the time Put returns: no wait.
        EXPECT_EQ(ScreenPixel(30, 30), c.colour);    // the lower window's own part
        EXPECT_EQ(ScreenPixel(219, 119), 0x0000FFu);  // under the window above
        EXPECT_EQ(ScreenPixel(150, 90), 0x0000FFu);
        EXPECT_EQ(ScreenPixel(119, 69), c.colour);   // the last pixel outside the one above
        EXPECT_EQ(ScreenPixel(250, 30), 0x00FF00u);  // right of the lower window
        EXPECT_EQ(ScreenPixel(30, 120), 0x00FF00u);  // below it
        EXPECT_EQ(ScreenPixel(19, 19), 0x00FF00u);   // above and left of it
        EXPECT_EQ(ScreenPixel(350, 250), 0x00FF00u);
    }

    // A window made native a moment ago, before the toolkit's loop has come
    // round to send anything: its id already names a window another
    // connection can draw into.
    GtkWidget* fresh = Area(fixed, 250, 180, lowerFill);
    gtk_widget_show(fresh);
    gtk_widget_realize(fresh);
    const uint32_t freshId = platform::gtk::NativeWindowId(fresh);
    ASSERT_NE(freshId, 0u);
    EXPECT_TRUE(XPicturePresenter(display, freshId).Ok());

    // No window, or one that went: nothing is drawn and nothing fails but the put.
    EXPECT_FALSE(XPicturePresenter(display, 0).Ok());
    XPicturePresenter late(display, lowerId);
    ASSERT_TRUE(late.Ok());
    ASSERT_NE(late.Buffer(200, 100), nullptr);
    gtk_widget_destroy(lower);
    Spin([] { return true; });
    gdk_display_sync(gdk_display_get_default());
    EXPECT_FALSE(late.Put());
    EXPECT_TRUE(Spin([] { return ScreenPixel(30, 30) == 0x00FF00; }));
    gtk_widget_destroy(top);
}

}  // namespace
