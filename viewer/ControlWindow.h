// The viewer's window as a host with a window system of its own sees it; the
// interface lives in platform/com so that hosts outside the viewer can use it.
#pragma once

#include "platform/com/ControlWindow.h"

namespace viewer {

using platform::com::IControlWindow;

}  // namespace viewer
