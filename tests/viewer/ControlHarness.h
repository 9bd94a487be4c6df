// A control made the way a page host makes it: events recorded through its
// connection point, properties set and members called by name, and the
// window's messages served while a test waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Window.h"
#include "platform/com/Events.h"
#include "tests/viewer/EventRecorder.h"
#include "viewer/VidornaCtrl.h"

namespace viewer_testing {

class ControlHarness : public testing::Test {
protected:
    using Variant = platform::com::Variant;
    using DISPID = platform::com::DISPID;

    void SetUp() override {
        control = viewer::CVidornaCtrl::Create();
        ASSERT_NE(control, nullptr);
        void* raw = nullptr;
        ASSERT_EQ(control->QueryInterface(platform::com::IID_IConnectionPoint, &raw), platform::com::S_OK);
        point = static_cast<platform::com::IConnectionPoint*>(raw);
        ASSERT_EQ(point->Advise(&recorder, &cookie), platform::com::S_OK);
    }
    void TearDown() override {
        if (!control) return;
        if (control->GetNetworkStatus() != viewer::kIdle) Call("Disconnect", {Variant::FromLong(0)});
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
    size_t Count(DISPID id) const {
        size_t n = 0;
        for (const auto& e : recorder.events) n += e.id == id;
        return n;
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

    viewer::CVidornaCtrl* control = nullptr;
    platform::com::IConnectionPoint* point = nullptr;
    EventRecorder recorder;
    uint32_t cookie = 0;
};

}  // namespace viewer_testing
