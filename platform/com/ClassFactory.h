// Class objects and self-registration of a control library: the table of
// classes a library hands out through DllGetClassObject, the factory that
// makes them, and the registry entries that make a class known to hosts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/com/Com.h"

namespace platform::com {

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** object) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

// What registration writes for one class.
struct ClassRegistration {
    Guid clsid;
    std::string_view progId;          // empty: no ProgID
    std::string_view typeName;
    std::string_view threadingModel;  // "Apartment"
    uint32_t miscStatus = 0;          // 0: none written
    const Guid* typeLibrary = nullptr;
    std::string_view typeLibraryVersion;
    int toolboxBitmap = 0;            // resource number; 0: none
    bool control = false;             // writes the "Control" marker key
    // The ProgID without version, with CurVer naming progId; empty: none.
    std::string_view versionIndependentProgId = {};
    bool programmable = false;        // writes the "Programmable" marker key
    const Guid* appId = nullptr;      // the class's AppID value; null: none
};

// One row of a library's class table: a class, how to make an instance, and
// what to register for it.
struct ClassObjectRow {
    Guid clsid;
    // Makes a new object with one reference; null when out of memory.
    IUnknown* (*create)();
    ClassRegistration registration;
};

// A class factory over one row; counts the module's objects and locks.
class ClassFactory final : public IClassFactory {
public:
    ClassFactory(const ClassObjectRow& row, ModuleLocks& locks);
    HRESULT QueryInterface(const Guid& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** object) override;
    HRESULT LockServer(bool lock) override;

private:
    const ClassObjectRow& row;
    ModuleLocks& locks;
    RefCounted references;
};

// DllGetClassObject over a class table: a new factory for the class, or
// CLASS_E_CLASSNOTAVAILABLE.
HRESULT GetClassObject(std::span<const ClassObjectRow> classes, ModuleLocks& locks, const Guid& clsid,
                       const Guid& iid, void** object);

// One registry value: key ("HKCR\CLSID\{...}"), value name ("" for the
// key's default value) and text.
struct RegistryValue {
    std::string key;
    std::string name;
    std::string value;
};

// The values registering a class writes, given the library's path.
std::vector<RegistryValue> ClassRegistryValues(const ClassRegistration& entry, const std::string& libraryPath);
// The keys unregistering a class removes: the class key and its ProgID keys,
// everything ClassRegistryValues wrote.
std::vector<std::string> ClassRegistryKeys(const ClassRegistration& entry);
// A library's AppID: HKCR\AppID\{id} named `name`, and HKCR\AppID\<module
// file name> pointing at it. The AppID key itself stays on removal.
std::vector<RegistryValue> AppIdRegistryValues(const Guid& appId, std::string_view name, std::string_view moduleName);
std::vector<std::string> AppIdRegistryKeys(const Guid& appId, std::string_view moduleName);
// The values and key of a type library registration.
std::vector<RegistryValue> TypeLibraryRegistryValues(const Guid& id, std::string_view version, std::string_view name,
                                                     const std::string& libraryPath);
std::string TypeLibraryRegistryKey(const Guid& id, std::string_view version);

// Writes every value (false at the first that fails) or removes every key
// (a key already absent is not a failure).
bool WriteRegistryValues(Registry& registry, std::span<const RegistryValue> values);
bool RemoveRegistryKeys(Registry& registry, std::span<const std::string> keys);

}  // namespace platform::com
