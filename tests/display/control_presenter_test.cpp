// A control's presenter thread against a stand-in control window: it asks
// for a picture only when woken and shown, and once it has gone the control
// no longer calls it, whatever thread was presenting meanwhile.
#include "display/ControlPresenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace display {
namespace {

using namespace platform::com;

// Presents pictures from its own thread, as a player's render thread does.
class StandInWindow final : public IControlWindow {
public:
    HRESULT QueryInterface(const Guid&, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int ServeMessages() override { return 0; }
    void SetClientSize(int, int) override {}
    uint64_t PictureCount() override { return 0; }
    bool CopyPicture(uint8_t*, int, int, int) override {
        ++copies;
        return true;
    }
    void SetPictureListener(PictureListener call, void* user) override {
        std::lock_guard guard(listenerLock);
        listener = call;
        listenerUser = user;
        ++listenerChanges;
    }
    void Present() {
        std::lock_guard guard(listenerLock);
        if (listener) listener(listenerUser);
    }
    bool Listening() {
        std::lock_guard guard(listenerLock);
        return listener != nullptr;
    }
    void InjectButton(int, bool, int, int, bool) override {}
    void InjectKey(int, bool) override {}
    void InjectMouseMove(int, int) override {}
    void InjectWheel(int, int, int) override {}
    void InjectMouseLeave() override {}
    int CursorSlot() override { return 36; }
    bool GetFullScreenSize(int&, int&) override { return false; }
    bool CopyFullScreenPicture(uint8_t*, int, int, int) override { return false; }
    void InjectFullScreenButton(int, bool, int, int, bool) override {}
    void InjectFullScreenKey(int, bool) override {}
    bool GetOverlayRect(int&, int&, int&, int&) override { return false; }

    std::atomic<int> copies{0};
    int listenerChanges = 0;

private:
    std::mutex listenerLock;
    PictureListener listener = nullptr;
    void* listenerUser = nullptr;
};

TEST(ControlPresenter, ListensWhileItLivesAndStopsWhilePicturesArrive) {
    // No X display: the presenter has no window to put pictures into, so it
    // never asks the control for one, and still ends cleanly.
    ::unsetenv("DISPLAY");
    StandInWindow window;
    std::atomic<bool> rendering{true};
    std::thread renderer([&] {
        while (rendering) window.Present();
    });
    for (int round = 0; round < 20; ++round) {
        CControlPresenter presenter(window, 7, "", 0x200001);
        EXPECT_TRUE(window.Listening());
        presenter.SetSize(320, 240, true);
        presenter.SetSize(640, 480, round % 2 == 0);
        presenter.Repaint();
        EXPECT_EQ(presenter.Painted(), 0u);
    }
    EXPECT_FALSE(window.Listening());
    EXPECT_EQ(window.listenerChanges, 40);
    rendering = false;
    renderer.join();
    EXPECT_EQ(window.copies.load(), 0);
}

}  // namespace
}  // namespace display
