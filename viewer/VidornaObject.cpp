// The control object: its creation and end, and the window interface it adds
// to what the control base hands out.
#include "viewer/VidornaCtrl.h"

#include <cairo.h>
#include <cstring>
#include <new>

#include "viewer/ConnectionAdapters.h"
#include "viewer/ControlHooks.h"
#include "viewer/VidornaModule.h"
#include "viewer/VidornaShared.h"

namespace viewer {

using namespace platform::com;

// Creates and ends the control object and gives it a second interface, IControlWindow, through a
// nested helper. That helper has no reference count of its own: its identity calls go to the
// control, so both interfaces keep the same object alive and the helper lives as long as its
// owner. Picture, size and input calls pass on to the control's window or its full-screen window.
// Construction wires the player, its adapters and a hidden window together, and destruction takes
// them apart in an order that lets nothing post to a window that is gone.
class CVidornaCtrl::WindowSite final : public IControlWindow {
public:
    explicit WindowSite(CVidornaCtrl& control) : control(control) {}
    HRESULT QueryInterface(const Guid& iid, void** object) override { return control.QueryInterface(iid, object); }
    uint32_t AddRef() override { return control.AddRef(); }
    uint32_t Release() override { return control.Release(); }
    int ServeMessages() override { return platform::PumpMessages(); }
    void SetClientSize(int width, int height) override { control.window->SetSize(width, height); }
    uint64_t PictureCount() override { return control.pictureCounter->pictures; }
    bool CopyPicture(uint8_t* pixels, int stride, int width, int height) override {
        return Copy(*control.window, pixels, stride, width, height);
    }
    void SetPictureListener(PictureListener listener, void* user) override {
        control.pictureCounter->SetListener(listener, user);
    }
    void InjectButton(int button, bool down, int x, int y, bool doubleClick) override {
        Inject(*control.window, button, down, x, y, doubleClick);
    }
    void InjectKey(int keyCode, bool down) override { control.window->InjectKey(keyCode, down); }
    void InjectMouseMove(int x, int y) override { control.window->InjectMouseMove(x, y); }
    void InjectWheel(int delta, int x, int y) override { control.window->InjectWheel(delta, x, y); }
    void InjectMouseLeave() override { control.window->InjectMouseLeave(); }
    int CursorSlot() override { return control.ShownCursor(); }
    bool GetFullScreenSize(int& width, int& height) override {
        platform::Window* shown = control.FullScreenWindow();
        // Both the window and the fullScreenOn flag are needed; otherwise width and height are
        // left untouched and the caller must rely on the result.
        if (!shown || !control.fullScreenOn) return false;
        width = shown->Width();
        height = shown->Height();
        return true;
    }
    bool CopyFullScreenPicture(uint8_t* pixels, int stride, int width, int height) override {
        platform::Window* shown = control.FullScreenWindow();
        return shown && Copy(*shown, pixels, stride, width, height);
    }
    void InjectFullScreenButton(int button, bool down, int x, int y, bool doubleClick) override {
        if (platform::Window* shown = control.FullScreenWindow()) Inject(*shown, button, down, x, y, doubleClick);
    }
    void InjectFullScreenKey(int keyCode, bool down) override {
        if (platform::Window* shown = control.FullScreenWindow()) shown->InjectKey(keyCode, down);
    }
    bool GetOverlayRect(int& x, int& y, int& width, int& height) override {
        const CAlphaWindowImpl* band = control.digitalPtz.OverlayObject();
        const platform::Window* shown = band ? band->Overlay() : nullptr;
        if (!shown || !shown->IsVisible()) return false;
        const platform::Rect rect = shown->ScreenRect();
        // The band reports its place on the screen, while callers want it relative to the control,
        // so the corner is converted to client coordinates. The size needs no conversion.
        const platform::Point at = control.window->ScreenToClient({rect.x, rect.y});
        x = at.x, y = at.y, width = rect.width, height = rect.height;
        return true;
    }

private:
    // Copies nothing unless the requested size equals the surface size exactly, as no scaling is
    // done here. The caller's buffer must hold height rows of stride bytes, with room for width *
    // 4 bytes in each.
    static bool Copy(platform::Window& w, uint8_t* pixels, int stride, int width, int height) {
        platform::SurfaceAccess access = w.LockSurface();
        if (!access.Surface() || !pixels || access.Width() != width || access.Height() != height) return false;
        // Cairo may still hold pending drawing; flushing is needed before the pixel memory is read
        // directly.
        cairo_surface_flush(access.Surface());
        // Rows are copied one by one because the two strides may differ. The size_t casts keep the
        // offsets from overflowing int on large pictures.
        for (int y = 0; y < height; ++y)
            std::memcpy(pixels + size_t(y) * stride, access.Data() + size_t(y) * access.Stride(), size_t(width) * 4);
        return true;
    }
    static void Inject(platform::Window& w, int button, bool down, int x, int y, bool doubleClick) {
        using B = platform::Window::Button;
        // Button 1 is the middle one and 2 the right; any other number, 0 included, counts as
        // left.
        const B which = button == 1 ? B::Middle : button == 2 ? B::Right : B::Left;
        w.InjectButton(which, down, x, y, doubleClick);
    }

    CVidornaCtrl& control;
};

namespace {

// Pages create and drive the control without a prompt: it is always safe for
// untrusted callers and data, says so whatever is asked, and refuses to be
// switched off.
const ControlIdentity kIdentity{CLSID_Vidorna, IID_DVidorna,
                                INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                kControlEvents, SafetyAnswer::AlwaysOn};

}  // namespace

// Returns null when memory runs out. The object count is raised inside the constructor, so a
// failed allocation leaves it unchanged.
CVidornaCtrl* CVidornaCtrl::Create() { return new (std::nothrow) CVidornaCtrl(); }

// Several members are built from others, such as ptzSender from conn and ptz from ptzSender. C++
// initialises members in the order the class declares them, not in the order of this list, so
// moving a declaration can hand out a reference to something not yet built.
CVidornaCtrl::CVidornaCtrl()
    : ControlBase(kIdentity),
      windowSite(std::make_unique<WindowSite>(*this)),
      pictureCounter(std::make_shared<PictureCounter>()),
      conn(std::make_unique<CPlayerConnection>(*this)),
      hooks(std::make_unique<Hooks>(*this)),
      ptzSender(std::make_unique<ConnectionPtzSender>(*conn)),
      fisheyeConn(std::make_unique<ConnectionFisheye>(
          *conn, [this] { return connectWorker.IsRunning() || disconnectWorker.IsRunning(); })),
      roiSet(hooks.get()),
      digitalPtz(*hooks, digitalLayout),
      ptz(*ptzSender),
      fisheye(*fisheyeConn) {
    conn->SetFisheyeViews(&fisheye);
    for (auto& value : textDiagnostics) value = -1;
    // Each control keeps the library loaded while it lives.
    VidornaLocks().ObjectCreated();
    platform::WindowOptions options;
    options.visible = false;
    options.title = "Vidornex Control";
    window = std::make_unique<platform::Window>(options);
    // The procedure captures this without holding a reference, so the window must be gone before
    // the members it reaches; the destructor resets it explicitly for that reason.
    window->SetProcedure([this](platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        return Procedure(w, message, wParam, lParam);
    });
    // The window and the control share one counter, which is how PictureCount and the picture
    // listener learn of what the window presents.
    window->SetPresenter(pictureCounter);
}

CVidornaCtrl::~CVidornaCtrl() {
    // Workers and the player end before the window, which they post to.
    conn->SetReconnect(false, false, autoReconnectInterval);
    // Reconnecting was switched off first, and now both workers are waited for, so neither is
    // still using conn when it is stopped below.
    connectWorker.Wait();
    disconnectWorker.Wait();
    ptz.StopMouseWorker();
    fisheye.StopWorker();
    // The connection holds a plain pointer to fisheye; it is cleared once the fisheye worker has
    // stopped and before the player is.
    conn->SetFisheyeViews(nullptr);
    digitalPtz.StopDigitalPtz();
    conn->Stop();
    videoWindow.reset();
    window.reset();
    VidornaLocks().ObjectDestroyed();
}

HRESULT CVidornaCtrl::QueryInterface(const Guid& iid, void** object) {
    if (!object) return E_POINTER;
    // IControlWindow is the one interface answered here; the rest is left to ControlBase. The
    // reference is taken on the control itself, which owns windowSite, so the returned pointer
    // stays valid while that reference is held.
    if (iid == IID_IControlWindow) {
        *object = static_cast<IControlWindow*>(windowSite.get());
        AddRef();
        return S_OK;
    }
    return ControlBase::QueryInterface(iid, object);
}

}  // namespace viewer
