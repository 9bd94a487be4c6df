// The factory behind XCreate: a table from adapter family to adapter class,
// with one constructor for version 1 and one for every other version; which
// media types a family serves is the kinds table's (engine/kinds). A new
// source kind is a new row there.
#pragma once

#include <span>

#include "engine/adapters/base/BasADPObject.h"

namespace engine {

// One adapter class: the name it has and how to make one. `make` stays null
// while the class is not part of this library; XCreate then gives null.
struct AdapterConstructor {
    const char* className;
    CBasADPObject* (*make)();
};

// One adapter family of the XCreate table.
struct AdapterKind {
    static constexpr int kMaxMediaTypes = 4;
    int mediaTypes[kMaxMediaTypes];   // unused slots 0 (never a media type of a row)
    const char* name;
    AdapterConstructor version1;      // XCreate with version exactly 1
    AdapterConstructor otherVersion;  // any other version
};

// The rows, for walking (tests, diagnostics).
std::span<const AdapterKind> AdapterKinds();
// What a non-zero relay flag makes, whatever the media type and version.
const AdapterConstructor& RelayAdapterConstructor();

// A new adapter for the media type, or null for a type without an adapter
// (or when creation fails). Never throws.
CBasADPObject* CreateAdapter(int version, int mediaType, int relayFlag);

}  // namespace engine
