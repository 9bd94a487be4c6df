// Text is laid out and drawn by more than one thread at once: the player's
// render thread draws a playing control's title bar and text regions over
// every picture while the window thread resizes controls, which repaints the
// title bar of a control that has no picture yet. The text library keeps
// process-wide shaping state, so the two must never shape at the same time.
// Run under ThreadSanitizer this shows any text drawn outside the one text
// lock; in any build it resizes and draws through both paths side by side.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/ControlWindow.h"
#include "platform/window/Window.h"
#include "tests/viewer/ControlHarness.h"
#include "viewer/VidornaCtrl.h"

namespace viewer {
namespace {

using namespace platform::com;

class ControlTextThreads : public viewer_testing::StreamingControlHarness {};

// The white of the title text somewhere in the band's text area.
bool TitleTextShown(platform::Window& window) {
    platform::SurfaceAccess s = window.LockSurface();
    if (!s.Surface()) return false;
    for (int y = 2; y < 14; ++y)
        for (int x = 5; x < 60; ++x)
            if ((s.Pixel(x, y) & 0xFFFFFF) == 0xFFFFFF) return true;
    return false;
}

// Sets a property by name on a control the harness does not drive.
void Put(CVidornaCtrl* control, std::string_view name, Variant value) {
    DISPID id = 0;
    ASSERT_EQ(control->GetIDOfName(name, &id), S_OK) << name;
    ASSERT_EQ(control->Invoke(id, PropertyPut, std::span(&value, 1), nullptr), S_OK) << name;
}

IControlWindow* SiteOf(CVidornaCtrl* control) {
    void* raw = nullptr;
    return control->QueryInterface(IID_IControlWindow, &raw) == S_OK ? static_cast<IControlWindow*>(raw) : nullptr;
}

TEST_F(ControlTextThreads, ResizingOnTheWindowThreadWhileRenderThreadsDrawTitles) {
    const std::string stream = "/stream?clip=" + clip + "&count=500&pace=40&end=hold";
    Set("TitleBarText", Variant::FromText("Loading bay, west door"));
    Set("URI", Variant::FromText(stream));
    // A text region too: the render thread lays out more than the title.
    Call("SetTextOutToRegion", {Variant::FromLong(0), Variant::FromLong(7), Variant::FromText("Dock %%HH:%%mm:%%SS"),
                                Variant::FromLong(1), Variant::FromLong(0), Variant::FromLong(0),
                                Variant::FromText("Arial"), Variant::FromLong(18), Variant::FromLong(255),
                                Variant::FromLong(255), Variant::FromLong(0), Variant::FromLong(3),
                                Variant::FromLong(0), Variant::FromLong(0), Variant::FromLong(0)});

    // A second camera on the same page, drawn by a render thread of its own.
    CVidornaCtrl* second = CVidornaCtrl::Create();
    ASSERT_NE(second, nullptr);
    second->GetWindow().SetSize(320, 256);
    Put(second, "TitleBarText", Variant::FromText("Loading bay, east door"));
    Put(second, "MediaType", Variant::FromLong(8));
    Put(second, "MediaSource", Variant::FromText("127.0.0.1"));
    Put(second, "HttpPort", Variant::FromLong(server->port));
    Put(second, "URI", Variant::FromText(stream));
    // A third, placed but not connected: every new size repaints its title
    // bar on the window thread.
    CVidornaCtrl* waiting = CVidornaCtrl::Create();
    ASSERT_NE(waiting, nullptr);
    Put(waiting, "TitleBarText", Variant::FromText("Yard camera 4, waiting for its stream"));
    IControlWindow* playingSite = SiteOf(control);
    IControlWindow* secondSite = SiteOf(second);
    IControlWindow* waitingSite = SiteOf(waiting);
    ASSERT_TRUE(playingSite && secondSite && waitingSite);

    DISPID connect = 0;
    ASSERT_EQ(second->GetIDOfName("Connect", &connect), S_OK);
    Variant noFlag = Variant::FromLong(0), answer;
    ASSERT_EQ(second->Invoke(connect, Method, std::span(&noFlag, 1), &answer), S_OK);
    ASSERT_EQ(Call("Connect", 0), 1);
    ASSERT_TRUE(ServeUntil([&] {
        return Pictures() >= 2 && secondSite->PictureCount() >= 2 && control->GetNetworkStatus() == kConnected;
    }));

    // Sizes change as a page's boxes do while it lays out, every picture
    // and more: all three controls, a pixel at a time.
    const uint64_t from = Pictures(), secondFrom = secondSite->PictureCount();
    int resizes = 0;
    ASSERT_TRUE(ServeUntil([&] {
        const int step = resizes++ % 24;
        waitingSite->SetClientSize(300 + step, 200 + step);
        playingSite->SetClientSize(400 + step % 3, 316 + step % 3);
        secondSite->SetClientSize(320 + step % 2, 256 + step % 2);
        return Pictures() >= from + 30 && secondSite->PictureCount() >= secondFrom + 30 && resizes >= 60;
    }, 60000));

    // Each drew its title at the size it was left with.
    EXPECT_EQ(waiting->TitleLine(), "Yard camera 4, waiting for its stream   ");
    EXPECT_TRUE(TitleTextShown(waiting->GetWindow()));
    EXPECT_EQ(control->TitleLine().substr(0, 25), "Loading bay, west door   ");
    EXPECT_EQ(second->TitleLine().substr(0, 25), "Loading bay, east door   ");
    const uint64_t settled = Pictures(), secondSettled = secondSite->PictureCount();
    ASSERT_TRUE(ServeUntil([&] { return Pictures() >= settled + 2 && secondSite->PictureCount() >= secondSettled + 2; }));
    EXPECT_TRUE(TitleTextShown(control->GetWindow()));
    EXPECT_TRUE(TitleTextShown(second->GetWindow()));

    DISPID disconnect = 0;
    ASSERT_EQ(second->GetIDOfName("Disconnect", &disconnect), S_OK);
    ASSERT_EQ(second->Invoke(disconnect, Method, std::span(&noFlag, 1), &answer), S_OK);
    for (IControlWindow* site : {playingSite, secondSite, waitingSite}) site->Release();
    second->Release();
    waiting->Release();
}

}  // namespace
}  // namespace viewer
