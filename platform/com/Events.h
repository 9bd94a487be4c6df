// The outgoing side of a control: hosts hand in a dispatch sink, the control
// fires events by DISPID, and every sink is called in turn, synchronously, on
// the firing thread (the control's window thread).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/com/Com.h"
#include "platform/com/Variant.h"

namespace platform::com {

// The standard connection-point interface, reduced to what hosts use.
class IConnectionPoint : public IUnknown {
public:
    virtual HRESULT Advise(IDispatch* sink, uint32_t* cookie) = 0;
    virtual HRESULT Unadvise(uint32_t cookie) = 0;
};

extern const Guid IID_IConnectionPoint;

// The sinks of one event interface. A sink may unadvise itself, or another,
// while an event is being fired: the firing works on the list as it stood.
class EventSinks {
public:
    EventSinks() = default;
    ~EventSinks();
    EventSinks(const EventSinks&) = delete;
    EventSinks& operator=(const EventSinks&) = delete;

    HRESULT Advise(IDispatch* sink, uint32_t* cookie);
    HRESULT Unadvise(uint32_t cookie);
    void Fire(DISPID id, std::span<const Variant> arguments);
    size_t Count() const { return sinks.size(); }

private:
    struct Entry {
        uint32_t cookie;
        IDispatch* sink;
    };
    std::vector<Entry> sinks;
    uint32_t nextCookie = 1;
};

}  // namespace platform::com
