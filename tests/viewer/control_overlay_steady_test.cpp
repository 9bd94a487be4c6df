// The overlays the player has the control draw over every picture: after the
// first picture, drawing the same state again makes no C++ allocation (the
// drawing copies what it reads into storage it keeps).
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <new>

#include "platform/window/Window.h"
#include "platform/com/Variant.h"
#include "viewer/VidornaCtrl.h"

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

// Counts the allocations of the calling thread while asked to. Every plain
// form is replaced together, so that each allocation and its release meet
// in malloc and free (sanitizer builds check that they pair).
namespace {
void* Allocate(std::size_t size) noexcept {
    if (counting) ++allocations;
    return std::malloc(size ? size : 1);
}
void* AllocateOrThrow(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace viewer {
namespace {

using namespace platform::com;

TEST(ControlOverlaySteady, DrawingTheSameTitleAndDiagnosticsAgainAllocatesNothing) {
    CVidornaCtrl* control = CVidornaCtrl::Create();
    ASSERT_NE(control, nullptr);
    control->GetWindow().SetSize(400, 316);
    DISPID id = 0;
    ASSERT_EQ(control->GetIDOfName("TitleBarText", &id), S_OK);
    // Longer than any text kept inside a string object itself.
    Variant title = Variant::FromText("Entrance gate, north side, camera 12");
    ASSERT_EQ(control->Invoke(id, PropertyPut, std::span(&title, 1), nullptr), S_OK);
    // Both diagnostics overlays: Ctrl+1, then Ctrl+2 (the keys' state is read
    // as each message is handled).
    platform::Window& window = control->GetWindow();
    window.InjectKey(platform::key::kControl, true);
    platform::PumpMessages();
    for (int digit : {'1', '2'}) {
        window.InjectKey(digit, true);
        platform::PumpMessages();
        window.InjectKey(digit, false);
        platform::PumpMessages();
    }
    window.InjectKey(platform::key::kControl, false);
    platform::PumpMessages();
    ASSERT_TRUE(control->PtzDiagnosticsShown());
    ASSERT_TRUE(control->TextDiagnosticsShown());

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 316);
    cairo_t* cr = cairo_create(surface);
    control->DrawOverlays(cr);  // the first picture sizes the copies
    counting = true;
    allocations = 0;
    control->DrawOverlays(cr);
    counting = false;
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(control->TitleLine(), "Entrance gate, north side, camera 12   ");
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    control->Release();
}

}  // namespace
}  // namespace viewer
