// The control library as hosts load it: its class table (the control and
// its property page), the unload count, and what registering writes.
#pragma once

#include <span>
#include <string>

#include "platform/Registry.h"
#include "platform/com/ClassFactory.h"
#include "viewer/VidornaIds.h"

namespace viewer {


std::span<const platform::com::ClassObjectRow> VidornaClasses();
platform::com::ModuleLocks& VidornaLocks();

// Registration of the type library and both classes; S_OK,
// SELFREG_E_TYPELIB (classes untouched) or SELFREG_E_CLASS.
platform::com::HRESULT RegisterVidorna(platform::Registry& registry, const std::string& libraryPath);
platform::com::HRESULT UnregisterVidorna(platform::Registry& registry);

}  // namespace viewer
