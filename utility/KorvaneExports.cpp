// The four entry points every host of the utility control library calls,
// with C linkage and nothing thrown across them.
#include <string>

#include "platform/process/Host.h"
#include "platform/registry/Registry.h"
#include "utility/BrimselModule.h"

#define KORVANE_DLL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace platform::com;

namespace {

// The library's own file, which registration records for hosts.
std::string LibraryPath() {
    std::string file = platform::FileHolding(reinterpret_cast<const void*>(&LibraryPath));
    return file.empty() ? "libkorvane.so" : file;
}

}  // namespace

KORVANE_DLL_EXPORT HRESULT DllRegisterServer() {
    try {
        platform::Registry registry;
        return korvane::RegisterKorvane(registry, LibraryPath());
    } catch (...) {
        return SELFREG_E_TYPELIB;
    }
}

KORVANE_DLL_EXPORT HRESULT DllUnregisterServer() {
    try {
        platform::Registry registry;
        return korvane::UnregisterKorvane(registry, LibraryPath());
    } catch (...) {
        return SELFREG_E_TYPELIB;
    }
}

KORVANE_DLL_EXPORT HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** object) {
    if (!clsid || !iid || !object) return E_POINTER;
    try {
        return GetClassObject(korvane::KorvaneClasses(), korvane::KorvaneLocks(), *clsid, *iid, object);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

KORVANE_DLL_EXPORT HRESULT DllCanUnloadNow() { return korvane::KorvaneLocks().CanUnload() ? S_OK : S_FALSE; }
