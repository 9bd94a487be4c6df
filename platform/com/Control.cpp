// The shared part of a control object: connection point, object safety and
// the host's view of the control.
#include "platform/com/Control.h"

#include "platform/window/Window.h"

namespace platform::com {

// Gives a control one identity and one reference count behind several interfaces: the dispatch
// interface it implements itself, and three helper objects it owns for events, safety and host
// information. Each helper forwards QueryInterface, AddRef and Release to the control, so a
// pointer to any of them keeps the whole control alive and can reach the others. Sinks arrive
// through the connection point and are called back by Fire. The last Release deletes the control
// together with its helpers.
const Guid IID_IControlInfo{0x3B8E51C2, 0x6F0A, 0x4D27, {0x9A, 0x41, 0x7C, 0xE2, 0x0B, 0x95, 0xD3, 0x6F}};

// Holds a plain reference, as the control owns this object and outlives it; a counted one would
// form a cycle and the count could not reach zero.
class ControlBase::ConnectionPointPart final : public IConnectionPoint {
public:
    explicit ConnectionPointPart(ControlBase& control) : control(control) {}
    HRESULT QueryInterface(const Guid& iid, void** object) override { return control.QueryInterface(iid, object); }
    uint32_t AddRef() override { return control.AddRef(); }
    uint32_t Release() override { return control.Release(); }
    HRESULT Advise(IDispatch* sink, uint32_t* cookie) override { return control.sinks.Advise(sink, cookie); }
    HRESULT Unadvise(uint32_t cookie) override { return control.sinks.Unadvise(cookie); }

private:
    ControlBase& control;
};

// Claims exactly the options of the control's identity, answered as the
// identity says: a host that asks to enable another is refused.
class ControlBase::SafetyPart final : public IObjectSafety {
public:
    explicit SafetyPart(ControlBase& control) : control(control) {}
    HRESULT QueryInterface(const Guid& iid, void** object) override { return control.QueryInterface(iid, object); }
    uint32_t AddRef() override { return control.AddRef(); }
    uint32_t Release() override { return control.Release(); }
    HRESULT GetInterfaceSafetyOptions(const Guid& iid, uint32_t* supported, uint32_t* enabled) override {
        if (!supported || !enabled) return E_POINTER;
        // An interface the control lacks still reports the options under AlwaysOn, beside
        // E_NOINTERFACE; under AsClaimed it reports 0.
        const bool known = Knows(iid);
        *supported = *enabled = known || AlwaysOn() ? control.identity.safetyOptions : 0;
        return known ? S_OK : E_NOINTERFACE;
    }
    HRESULT SetInterfaceSafetyOptions(const Guid& iid, uint32_t mask, uint32_t enabled) override {
        if (!Knows(iid)) return E_NOINTERFACE;
        if (mask & ~control.identity.safetyOptions) return E_FAIL;
        // With options 3, mask 3 and enabled 1, the AND gives 1, so switching off option 2 is
        // refused. Success stores nothing: later queries report the same options.
        if (AlwaysOn() && (mask & enabled) != mask) return E_FAIL;
        return S_OK;
    }

private:
    bool AlwaysOn() const { return control.identity.safetyAnswer == SafetyAnswer::AlwaysOn; }
    bool Knows(const Guid& iid) {
        void* asked = nullptr;
        if (Failed(control.QueryInterface(iid, &asked))) return false;
        // The successful query took a reference, which must be given back or the control would
        // never be deleted.
        static_cast<IUnknown*>(asked)->Release();
        return true;
    }
    ControlBase& control;
};

class ControlBase::InfoPart final : public IControlInfo {
public:
    explicit InfoPart(ControlBase& control) : control(control) {}
    HRESULT QueryInterface(const Guid& iid, void** object) override { return control.QueryInterface(iid, object); }
    uint32_t AddRef() override { return control.AddRef(); }
    uint32_t Release() override { return control.Release(); }
    HRESULT GetClassID(Guid* classId) override {
        if (!classId) return E_POINTER;
        *classId = control.identity.clsid;
        return S_OK;
    }
    std::string_view EventName(DISPID id) override { return EventNameOf(control.identity.events, id); }
    int ServeMessages() override { return PumpMessages(); }
    // Qualified because the bare name would find this method and recurse without end.
    uint32_t NextTimerDelayMs() override { return platform::NextTimerDelayMs(); }
    bool ReturnsNothing(DISPID id) override { return control.MethodReturnsNothing(id); }

private:
    ControlBase& control;
};

// Keeps a reference to the identity, not a copy, so the identity must outlive the control.
ControlBase::ControlBase(const ControlIdentity& identity)
    : identity(identity),
      point(std::make_unique<ConnectionPointPart>(*this)),
      safety(std::make_unique<SafetyPart>(*this)),
      info(std::make_unique<InfoPart>(*this)) {}

// Defined here because the unique_ptr members need the complete helper classes to delete them.
ControlBase::~ControlBase() = default;

HRESULT ControlBase::QueryInterface(const Guid& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == identity.dispatchInterface)
        *object = static_cast<IDispatch*>(this);
    else if (iid == IID_IConnectionPoint)
        *object = static_cast<IConnectionPoint*>(point.get());
    else if (iid == IID_IObjectSafety)
        *object = static_cast<IObjectSafety*>(safety.get());
    else if (iid == IID_IControlInfo)
        *object = static_cast<IControlInfo*>(info.get());
    else
        return E_NOINTERFACE;
    // Counts on the control whichever interface was handed out, so the caller owes one Release on
    // that pointer.
    AddRef();
    return S_OK;
}

uint32_t ControlBase::AddRef() { return references.AddReference(); }

uint32_t ControlBase::Release() {
    if (!references.DropReference()) return references.References();
    delete this;
    return 0;
}

void ControlBase::Fire(DISPID id, std::span<const Variant> arguments) { sinks.Fire(id, arguments); }

}  // namespace platform::com
