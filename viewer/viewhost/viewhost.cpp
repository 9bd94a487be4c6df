// viewhost: shows one viewer control in a window of its own, as a page
// holds it. Loads libvidorna.so, makes the control through its class
// object, sets its properties by name from the command line, connects, and
// prints every event on standard output, one line each:
//
//   viewhost [--size=WIDTHxHEIGHT] [--library=PATH] Name=Value...
//   e.g. viewhost MediaType=1 MediaSource=127.0.0.1 HttpPort=8090 URI=/cam.mjpg TitleBarText=Lobby
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Host.h"
#include "platform/Window.h"
#include "platform/WindowGtk.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/Events.h"
#include "platform/com/Variant.h"
#include "viewer/ControlEvents.h"
#include "viewer/ControlWindow.h"
#include "viewer/VidornaIds.h"

namespace {

using namespace platform::com;

// Prints each event as "OnName arg, arg, ...".
class PrintingSink final : public IDispatch {
public:
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT GetIDOfName(std::string_view, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, uint32_t, std::span<const Variant> arguments, Variant*) override {
        std::string line(viewer::EventName(id));
        if (line.empty()) line = "Event" + std::to_string(id);
        for (size_t i = 0; i < arguments.size(); ++i) {
            std::string text;
            arguments[i].ToText(text);
            line += (i == 0 ? " " : ", ") + text;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        return S_OK;
    }
};

struct Host {
    IDispatch* control = nullptr;
    viewer::IControlWindow* site = nullptr;
    platform::Window* window = nullptr;
    uint64_t shownPictures = 0;
};

// The control's window lives in the library: serve it from the GTK loop and
// bring each new picture over to the shown window.
gboolean Serve(gpointer data) {
    Host& host = *static_cast<Host*>(data);
    host.site->ServeMessages();
    const uint64_t pictures = host.site->PictureCount();
    if (pictures != host.shownPictures) {
        host.shownPictures = pictures;
        bool copied = false;
        {
            platform::SurfaceAccess access = host.window->LockSurface();
            if (access.Surface()) {
                cairo_surface_flush(access.Surface());
                copied = host.site->CopyPicture(access.Data(), access.Stride(), access.Width(), access.Height());
                cairo_surface_mark_dirty(access.Surface());
            }
        }
        if (copied) host.window->Present();
    }
    return G_SOURCE_CONTINUE;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "viewhost: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int width = 400, height = 316;
    std::string libraryPath = platform::ProgramFolder() + "/../lib/libvidorna.so";
    std::vector<std::pair<std::string, std::string>> settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--size=")) {
            if (std::sscanf(argv[i] + 7, "%dx%d", &width, &height) != 2 || width < 1 || height < 1)
                return Fail("bad size: " + std::string(argument));
        } else if (argument.starts_with("--library=")) {
            libraryPath = std::string(argument.substr(10));
        } else if (const size_t equals = argument.find('='); equals != std::string_view::npos && equals > 0) {
            settings.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
        } else {
            return Fail("expected Name=Value, got: " + std::string(argument));
        }
    }

    if (!gtk_init_check(&argc, &argv)) return Fail("no display");
    platform::gtk::ServeMessagesFromMainLoop();

    platform::SharedLibrary library;
    if (!library.Load(libraryPath)) return Fail(library.Error());
    auto getClassObject = library.Find<HRESULT (*)(const Guid*, const Guid*, void**)>("DllGetClassObject");
    if (!getClassObject) return Fail(library.Error());
    void* raw = nullptr;
    if (Failed(getClassObject(&viewer::CLSID_Vidorna, &IID_IClassFactory, &raw))) return Fail("no class object");
    auto* factory = static_cast<IClassFactory*>(raw);
    Host host;
    const HRESULT made = factory->CreateInstance(nullptr, IID_IDispatch, &raw);
    factory->Release();
    if (Failed(made)) return Fail("the control could not be made");
    host.control = static_cast<IDispatch*>(raw);
    if (Failed(host.control->QueryInterface(viewer::IID_IControlWindow, &raw))) return Fail("no control window");
    host.site = static_cast<viewer::IControlWindow*>(raw);

    PrintingSink sink;
    uint32_t cookie = 0;
    if (Succeeded(host.control->QueryInterface(IID_IConnectionPoint, &raw))) {
        auto* point = static_cast<IConnectionPoint*>(raw);
        point->Advise(&sink, &cookie);
        point->Release();
    }

    platform::Window window(platform::WindowOptions{.width = width, .height = height, .title = "viewhost"});
    host.window = &window;
    window.SetProcedure([&](platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        switch (message) {
            case platform::msg::kSize: {
                const platform::Point size = platform::PointFromParam(lParam);
                host.site->SetClientSize(size.x, size.y);
                return 0;
            }
            case platform::msg::kClose: gtk_main_quit(); return 0;
            case platform::msg::kLButtonDown: case platform::msg::kLButtonUp:
            case platform::msg::kRButtonDown: case platform::msg::kRButtonUp:
            case platform::msg::kMButtonDown: case platform::msg::kMButtonUp: {
                const platform::Point p = platform::PointFromParam(lParam);
                const bool down = message == platform::msg::kLButtonDown || message == platform::msg::kRButtonDown ||
                                  message == platform::msg::kMButtonDown;
                const int button = (message == platform::msg::kLButtonDown || message == platform::msg::kLButtonUp) ? 0
                                   : (message == platform::msg::kMButtonDown || message == platform::msg::kMButtonUp) ? 1
                                                                                                                      : 2;
                host.site->InjectButton(button, down, p.x, p.y, false);
                return 0;
            }
            case platform::msg::kKeyDown: case platform::msg::kKeyUp:
                host.site->InjectKey(static_cast<int>(wParam), message == platform::msg::kKeyDown);
                return 0;
            default: return platform::Window::DefaultProcedure(w, message, wParam, lParam);
        }
    });
    auto presenter = platform::gtk::Present(window);
    host.site->SetClientSize(width, height);

    int status = 0;
    for (const auto& [name, value] : settings) {
        DISPID id = 0;
        const Variant text = Variant::FromText(value);
        if (Failed(host.control->GetIDOfName(name, &id))) {
            status = Fail("unknown property " + name);
            continue;
        }
        if (const HRESULT set = host.control->Invoke(id, PropertyPut, std::span(&text, 1), nullptr); Failed(set)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(set));
            status = Fail(name + " refused (" + code + ")");
        }
    }
    if (status != 0) return status;

    DISPID connect = 0;
    if (Succeeded(host.control->GetIDOfName("Connect", &connect))) {
        const Variant asynchronous = Variant::FromLong(1);
        Variant result;
        host.control->Invoke(connect, Method, std::span(&asynchronous, 1), &result);
    } else {
        std::fprintf(stderr, "viewhost: this control cannot connect yet; showing it idle\n");
    }

    g_timeout_add(10, Serve, &host);
    gtk_main();

    presenter.reset();
    host.site->Release();
    host.control->Release();
    return 0;
}
