// What the player's engine and renderer tables bind. Inside the viewer
// library the tables bind its own X* and D* exports by name. A program that
// links the layers statically (the tests, for one) has no such exports: its
// tables bind the same calls as linked into it, over the same adapter and
// renderer objects and with the exports' handle checks.
#pragma once

#include "pipeline/player/FunctionTables.h"

namespace pipeline::player {

// The linked function of that export name; null for the names the player
// never calls.
void* LinkedFunction(const char* name);

// Bind a table as the player does: from `lookup` when one is given (tests
// bind the tables to functions of their own), else from the viewer library's
// exports inside it and from LinkedFunction elsewhere; 1.
int BindPlayerTable(render::CNetworkSDKAdapter& table, render::FunctionLookup lookup = nullptr);
int BindPlayerTable(render::CDrawSDKAdapter& table, render::FunctionLookup lookup = nullptr);

}  // namespace pipeline::player
