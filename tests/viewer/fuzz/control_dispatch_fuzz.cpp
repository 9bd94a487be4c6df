// A page driving the control with anything: members by DISPID with
// arguments of any kind and value, mixed with mouse, wheel and key input on
// its window. Connecting and the full-screen window are left out (they reach
// the network and the screen); everything else must take any value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Window.h"
#include "platform/com/Variant.h"
#include "viewer/VidornaCtrl.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using platform::com::Variant;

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
    const int x = in.Byte() * 320 / 255, y = in.Byte() * 240 / 255;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh control per input, so that every finding replays on its own.
    viewer::CVidornaCtrl* control = viewer::CVidornaCtrl::Create();
    control->GetWindow().SetSize(320, 240);
    control->ResolutionChanged(0, 704, 480);
    platform::PumpMessages();
    Reader in(data, size);
    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        const uint8_t op = in.Byte();
        if (op & 0x80) {
            Input(*control, in);
            continue;
        }
        const platform::com::DISPID id = 1 + op % 140;
        if (id == 18 || id == 51) continue;  // Connect, EnableFullScreen
        const uint32_t kind = 1u << (in.Byte() % 3);
        std::vector<Variant> arguments(in.Byte() % 9);
        for (Variant& argument : arguments) argument = Argument(in);
        Variant result;
        control->Invoke(id, kind, arguments, &result);
    }
    platform::PumpMessages();
    control->Release();
    platform::PumpMessages();
    return 0;
}
