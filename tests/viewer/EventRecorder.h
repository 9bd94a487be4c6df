// A host's event sink: records every event with its arguments and the
// thread it fired on.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/Com.h"
#include "platform/com/Variant.h"

namespace viewer_testing {

struct FiredEvent {
    platform::com::DISPID id;
    std::vector<platform::com::Variant> arguments;
    std::thread::id thread;
};

class EventRecorder final : public platform::com::IDispatch {
public:
    platform::com::HRESULT QueryInterface(const platform::com::Guid&, void** object) override {
        *object = nullptr;
        return platform::com::E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override { return --references; }  // lives on the test's stack
    platform::com::HRESULT GetIDOfName(std::string_view, platform::com::DISPID*) override {
        return platform::com::DISP_E_UNKNOWNNAME;
    }
    platform::com::HRESULT Invoke(platform::com::DISPID id, uint32_t, std::span<const platform::com::Variant> arguments,
                                  platform::com::Variant*) override {
        events.push_back({id, {arguments.begin(), arguments.end()}, std::this_thread::get_id()});
        if (then) then(id);
        return platform::com::S_OK;
    }

    std::vector<FiredEvent> events;
    // What the page does after an event (e.g. disconnecting from inside it).
    std::function<void(platform::com::DISPID)> then;
    uint32_t references = 1;
};

}  // namespace viewer_testing
