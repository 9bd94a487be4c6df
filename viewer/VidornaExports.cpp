// The four entry points every host of the control library calls, with C
// linkage and nothing thrown across them.
#include <string>

#include "base/ExportGuard.h"
#include "platform/process/Host.h"
#include "platform/registry/Registry.h"
#include "viewer/VidornaModule.h"

#define DORIVAN_DLL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace platform::com;

namespace {

// The library's own file, which registration records for hosts.
std::string LibraryPath() {
    std::string file = platform::FileHolding(reinterpret_cast<const void*>(&LibraryPath));
    return file.empty() ? "libvidorna.so" : file;
}

}  // namespace

DORIVAN_DLL_EXPORT HRESULT DllRegisterServer() {
    return base::Guarded(HRESULT{SELFREG_E_TYPELIB}, [] {
        platform::Registry registry;
        return viewer::RegisterVidorna(registry, LibraryPath());
    });
}

DORIVAN_DLL_EXPORT HRESULT DllUnregisterServer() {
    return base::Guarded(HRESULT{SELFREG_E_TYPELIB}, [] {
        platform::Registry registry;
        return viewer::UnregisterVidorna(registry);
    });
}

DORIVAN_DLL_EXPORT HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** object) {
    if (!clsid || !iid || !object) return E_POINTER;
    return base::Guarded(HRESULT{E_OUTOFMEMORY}, [&] {
        return GetClassObject(viewer::VidornaClasses(), viewer::VidornaLocks(), *clsid, *iid, object);
    });
}

DORIVAN_DLL_EXPORT HRESULT DllCanUnloadNow() { return viewer::VidornaLocks().CanUnload() ? S_OK : S_FALSE; }
