// The automation layer the viewer and utility controls stand on, in place of
// COM/OLE: result codes, class and interface identifiers, reference counting
// and the dispatch interface a host drives a control through. Free of
// threads: a control and its host call it on the control's window thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::com {

class Variant;

using HRESULT = int32_t;
using DISPID = int32_t;

constexpr HRESULT MakeFailure(uint32_t code) { return static_cast<HRESULT>(code); }
constexpr bool Succeeded(HRESULT result) { return result >= 0; }
constexpr bool Failed(HRESULT result) { return result < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeFailure(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeFailure(0x80004002);
constexpr HRESULT E_POINTER = MakeFailure(0x80004003);
constexpr HRESULT E_FAIL = MakeFailure(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeFailure(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = MakeFailure(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeFailure(0x80070057);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeFailure(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeFailure(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeFailure(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeFailure(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeFailure(0x80020007);
constexpr HRESULT DISP_E_EXCEPTION = MakeFailure(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = MakeFailure(0x8002000A);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeFailure(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeFailure(0x8002000F);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeFailure(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeFailure(0x80040111);
constexpr HRESULT SELFREG_E_TYPELIB = MakeFailure(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = MakeFailure(0x80040201);
// The control library's "property cannot be set" error (control facility, 383).
constexpr HRESULT CTL_E_SETNOTSUPPORTED = MakeFailure(0x800A017F);

// What a failed member's result means to a person ("wrong number of
// arguments"), or null for a result without a text of its own.
const char* ResultMeaning(HRESULT result);
// The result as people quote it: "0x80020006".
std::string ResultNumber(HRESULT result);

// A class, interface or type-library identifier.
struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    friend constexpr bool operator==(const Guid&, const Guid&) = default;
    // "{6A3D1F40-27C5-4E18-9B62-5D0E8F7C3A91}" (upper-case hexadecimal).
    std::string ToString() const;
    // Reads the form above, braces optional, any case; nullopt otherwise.
    static std::optional<Guid> Parse(std::string_view text);
};

// The well-known interface identifiers hosts ask for.
extern const Guid IID_IUnknown;
extern const Guid IID_IDispatch;
extern const Guid IID_IClassFactory;
extern const Guid IID_IObjectSafety;
extern const Guid IID_IPersist;

// Reference counting and interface queries, as every object handed to a
// host has them. Release deletes the object at zero.
class IUnknown {
public:
    virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// An object that names its class, as property pages and persisted
// controls are asked to.
class IPersist : public IUnknown {
public:
    virtual HRESULT GetClassID(Guid* classId) = 0;
};

// How a dispatch member is reached: a property read, a property write, or a
// method call. Hosts that cannot tell a method from a property read ask for
// both (Method | PropertyGet), as script engines do.
enum InvokeKind : uint32_t {
    Method = 1,
    PropertyGet = 2,
    PropertyPut = 4,
};

// Driving a control by name: names become DISPIDs, DISPIDs are invoked with
// arguments in their declared order (not reversed as on the wire of the
// original system: this is an in-process interface).
class IDispatch : public IUnknown {
public:
    virtual HRESULT GetIDOfName(std::string_view name, DISPID* id) = 0;
    virtual HRESULT Invoke(DISPID id, uint32_t kind, std::span<const Variant> arguments, Variant* result) = 0;
};

// The reference count and QueryInterface of an object whose interfaces are
// IUnknown and IDispatch; objects with more interfaces extend QueryInterface.
class RefCounted {
public:
    uint32_t AddReference() { return ++references; }
    // True when this was the last reference.
    bool DropReference() { return --references == 0; }
    uint32_t References() const { return references; }

private:
    std::atomic<uint32_t> references{1};
};

// Objects of a module alive and server locks held, for the unload check.
class ModuleLocks {
public:
    void ObjectCreated() { ++count; }
    void ObjectDestroyed() { --count; }
    void Lock(bool lock) { lock ? ++count : --count; }
    bool CanUnload() const { return count.load() == 0; }

private:
    std::atomic<int32_t> count{0};
};

}  // namespace platform::com
