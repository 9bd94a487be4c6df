// Event sinks: advise, unadvise and synchronous firing.
#include "platform/com/Events.h"

#include <algorithm>

namespace platform::com {

const Guid IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

EventSinks::~EventSinks() {
    for (const Entry& entry : sinks) entry.sink->Release();
}

HRESULT EventSinks::Advise(IDispatch* sink, uint32_t* cookie) {
    if (!sink || !cookie) return E_POINTER;
    sink->AddRef();
    sinks.push_back({nextCookie, sink});
    *cookie = nextCookie++;
    return S_OK;
}

HRESULT EventSinks::Unadvise(uint32_t cookie) {
    auto found = std::find_if(sinks.begin(), sinks.end(), [&](const Entry& e) { return e.cookie == cookie; });
    if (found == sinks.end()) return E_INVALIDARG;  // CONNECT_E_NOCONNECTION in the original; the host only tests failure
    IDispatch* sink = found->sink;
    sinks.erase(found);
    sink->Release();
    return S_OK;
}

void EventSinks::Fire(DISPID id, std::span<const Variant> arguments) {
    if (sinks.empty()) return;
    // Held references keep a sink alive while it runs, even if it unadvises.
    std::vector<Entry> snapshot = sinks;
    for (const Entry& entry : snapshot) entry.sink->AddRef();
    for (const Entry& entry : snapshot) {
        bool stillAdvised = std::any_of(sinks.begin(), sinks.end(), [&](const Entry& e) { return e.cookie == entry.cookie; });
        if (stillAdvised) entry.sink->Invoke(id, Method, arguments, nullptr);
    }
    for (const Entry& entry : snapshot) entry.sink->Release();
}

}  // namespace platform::com
