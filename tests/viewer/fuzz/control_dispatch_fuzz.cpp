// A page driving the control with anything: members by DISPID with
// arguments of any kind and value, mixed with mouse, wheel and key input on
// its window and with the picture sizes a player reports. A fresh control per
// input, so that every finding replays on its own, and no player: a player
// per input (threads, a decoder, a stream) would cost a tenth of a second and
// more, where the control alone takes a few milliseconds. The members that
// name where to connect stay pointed at a loopback port that refuses every
// connection, and snapshots stay in a folder of their own.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/window/Window.h"
#include "platform/com/Variant.h"
#include "tests/support/Loopback.h"
#include "viewer/VidornaCtrl.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using platform::com::Variant;

std::string gFolder;  // this process's own root, pictures and pipes

// A loopback port bound and never listened on: connects to it are refused at
// once, and nothing else can take it while the process runs.
uint16_t RefusingPort() {
    static const uint16_t port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        sockaddr_storage address = testing_support::LoopbackAddress(AF_INET, 0, &length);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return uint16_t{1};
        length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }();
    return port;
}

// The control's window and the screen. A picture of this size stays below the
// sanitizer's large-allocation size, so a window made and freed per input
// reuses memory instead of mapping and unmapping its surface each time.
constexpr int kWindowWidth = 176, kWindowHeight = 144;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool Empty() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    int32_t Long() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
        return static_cast<int32_t>(v);
    }
    std::string Text() {
        const size_t n = std::min<size_t>(Byte(), size - std::min(at, size));
        std::string text(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return text;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

Variant Argument(Reader& in) {
    switch (in.Byte() % 5) {
        case 0: return Variant::FromLong(in.Long());
        case 1: return Variant::FromText(in.Text());
        case 2: {
            const int32_t bits = in.Long();
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return Variant::FromFloat(value);
        }
        case 3: return Variant::FromBool(in.Byte() & 1);
        default: return Variant::FromLong(static_cast<int8_t>(in.Byte()));  // small values reach more branches
    }
}

void Input(viewer::CVidornaCtrl& control, Reader& in) {
    platform::Window& w = control.GetWindow();
    const int x = in.Byte() * kWindowWidth / 255, y = in.Byte() * kWindowHeight / 255;
    using B = platform::Window::Button;
    static constexpr B kButtons[] = {B::Left, B::Middle, B::Right};
    const uint8_t what = in.Byte();
    switch (what % 6) {
        case 0: w.InjectMouseMove(x, y); break;
        case 1: w.InjectButton(kButtons[(what >> 3) % 3], (what & 0x80) != 0, x, y, (what & 0x40) != 0); break;
        case 2: w.InjectWheel((what & 0x80) ? 120 : -120, x, y); break;
        case 3: {
            static constexpr int kKeys[] = {platform::key::kLeft, platform::key::kUp, platform::key::kRight,
                                            platform::key::kDown, platform::key::kPageUp, platform::key::kPageDown,
                                            platform::key::kControl, '1', '2'};
            w.InjectKey(kKeys[(what >> 3) % 9], (what & 0x80) != 0);
            break;
        }
        case 4: w.InjectMouseLeave(); break;
        default: control.ResolutionChanged(0, 16 + in.Byte() * 8, 16 + in.Byte() * 8); break;
    }
    platform::PumpMessages();
}

void Put(viewer::CVidornaCtrl& control, const char* name, Variant value) {
    platform::com::DISPID id = 0;
    if (control.GetIDOfName(name, &id) == platform::com::S_OK)
        control.Invoke(id, platform::com::PropertyPut, std::span(&value, 1), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/control-dispatch-fuzz-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) gFolder = made;
    for (const char* name : {"DORIVAN_ROOT", "DORIVAN_PIPE_DIR", "DORIVAN_HOST_DIR", "XDG_PICTURES_DIR"})
        ::setenv(name, gFolder.c_str(), 1);
    ::setenv("DORIVAN_REGISTRY", (gFolder + "/registry.xml").c_str(), 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    platform::SetHeadlessScreenSize(kWindowWidth, kWindowHeight);
    RefusingPort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace com = platform::com;
    viewer::CVidornaCtrl* control = viewer::CVidornaCtrl::Create();
    control->GetWindow().SetSize(kWindowWidth, kWindowHeight);
    control->ResolutionChanged(0, 704, 480);
    Put(*control, "MediaType", Variant::FromLong(8));
    Put(*control, "MediaSource", Variant::FromText("127.0.0.1"));
    Put(*control, "HttpPort", Variant::FromLong(RefusingPort()));
    Put(*control, "URI", Variant::FromText("/stream"));
    Put(*control, "ConnectTimeOut", Variant::FromLong(2));
    platform::PumpMessages();
    Reader in(data, size);
    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        const uint8_t op = in.Byte();
        if (op & 0x80) {
            Input(*control, in);
            continue;
        }
        const com::DISPID id = 1 + op % 140;
        const uint32_t kind = 1u << (in.Byte() % 3);
        std::vector<Variant> arguments(in.Byte() % 17);  // SetTextOutToRegion takes 15
        for (Variant& argument : arguments) argument = Argument(in);
        // Where to connect stays the refusing port: the address, ports, path,
        // time-out and the command endpoint are read only; the media type
        // chooses between live pictures and a server's playback.
        switch (id) {
            case 2: case 5: case 16: case 17: case 70: case 83:
                if (kind != com::PropertyGet) continue;
                break;
            case 12:
                if (kind == com::PropertyPut && arguments.size() == 1) {
                    int32_t type = 0;
                    arguments[0].ToLong(type);
                    arguments[0] = Variant::FromLong((type & 1) ? 2 : 8);
                }
                break;
            case 35:  // snapshots land in this process's folder
                if (arguments.size() >= 2) arguments[1] = Variant::FromText("shots");
                break;
            default: break;
        }
        Variant result;
        control->Invoke(id, kind, arguments, &result);
    }
    platform::PumpMessages();
    control->Release();
    platform::PumpMessages();
    if (!gFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(gFolder + "/shots", ignored);
    }
    return 0;
}
