// Class factories and the registry entries of a control library.
#include "platform/com/ClassFactory.h"

#include <new>

namespace platform::com {

// Class objects are made on request from a table, and registration is worked out as plain lists
// before the registry is touched. GetClassObject finds the row and makes a factory, whose
// CreateInstance calls that row's create function. Factories count themselves in the shared
// ModuleLocks, as LockServer does, so the module is not reported unloadable while one lives. A
// factory keeps references to its row and locks, so the table and the lock counter must outlive
// it. The list builders do no registry work; WriteRegistryValues and RemoveRegistryKeys apply
// their results.
ClassFactory::ClassFactory(const ClassObjectRow& row, ModuleLocks& locks) : row(row), locks(locks) {
    locks.ObjectCreated();
}

HRESULT ClassFactory::QueryInterface(const Guid& iid, void** object) {
    if (!object) return E_POINTER;
    // One pointer serves both identifiers, because IClassFactory derives from IUnknown alone. The
    // reference added here belongs to the caller.
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        AddRef();
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

uint32_t ClassFactory::AddRef() { return references.AddReference(); }

uint32_t ClassFactory::Release() {
    if (!references.DropReference()) return references.References();
    // Must come before the delete, since locks is reached through a member of this object.
    locks.ObjectDestroyed();
    delete this;
    return 0;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, const Guid& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    IUnknown* made = row.create();
    if (!made) return E_OUTOFMEMORY;
    // The new object starts with one reference and a successful query adds a second. The Release
    // below drops the first, leaving the caller with one; after a failed query it drops the last,
    // and the object is gone.
    HRESULT result = made->QueryInterface(iid, object);
    made->Release();  // the caller's reference, if any, is the one the query added
    return result;
}

HRESULT ClassFactory::LockServer(bool lock) {
    // Calls must balance: each true needs a later false, or the module's count never returns to
    // zero.
    locks.Lock(lock);
    return S_OK;
}

HRESULT GetClassObject(std::span<const ClassObjectRow> classes, ModuleLocks& locks, const Guid& clsid,
                       const Guid& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    for (const ClassObjectRow& row : classes) {
        // With duplicate class identifiers the first row wins. The loop variable refers to the
        // table's own row, not a copy, so the factory may keep a reference to it.
        if (row.clsid != clsid) continue;
        auto* factory = new (std::nothrow) ClassFactory(row, locks);
        if (!factory) return E_OUTOFMEMORY;
        HRESULT result = factory->QueryInterface(iid, object);
        // Drops the reference the factory was born with. If the query refused the interface, this
        // destroys the factory and takes it out of the module's count again.
        factory->Release();
        return result;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Builds the list in writing order, with optional parts left out when their field is empty, zero
// or null. Most entries sit under the class key; the ProgID entries also get top-level keys that
// lead back to the class identifier.
std::vector<RegistryValue> ClassRegistryValues(const ClassRegistration& entry, const std::string& libraryPath) {
    const std::string key = "HKCR\\CLSID\\" + entry.clsid.ToString();
    std::vector<RegistryValue> values;
    values.push_back({key, "", std::string(entry.typeName)});
    values.push_back({key + "\\InprocServer32", "", libraryPath});
    if (!entry.threadingModel.empty())
        values.push_back({key + "\\InprocServer32", "ThreadingModel", std::string(entry.threadingModel)});
    // The guard matters because an empty name would make the key "HKCR\", the root itself.
    if (!entry.progId.empty()) {
        values.push_back({key + "\\ProgID", "", std::string(entry.progId)});
        values.push_back({"HKCR\\" + std::string(entry.progId), "", std::string(entry.typeName)});
        values.push_back({"HKCR\\" + std::string(entry.progId) + "\\CLSID", "", entry.clsid.ToString()});
    }
    if (!entry.versionIndependentProgId.empty()) {
        const std::string independent = "HKCR\\" + std::string(entry.versionIndependentProgId);
        values.push_back({key + "\\VersionIndependentProgID", "", std::string(entry.versionIndependentProgId)});
        values.push_back({independent, "", std::string(entry.typeName)});
        values.push_back({independent + "\\CLSID", "", entry.clsid.ToString()});
        // CurVer leads from the versionless name to the versioned one, so it is written only when
        // there is one to name.
        if (!entry.progId.empty()) values.push_back({independent + "\\CurVer", "", std::string(entry.progId)});
    }
    if (entry.programmable) values.push_back({key + "\\Programmable", "", ""});
    if (entry.appId) values.push_back({key, "AppID", entry.appId->ToString()});
    // This one flag writes two marker keys, Control and Insertable; a marker says all it has to by
    // being there, so its value is empty.
    if (entry.control) {
        values.push_back({key + "\\Control", "", ""});
        values.push_back({key + "\\Insertable", "", ""});
    }
    // The status bits go under subkey 1 as decimal text, while the parent key's own value is "0".
    if (entry.miscStatus) {
        values.push_back({key + "\\MiscStatus", "", "0"});
        values.push_back({key + "\\MiscStatus\\1", "", std::to_string(entry.miscStatus)});
    }
    // The version is written only along with a library identifier; a version set on its own is
    // ignored.
    if (entry.typeLibrary) {
        values.push_back({key + "\\TypeLib", "", entry.typeLibrary->ToString()});
        if (!entry.typeLibraryVersion.empty())
            values.push_back({key + "\\Version", "", std::string(entry.typeLibraryVersion)});
    }
    if (entry.toolboxBitmap)
        values.push_back({key + "\\ToolboxBitmap32", "", libraryPath + ", " + std::to_string(entry.toolboxBitmap)});
    return values;
}

std::vector<std::string> ClassRegistryKeys(const ClassRegistration& entry) {
    // Names only the top keys, since every class value lies at or below one of them. A new
    // top-level key in ClassRegistryValues must be added here too, or unregistering will miss it.
    std::vector<std::string> keys{"HKCR\\CLSID\\" + entry.clsid.ToString()};
    if (!entry.progId.empty()) keys.push_back("HKCR\\" + std::string(entry.progId));
    if (!entry.versionIndependentProgId.empty())
        keys.push_back("HKCR\\" + std::string(entry.versionIndependentProgId));
    return keys;
}

std::vector<RegistryValue> AppIdRegistryValues(const Guid& appId, std::string_view name, std::string_view moduleName) {
    return {{"HKCR\\AppID\\" + appId.ToString(), "", std::string(name)},
            {"HKCR\\AppID\\" + std::string(moduleName), "AppID", appId.ToString()}};
}

// Must name the same two keys that AppIdRegistryValues writes.
std::vector<std::string> AppIdRegistryKeys(const Guid& appId, std::string_view moduleName) {
    return {"HKCR\\AppID\\" + appId.ToString(), "HKCR\\AppID\\" + std::string(moduleName)};
}

std::string TypeLibraryRegistryKey(const Guid& id, std::string_view version) {
    return "HKCR\\TypeLib\\" + id.ToString() + "\\" + std::string(version);
}

std::vector<RegistryValue> TypeLibraryRegistryValues(const Guid& id, std::string_view version, std::string_view name,
                                                     const std::string& libraryPath) {
    // Sharing the key builder keeps the written values under the same key that callers get for
    // removal.
    const std::string key = TypeLibraryRegistryKey(id, version);
    return {{key, "", std::string(name)}, {key + "\\0\\linux", "", libraryPath}, {key + "\\FLAGS", "", "0"}};
}

bool WriteRegistryValues(Registry& registry, std::span<const RegistryValue> values) {
    // Stops at the first failure and does not undo the values already written.
    for (const RegistryValue& value : values)
        if (!registry.WriteString(value.key, value.name, value.value)) return false;
    return true;
}

bool RemoveRegistryKeys(Registry& registry, std::span<const std::string> keys) {
    bool ok = true;
    // Goes on after a failure so that as many keys as possible are removed, and reports it at the
    // end. Checking for the key first lets a second unregistration succeed.
    for (const std::string& key : keys)
        if (registry.HasKey(key) && !registry.DeleteKey(key)) ok = false;
    return ok;
}

}  // namespace platform::com
