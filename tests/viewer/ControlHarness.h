// A control made the way a page host makes it: events recorded through its
// connection point, properties set and members called by name, and the
// window's messages served while a test waits. ControlHarnessFor drives any
// control; the viewer's harnesses below it are there where the viewer is linked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/window/Window.h"
#include "platform/com/Events.h"
#include "tests/support/EventRecorder.h"

namespace viewer_testing {

// Serves the calling thread's windows until the condition holds or the
// allowance runs out.
template <class F>
bool ServeUntil(F done, int allowanceMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(allowanceMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Any control, made by Make() with one reference on the test's thread.
template <class Control>
class ControlHarnessFor : public testing::Test {
protected:
    using Variant = platform::com::Variant;
    using DISPID = platform::com::DISPID;
    using HRESULT = platform::com::HRESULT;

    virtual Control* Make() = 0;

    void SetUp() override {
        control = Make();
        ASSERT_NE(control, nullptr);
        void* raw = nullptr;
        ASSERT_EQ(control->QueryInterface(platform::com::IID_IConnectionPoint, &raw), platform::com::S_OK);
        point = static_cast<platform::com::IConnectionPoint*>(raw);
        ASSERT_EQ(point->Advise(&recorder, &cookie), platform::com::S_OK);
    }
    void TearDown() override {
        if (control) LetGo();
    }
    // The page lets the control go, as it does when the element is removed.
    void LetGo() {
        point->Unadvise(cookie);
        point->Release();
        control->Release();
        control = nullptr;
    }

    DISPID Id(std::string_view name) {
        DISPID id = 0;
        EXPECT_EQ(control->GetIDOfName(name, &id), platform::com::S_OK) << name;
        return id;
    }
    void Set(std::string_view name, Variant value) {
        EXPECT_EQ(control->Invoke(Id(name), platform::com::PropertyPut, std::span(&value, 1), nullptr),
                  platform::com::S_OK)
            << name;
    }
    Variant Get(std::string_view name) {
        Variant result;
        EXPECT_EQ(control->Invoke(Id(name), platform::com::PropertyGet, {}, &result), platform::com::S_OK) << name;
        return result;
    }
    // The member's own answer, whatever it is.
    HRESULT TryCall(std::string_view name, std::vector<Variant> arguments, Variant* result = nullptr) {
        Variant ignored;
        return control->Invoke(Id(name), platform::com::Method, arguments, result ? result : &ignored);
    }
    Variant Call(std::string_view name, std::vector<Variant> arguments = {}) {
        Variant result;
        EXPECT_EQ(control->Invoke(Id(name), platform::com::Method, arguments, &result), platform::com::S_OK) << name;
        return result;
    }
    int32_t CallLong(std::string_view name, std::vector<Variant> arguments = {}) {
        int32_t out = 0;
        Call(name, std::move(arguments)).ToLong(out);
        return out;
    }

    int32_t Call(std::string_view name, int32_t argument) { return CallLong(name, {Variant::FromLong(argument)}); }

    template <class F>
    bool ServeUntil(F done, int allowanceMs = 20000) {
        return viewer_testing::ServeUntil(done, allowanceMs);
    }
    size_t Count(DISPID id, size_t from = 0) const {
        size_t n = 0;
        for (size_t i = from; i < recorder.events.size(); ++i) n += recorder.events[i].id == id;
        return n;
    }
    size_t IndexOf(DISPID id) const {
        for (size_t i = 0; i < recorder.events.size(); ++i)
            if (recorder.events[i].id == id) return i;
        return recorder.events.size();
    }
    std::vector<FiredEvent> Fired(DISPID id) const {
        std::vector<FiredEvent> found;
        for (const auto& e : recorder.events)
            if (e.id == id) found.push_back(e);
        return found;
    }
    // Event arguments as longs (texts and floats read as their long value).
    static std::vector<int32_t> Longs(const FiredEvent& e) {
        std::vector<int32_t> values;
        for (const Variant& v : e.arguments) {
            int32_t n = 0;
            v.ToLong(n);
            values.push_back(n);
        }
        return values;
    }

    Control* control = nullptr;
    platform::com::IConnectionPoint* point = nullptr;
    EventRecorder recorder;
    uint32_t cookie = 0;
};

}  // namespace viewer_testing

#if __has_include("viewer/VidornaCtrl.h")
#include "platform/com/ControlWindow.h"
#include "tests/pipeline/player_support.h"
#include "viewer/VidornaCtrl.h"

namespace viewer_testing {


// A 2 s 704 x 480 H.264 clip made by ffmpeg, repeating its headers, for the
// recording-server peer to stream.
inline bool MakeH264Clip(const std::string& path) {
    return std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=704x480:rate=25 -t 2 -c:v libx264 -bf 0 "
                        "-g 10 -x264-params repeat-headers=1 -pix_fmt yuv420p " + path)
                           .c_str()) == 0;
}

// A connection's viewing settings pointed at the recording-server peer on
// `port` for `path`, with the peer's test credentials.
inline void PointAtRecordingServer(viewer::MediaSettings& s, int port, const std::string& path) {
    s.playerMode = 2;
    s.host = "127.0.0.1";
    s.httpPort = port;
    s.path = path;
    s.user = "admin";
    s.password = "secret";
    s.connectTimeout = 5;
}

class ControlHarness : public ControlHarnessFor<viewer::CVidornaCtrl> {
protected:
    viewer::CVidornaCtrl* Make() override { return viewer::CVidornaCtrl::Create(); }
    void TearDown() override {
        if (control && control->GetNetworkStatus() != viewer::kIdle) Call("Disconnect", {Variant::FromLong(0)});
        ControlHarnessFor::TearDown();
    }
    // Pictures the control's windows presented so far.
    uint64_t Pictures() {
        void* raw = nullptr;
        if (control->QueryInterface(platform::com::IID_IControlWindow, &raw) != platform::com::S_OK) return 0;
        auto* site = static_cast<platform::com::IControlWindow*>(raw);
        const uint64_t n = site->PictureCount();
        site->Release();
        return n;
    }
};

// A control (ID 9, 400 x 316) set to the recording-server peer streaming an
// ffmpeg clip: MediaType 8, the peer's port, the clip paced at 40 ms and the
// connection held open at its end.
class StreamingControlHarness : public ControlHarness {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        clip = dir.File("clip.h264");
        ASSERT_TRUE(MakeH264Clip(clip));
        server = std::make_unique<playertest::RecordingServer>(dir);
        ASSERT_TRUE(server->started && server->port > 0);
        ControlHarness::SetUp();
        if (HasFatalFailure()) return;
        control->GetWindow().SetSize(400, 316);
        Set("ID", Variant::FromLong(9));
        Set("MediaType", Variant::FromLong(8));
        Set("MediaSource", Variant::FromText("127.0.0.1"));
        Set("HttpPort", Variant::FromLong(server->port));
        Set("URI", Variant::FromText("/stream?clip=" + clip + "&pace=40&end=hold"));
    }

    httptest::TempDir dir;
    std::string clip;
    std::unique_ptr<playertest::RecordingServer> server;
};

}  // namespace viewer_testing
#endif
