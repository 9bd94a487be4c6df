// Class table and self-registration of the utility control library.
#include "utility/BrimselModule.h"

#include "utility/Brimsel.h"
#include "utility/BrimselIds.h"

namespace korvane {

using namespace platform::com;

namespace {

// Goes into the class row, the type library values written and the key removed, so that
// unregistering looks for the same key that registering made.
constexpr std::string_view kTypeLibraryVersion = "1.0";

// The cast to IDispatch picks which IUnknown base is returned; a class with several COM interfaces
// holds more than one, and a direct conversion would be ambiguous.
IUnknown* MakeBrimsel() { return static_cast<IDispatch*>(CBrimsel::Create()); }

// The class ID stands twice in a row, once beside the maker and once in the registration. Both
// must agree, or the registry would announce a class that the table does not make.
const ClassObjectRow kClasses[] = {
    {CLSID_Brimsel, &MakeBrimsel,
     {CLSID_Brimsel, kBrimselProgId, "Korvanex Control", "Apartment", kBrimselMiscStatus, &LIBID_KorvaneLib,
      kTypeLibraryVersion, 103, true, kBrimselIndependentProgId, true, &APPID_Korvane}},
};

// The registrar class is registered, never made.
const ClassRegistration kCompReg{CLSID_CompReg, {}, "CompReg Class", "Apartment", 0, &LIBID_CompReg, {}, 0, false};

// The module's file name, under which the AppID names it.
std::string ModuleName(const std::string& libraryPath) {
    // "/opt/app/libkorvane.so" gives "libkorvane.so"; a path without a slash is returned whole.
    const size_t slash = libraryPath.find_last_of('/');
    return slash == std::string::npos ? libraryPath : libraryPath.substr(slash + 1);
}

}  // namespace

std::span<const ClassObjectRow> KorvaneClasses() { return kClasses; }

// The first failed write ends the registration, and what was written before it stays. The code
// returned tells the type library step from the later ones.
HRESULT RegisterKorvane(platform::Registry& registry, const std::string& libraryPath) {
    const auto library = TypeLibraryRegistryValues(LIBID_KorvaneLib, kTypeLibraryVersion, "KorvaneLib", libraryPath);
    if (!WriteRegistryValues(registry, library)) return SELFREG_E_TYPELIB;
    if (!WriteRegistryValues(registry, AppIdRegistryValues(APPID_Korvane, "Korvane", ModuleName(libraryPath))))
        return SELFREG_E_CLASS;
    // The class keys are written afresh: nothing of an earlier registration stays.
    const auto compRegKeys = ClassRegistryKeys(kCompReg);
    // The result is not looked at: only a failed write fails the registration.
    RemoveRegistryKeys(registry, compRegKeys);
    if (!WriteRegistryValues(registry, ClassRegistryValues(kCompReg, libraryPath))) return SELFREG_E_CLASS;
    for (const ClassObjectRow& row : kClasses) {
        const auto keys = ClassRegistryKeys(row.registration);
        RemoveRegistryKeys(registry, keys);
        if (!WriteRegistryValues(registry, ClassRegistryValues(row.registration, libraryPath))) return SELFREG_E_CLASS;
    }
    return S_OK;
}

// A type library key that cannot be removed ends the call before any class key is touched. Later
// failures are only noted in the result, so the remaining keys are still removed.
HRESULT UnregisterKorvane(platform::Registry& registry, const std::string& libraryPath) {
    const std::string library[] = {TypeLibraryRegistryKey(LIBID_KorvaneLib, kTypeLibraryVersion)};
    if (!RemoveRegistryKeys(registry, library)) return SELFREG_E_TYPELIB;
    HRESULT result = S_OK;
    for (const ClassObjectRow& row : kClasses)
        if (!RemoveRegistryKeys(registry, ClassRegistryKeys(row.registration))) result = SELFREG_E_CLASS;
    if (!RemoveRegistryKeys(registry, ClassRegistryKeys(kCompReg))) result = SELFREG_E_CLASS;
    // The file name must be the one used when registering, since the module entry is found by it.
    if (!RemoveRegistryKeys(registry, AppIdRegistryKeys(APPID_Korvane, ModuleName(libraryPath))))
        result = SELFREG_E_CLASS;
    return result;
}

}  // namespace korvane
