// The factory behind XCreate: one adapter class per media type.
#pragma once

#include "engine/BasADPObject.h"

namespace engine {

// A new adapter for the media type, or null for a type without an adapter
// (or when creation fails). Never throws.
CBasADPObject* CreateAdapter(int version, int mediaType, int relayFlag);

}  // namespace engine
