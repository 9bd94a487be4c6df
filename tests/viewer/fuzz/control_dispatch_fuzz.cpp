// A page driving the control with anything: members by DISPID with
// arguments of any kind and value, mixed with mouse, wheel and key input on
// its window, with a stream to connect to. The stream is served in this
// process on the loopback address, so a page's values reach the player and
// the drawing over its pictures; the members that name where to connect
// stay pointed at it, and snapshots stay in a folder of their own.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/codec/CodecContext.h"
#include "platform/Window.h"
#include "platform/com/Variant.h"
#include "tests/support/Loopback.h"
#include "viewer/ControlWindow.h"
#include "viewer/VidornaCtrl.h"
#include "viewer/VidornaIds.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using platform::com::Variant;

// One JPEG picture, made once by the codec wrapper.
std::string MakeJpeg() {
    constexpr int kWidth = 64, kHeight = 48;
    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 7);
    pipeline::CodecPackage encoder;
    const pipeline::DecodeInfo info{0, 2, kWidth, kHeight, 0, 0, 80, 0, 0};
    int length = 0;
    uint8_t* jpeg = nullptr;
    if (!encoder.Open(6) || !encoder.Encode(picture.data(), info, length, jpeg) || !jpeg || length <= 0) return {};
    return std::string(reinterpret_cast<const char*>(jpeg), size_t(length));
}

// A recording server's live side: GET /stream answers a multipart stream of
// JPEG frames, one every 5 ms until the viewer goes; every other request
// (camera and playback commands, audio upload) a short 200 answer.
class StreamServer {
public:
    static StreamServer& Get() {
        static StreamServer* server = new StreamServer();  // lives as long as the process
        return *server;
    }
    uint16_t Port() const { return listener.port; }
    // Connections still being answered.
    int Open() const { return open; }

private:
    StreamServer() : jpeg(MakeJpeg()) {
        std::thread([this] {
            for (;;) {
                const int fd = listener.Accept();
                if (fd < 0) continue;
                ++open;
                std::thread([this, fd] {
                    Answer(fd);
                    --open;
                }).detach();
            }
        }).detach();
    }

    std::string Frame(uint32_t sequence) const {
        std::string head(44, '\0');
        auto put32 = [&](size_t at, uint32_t value) {
            for (int k = 0; k < 4; ++k) head[at + k] = char((value >> (8 * k)) & 0xFF);
        };
        head[2] = 0x01;
        head[3] = char(0xB2);
        head[4] = 4;  // JPEG
        put32(8, uint32_t(32 + jpeg.size()));
        put32(12, 1700000000u + sequence / 25);
        head[16] = 20;
        put32(20, sequence);
        head[27] = 25;
        put32(28, 1700000000u + sequence);
        put32(32, 250000);
        return head + jpeg;
    }

    void Answer(int fd) const {
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, size_t(n));
        }
        if (request.rfind("GET /stream", 0) == 0) {
            testing_support::SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                                         "boundary=myboundary\r\n\r\n");
            for (uint32_t sequence = 1;; ++sequence) {
                const std::string part = Frame(sequence);
                const std::string piece = "--myboundary\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                          std::to_string(part.size()) + "\r\n\r\n" + part + "\r\n";
                if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != ssize_t(piece.size())) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else {
            testing_support::SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK");
        }
        ::close(fd);
    }

    testing_support::LoopbackListener listener;
    const std::string jpeg;
    std::atomic<int> open{0};
};

std::string gFolder;  // this process's own root, pictures and pipes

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

uint64_t Pictures(viewer::CVidornaCtrl& control) {
    void* raw = nullptr;
    if (control.QueryInterface(viewer::IID_IControlWindow, &raw) != platform::com::S_OK) return 0;
    auto* site = static_cast<viewer::IControlWindow*>(raw);
    const uint64_t n = site->PictureCount();
    site->Release();
    return n;
}

// Serves the window until `pictures` more were drawn, for a short while at most.
void ServePictures(viewer::CVidornaCtrl& control, uint64_t pictures) {
    const uint64_t until = Pictures(control) + pictures;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (Pictures(control) < until && std::chrono::steady_clock::now() < deadline) {
        platform::PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    platform::SetHeadlessScreenSize(320, 240);
    StreamServer::Get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace com = platform::com;
    // A fresh control per input, so that every finding replays on its own.
    viewer::CVidornaCtrl* control = viewer::CVidornaCtrl::Create();
    control->GetWindow().SetSize(320, 240);
    control->ResolutionChanged(0, 704, 480);
    Put(*control, "MediaType", Variant::FromLong(8));
    Put(*control, "MediaSource", Variant::FromText("127.0.0.1"));
    Put(*control, "HttpPort", Variant::FromLong(StreamServer::Get().Port()));
    Put(*control, "URI", Variant::FromText("/stream"));
    Put(*control, "ConnectTimeOut", Variant::FromLong(2));
    platform::PumpMessages();
    Reader in(data, size);
    bool connected = false;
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
        // Where to connect stays this process's server: the address, ports,
        // path, time-out and the command endpoint are read only; the media
        // type chooses between live pictures and a server's playback.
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
        if (id == 18) {
            // The first picture of the stream, so that what follows meets it.
            connected = true;
            ServePictures(*control, 1);
        }
    }
    if (connected) ServePictures(*control, 1);  // one drawn with what the page left
    platform::PumpMessages();
    control->Release();
    platform::PumpMessages();
    // The server's side of the input ends with it too, so that one input's
    // memory is not counted against the next.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (StreamServer::Get().Open() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!gFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(gFolder + "/shots", ignored);
    }
    return 0;
}
