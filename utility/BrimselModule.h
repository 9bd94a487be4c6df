// The utility control library as hosts load it: its class table, the unload
// count, and what registering writes and unregistering removes.
#pragma once

#include <span>
#include <string>

#include "platform/registry/Registry.h"
#include "platform/com/ClassFactory.h"
#include "utility/BrimselLocks.h"

namespace korvane {

std::span<const platform::com::ClassObjectRow> KorvaneClasses();

// The AppID with its module entry, the registrar class, the type library
// and the control; S_OK, SELFREG_E_TYPELIB or SELFREG_E_CLASS.
platform::com::HRESULT RegisterKorvane(platform::Registry& registry, const std::string& libraryPath);
// Removes everything RegisterKorvane wrote (the AppID key itself stays).
platform::com::HRESULT UnregisterKorvane(platform::Registry& registry, const std::string& libraryPath);

}  // namespace korvane
