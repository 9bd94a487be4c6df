// A stand-in for the display program's controls behind the page's requests:
// one class of small controls with a dispatch table of each member shape,
// made, placed, found and released as the program does, without a view.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display/ControlRequest.h"
#include "platform/com/Dispatch.h"

namespace display::testing {

using namespace platform::com;

// {6A3D1F40-27C5-4E18-9B62-5D0E8F7C3A91}
inline const Guid kGadgetClass = *Guid::Parse("6A3D1F40-27C5-4E18-9B62-5D0E8F7C3A91");

// A control with integer, text, double and boolean members, so requests can exercise each kind of
// value. Calls arrive through GetIDOfName and Invoke, which both read kMembers; tests read the
// public fields to see what got through.
class Gadget final : public IDispatch {
public:
    int32_t id = 0;
    std::string title;
    double rate = 0;
    // One entry for each Move that ran, such as "3,4000000000,north"; a call refused before it
    // reaches the method leaves none.
    std::vector<std::string> calls;

    int32_t GetID() { return id; }
    void SetID(int32_t value) { id = value; }
    std::string GetTitle() { return title; }
    void SetTitle(const std::string& value) { title = value; }
    double GetRate() { return rate; }
    void SetRate(double value) { rate = value; }
    int32_t Move(int32_t x, uint32_t y, const std::string& name) {
        calls.push_back(std::to_string(x) + "," + std::to_string(y) + "," + name);
        // Added as unsigned so that the sum wraps instead of overflowing: 3 and 4000000000 make
        // 4000000003, which comes back as -294967293.
        return static_cast<int32_t>(static_cast<uint32_t>(x) + y);
    }
    std::string Echo(const std::string& text) { return text; }
    bool Flag(bool on) { return !on; }

    HRESULT QueryInterface(const Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = iid == IID_IDispatch || iid == IID_IUnknown ? this : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override {
        // Kept in a local because the member is gone once the object has deleted itself.
        const uint32_t left = --references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetIDOfName(std::string_view name, DISPID* dispid) override {
        return FindMemberId<Gadget>(kMembers, name, dispid);
    }
    HRESULT Invoke(DISPID dispid, uint32_t kind, std::span<const Variant> arguments, Variant* result) override {
        return InvokeMemberOf<Gadget>(kMembers, *this, dispid, kind, arguments, result);
    }

private:
    // Private, so a Gadget lives on the heap and ends through Release; its count starts at one,
    // the maker's own reference.
    ~Gadget() override = default;
    uint32_t references = 1;
    // Requests use the names given here, not the C++ ones: TitleBarText reads and writes title.
    static constexpr DispatchMember<Gadget> kMembers[] = {
        Property<&Gadget::GetID, &Gadget::SetID>(1, "ID"),
        Property<&Gadget::GetTitle, &Gadget::SetTitle>(2, "TitleBarText"),
        Property<&Gadget::GetRate, &Gadget::SetRate>(3, "Rate"),
        MethodRow<&Gadget::Move>(20, "Move"),
        MethodRow<&Gadget::Echo>(21, "Echo"),
        MethodRow<&Gadget::Flag>(22, "Flag"),
    };
};

class StandInHost final : public IControlRequestHost {
public:
    ~StandInHost() override {
        for (auto& [handle, control] : controls) control->Release();
    }

    std::string Create(const Guid& clsid, std::span<const ControlParam> params, uint32_t& madeHandle) override {
        if (!(clsid == kGadgetClass)) return RequestFailure("no such class", CLASS_E_CLASSNOTAVAILABLE);
        // The first reference passes to the map, so no AddRef is needed; Release or the host's
        // destructor gives it back.
        auto* made = new Gadget;
        for (const auto& [name, value] : params) {
            DISPID dispid = 0;
            const Variant text = Variant::FromText(value);
            // A name the control lacks is skipped and a failed put is ignored, so a bad parameter
            // does not stop the create. Values come as text: "7" for ID is stored as the number 7.
            if (Succeeded(made->GetIDOfName(name, &dispid)))
                made->Invoke(dispid, PropertyPut, std::span(&text, 1), nullptr);
        }
        // Handles count up from 1 and a release does not free them for reuse, so an old handle
        // does not reach a newer control.
        const uint32_t handle = next++;
        controls[handle] = made;
        madeHandle = handle;
        return RequestSuccess("\"h\":" + std::to_string(handle));
    }
    std::string Place(std::span<const ControlPlace> given) override {
        places.assign(given.begin(), given.end());
        // What the program relies on: no more parts than the bound.
        for (const ControlPlace& place : places)
            if (place.visible.size() > kMostVisibleRects || (!place.partly && !place.visible.empty())) std::abort();
        return RequestSuccess();
    }
    // The pointer is borrowed, with no reference added, so it must not be used after the handle's
    // release. An unknown handle gives null.
    IDispatch* Find(uint32_t handle) override {
        const auto found = controls.find(handle);
        return found != controls.end() ? found->second : nullptr;
    }
    void Release(uint32_t handle) override {
        const auto found = controls.find(handle);
        if (found == controls.end()) return;
        found->second->Release();
        controls.erase(found);
    }
    bool Delivering(uint64_t serial) override {
        // Refused serials are recorded too, so a test can tell a refusal from a request that did
        // not reach the host.
        delivering.push_back(serial);
        return serial == awaited;
    }

    Gadget* At(uint32_t handle) {
        const auto found = controls.find(handle);
        return found != controls.end() ? found->second : nullptr;
    }
    size_t Count() const { return controls.size(); }

    std::vector<ControlPlace> places;
    uint64_t awaited = 0;               // the command call the host lets through
    std::vector<uint64_t> delivering;   // every serial the page asked about

private:
    std::map<uint32_t, Gadget*> controls;
    uint32_t next = 1;
};

}  // namespace display::testing
