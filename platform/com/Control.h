// What every control hands its host besides its dispatch table: the
// reference count, one connection point for its events, object safety as the
// control claims it, its class and event names, and the serving of its
// window's messages (the window lives in the control's library, whose message
// queues a host in another module cannot reach by itself).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/com/Com.h"
#include "platform/com/Events.h"
#include "platform/com/Variant.h"

namespace platform::com {

// Safety of a control toward scripts and data from pages.
class IObjectSafety : public IUnknown {
public:
    virtual HRESULT GetInterfaceSafetyOptions(const Guid& iid, uint32_t* supported, uint32_t* enabled) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(const Guid& iid, uint32_t mask, uint32_t enabled) = 0;
};
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;

// One row of a control's event table: hosts print names, not numbers.
struct EventRow {
    DISPID id;
    std::string_view name;
};

// The name of event `id` in `table`; empty when it has none.
constexpr std::string_view EventNameOf(std::span<const EventRow> table, DISPID id) {
    for (const EventRow& row : table)
        if (row.id == id) return row.name;
    return {};
}

// A control as a host that shows it needs it.
class IControlInfo : public IUnknown {
public:
    virtual HRESULT GetClassID(Guid* classId) = 0;
    virtual std::string_view EventName(DISPID id) = 0;
    // Serves the control's waiting window messages, on the thread that made it;
    // the number served.
    virtual int ServeMessages() = 0;
    // Milliseconds until the control's next timer is due (kInfinite: none).
    virtual uint32_t NextTimerDelayMs() = 0;
    // Whether the method `id` gives no value back (its call's result is
    // always empty): a host may send such a call on without waiting for it.
    virtual bool ReturnsNothing(DISPID id) = 0;
};
extern const Guid IID_IControlInfo;

// How a control answers questions about its safety.
enum class SafetyAnswer {
    // Its options for the interfaces it has (none for others); a host may
    // set any of them, on or off.
    AsClaimed,
    // Always safe: its options are reported whatever interface is asked
    // about (beside the answer of the query for it), and a host that asks
    // to switch one off is refused.
    AlwaysOn,
};

// Who a control is: its class, its dispatch interface, the safety it claims
// and its events.
struct ControlIdentity {
    Guid clsid;
    Guid dispatchInterface;
    uint32_t safetyOptions;  // INTERFACESAFE_* the control supports and keeps enabled
    std::span<const EventRow> events;
    SafetyAnswer safetyAnswer = SafetyAnswer::AsClaimed;
};

// The shared part of a control object. The control adds its dispatch table
// (GetIDOfName, Invoke) and fires its events with Fire on its window thread.
class ControlBase : public IDispatch {
public:
    HRESULT QueryInterface(const Guid& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // Calls every connected sink with the event, one after the other.
    void Fire(DISPID id, std::span<const Variant> arguments);

protected:
    explicit ControlBase(const ControlIdentity& identity);
    virtual ~ControlBase();
    // The control's answer to IControlInfo::ReturnsNothing, from its table.
    virtual bool MethodReturnsNothing(DISPID) const { return false; }
    ControlBase(const ControlBase&) = delete;
    ControlBase& operator=(const ControlBase&) = delete;

private:
    class ConnectionPointPart;
    class SafetyPart;
    class InfoPart;

    const ControlIdentity& identity;
    RefCounted references;
    EventSinks sinks;  // window thread only
    std::unique_ptr<ConnectionPointPart> point;
    std::unique_ptr<SafetyPart> safety;
    std::unique_ptr<InfoPart> info;
};

}  // namespace platform::com
