// Class table and self-registration of the control library.
#include "viewer/VidornaModule.h"

#include "viewer/VidornaCtrl.h"

namespace viewer {

using namespace platform::com;

namespace {

// Keeps the control's classes in one table, from which class objects are made and registry entries
// are written or removed. Every row of kClasses pairs a maker function with the registration data
// of the same class, so a new row becomes known to creation, registration and unregistration
// alike. Live objects are counted in VidornaLocks, which the makers, the control and the property
// page all share. The type library is handled apart from the rows and goes first in both
// directions.
constexpr std::string_view kTypeLibraryVersion = "1.0";

// The property page holds one line of placeholder text and no controls: it
// names its class and nothing else.
class VidornaPropPage final : public IPersist {
public:
    HRESULT QueryInterface(const Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IUnknown) && !(iid == IID_IPersist)) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IPersist*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return references.AddReference(); }
    // The page is counted in MakePropPage and uncounted here, just before it deletes itself.
    // Nothing may touch a member after the delete, which is why the last release returns a literal
    // 0.
    uint32_t Release() override {
        if (!references.DropReference()) return references.References();
        VidornaLocks().ObjectDestroyed();
        delete this;
        return 0;
    }
    HRESULT GetClassID(Guid* classId) override {
        if (!classId) return E_POINTER;
        *classId = CLSID_VidornaPropPage;
        return S_OK;
    }

private:
    RefCounted references;
};

IUnknown* MakeControl() { return CVidornaCtrl::Create(); }

// A failed allocation gives null and leaves the object count alone. The control differs: it counts
// itself in its constructor, so MakeControl adds nothing.
IUnknown* MakePropPage() {
    auto* page = new (std::nothrow) VidornaPropPage();
    if (page) VidornaLocks().ObjectCreated();
    return page;
}

const ClassObjectRow kClasses[] = {
    {CLSID_Vidorna, &MakeControl,
     {CLSID_Vidorna, "VIDORNA.VidornaCtrl.1", "Vidornex Control", "Apartment", 0x20191, &LIBID_VidornaLib,
      kTypeLibraryVersion, 1, true}},
    {CLSID_VidornaPropPage, &MakePropPage,
     {CLSID_VidornaPropPage, "VIDORNA.VidornaPropPage.1", "Vidornex Property Page", {}, 0, nullptr, {}, 0, false}},
};

}  // namespace

std::span<const ClassObjectRow> VidornaClasses() { return kClasses; }

// The function-local static is built on first use, so callers need not care about the order in
// which other globals are initialised.
ModuleLocks& VidornaLocks() {
    static ModuleLocks locks;
    return locks;
}

// Stops at the first failed write and does not take back what was written before it.
// SELFREG_E_CLASS can therefore leave the type library and earlier rows registered.
HRESULT RegisterVidorna(platform::Registry& registry, const std::string& libraryPath) {
    const auto library = TypeLibraryRegistryValues(LIBID_VidornaLib, kTypeLibraryVersion, "VidornaLib", libraryPath);
    if (!WriteRegistryValues(registry, library)) return SELFREG_E_TYPELIB;
    for (const ClassObjectRow& row : kClasses)
        if (!WriteRegistryValues(registry, ClassRegistryValues(row.registration, libraryPath))) return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT UnregisterVidorna(platform::Registry& registry) {
    const std::string library[] = {TypeLibraryRegistryKey(LIBID_VidornaLib, kTypeLibraryVersion)};
    if (!RemoveRegistryKeys(registry, library)) return SELFREG_E_TYPELIB;
    for (const ClassObjectRow& row : kClasses)
        if (!RemoveRegistryKeys(registry, ClassRegistryKeys(row.registration))) return SELFREG_E_CLASS;
    return S_OK;
}

}  // namespace viewer
