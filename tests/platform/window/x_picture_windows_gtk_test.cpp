// A picture window that another X client destroys, on an X server of the
// test's own (Xvfb): the X errors about it reach neither the toolkit's
// handler (which would end this process) nor its other windows, its owner
// hears that it went, and the toolkit's own error traps still work.
#include "platform/window/XPictureWindowsGtk.h"

// The test framework comes before Xlib, whose None macro would take the
// name of one of its types.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "platform/window/NativeWindowGtk.h"
#include "tests/support/GtkScreen.h"
#include "tests/support/RunCommand.h"
#include "tests/support/XServer.h"

namespace {

using tests::Spin;

struct Owner {
    GtkWidget* widget = nullptr;
    int lost = 0;
};

void OnLost(void* context) {
    auto* owner = static_cast<Owner*>(context);
    ++owner->lost;
    // As the display program does: the widget lets go of the window.
    gtk_widget_hide(owner->widget);
    gtk_widget_unrealize(owner->widget);
}

gboolean PaintBlue(GtkWidget*, cairo_t* cr, gpointer drawn) {
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_paint(cr);
    ++*static_cast<int*>(drawn);
    return FALSE;
}

TEST(XPictureWindows, AWindowAnotherClientDestroysCostsThatWindowAlone) {
    testing_support::XServer server("x-picture-windows");
    if (!server.Start("Xvfb -screen 0 400x300x24 -nolisten tcp")) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", server.Display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    GtkWidget* top = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(top), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(top), 400, 300);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(top), fixed);
    Owner going, kept;
    int drawn[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        GtkWidget* area = gtk_drawing_area_new();
        gtk_widget_set_size_request(area, 150, 100);
        g_signal_connect(area, "draw", G_CALLBACK(PaintBlue), &drawn[i]);
        gtk_fixed_put(GTK_FIXED(fixed), area, 20 + 180 * i, 20);
        (i == 0 ? going : kept).widget = area;
    }
    gtk_widget_show_all(top);
    ASSERT_TRUE(Spin([&] { return drawn[0] > 0 && drawn[1] > 0; }));
    const uint32_t goingId = platform::gtk::NativeWindowId(going.widget);
    const uint32_t keptId = platform::gtk::NativeWindowId(kept.widget);
    ASSERT_NE(goingId, 0u);
    ASSERT_NE(keptId, 0u);
    platform::gtk::AddPictureWindow(goingId, OnLost, &going);
    platform::gtk::AddPictureWindow(keptId, OnLost, &kept);

    // The toolkit has drawing of its own on the way to the window when
    // another client destroys it, and the window's shape is set after.
    gtk_widget_queue_draw(going.widget);
    const std::string closed = testing_support::RunCommand("DISPLAY=" + server.Display() + " xdotool windowclose " +
                                                           std::to_string(goingId) + " 2>&1; echo status $?");
    ASSERT_NE(closed.find("status 0"), std::string::npos) << closed;
    const uint64_t errorsBefore = platform::gtk::PictureWindowErrors();
    platform::gtk::ShapeNativeWindow(going.widget, true, {});
    gdk_display_sync(gdk_display_get_default());
    EXPECT_GT(platform::gtk::PictureWindowErrors(), errorsBefore);
    ASSERT_TRUE(Spin([&] { return going.lost > 0; }));
    EXPECT_FALSE(gtk_widget_get_realized(going.widget));

    // The other window is drawn as before and never heard of as lost.
    const int keptDrawn = drawn[1];
    gtk_widget_queue_draw(kept.widget);
    EXPECT_TRUE(Spin([&] { return drawn[1] > keptDrawn; }));
    EXPECT_EQ(tests::ScreenPixel(200 + 50, 60), 0x0000FFu);
    EXPECT_EQ(going.lost, 1);
    EXPECT_EQ(kept.lost, 0);

    // The toolkit's own traps still catch the errors of any other id.
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    XShapeCombineMask(GDK_DISPLAY_XDISPLAY(display), 0x1FFFFF, ShapeBounding, 0, 0, None, ShapeSet);
    EXPECT_NE(gdk_x11_display_error_trap_pop(display), 0);

    platform::gtk::RemovePictureWindow(keptId);
    platform::gtk::RemovePictureWindow(goingId);
    gtk_widget_destroy(top);
    Spin([] { return false; }, 100);
}

}  // namespace
