// The control library as hosts load it: its class table (the control and
// its property page), the unload count, and what registering writes.
#pragma once

#include <span>
#include <string>

#include "platform/registry/Registry.h"
#include "platform/com/ClassFactory.h"
#include "viewer/VidornaIds.h"

namespace viewer {


std::span<const platform::com::ClassObjectRow> VidornaClasses();

// The property page a container shows for the control: a "General" tab of
// 250 x 62 dialog units holding one line of text and no controls.
struct PropertyPageLayout {
    std::string_view caption;
    int widthUnits, heightUnits;
    std::string_view text;
};
inline constexpr PropertyPageLayout kVidornaPropertyPage{
    "General", 250, 62, "TODO: Place controls to manipulate properties of Vidornex Control on this dialog."};
platform::com::ModuleLocks& VidornaLocks();

// Registration of the type library and both classes; S_OK,
// SELFREG_E_TYPELIB (classes untouched) or SELFREG_E_CLASS.
platform::com::HRESULT RegisterVidorna(platform::Registry& registry, const std::string& libraryPath);
platform::com::HRESULT UnregisterVidorna(platform::Registry& registry);

}  // namespace viewer
