// For tests that put windows on a real X screen through GTK: serving the
// main loop until something has happened, and reading the screen back.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace tests {

// Serves GTK's main loop until `done` answers true (true) or `ms` pass (false).
inline bool Spin(const std::function<bool()>& done, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The screen's pixel as 0xRRGGBB.
inline uint32_t ScreenPixel(int x, int y) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (shot == nullptr) return 0xDEADBEEF;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    const uint32_t value = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    g_object_unref(shot);
    return value;
}

}  // namespace tests
