// What the player's engine and renderer tables bind. Inside the viewer
// library the tables bind its own X* and D* exports by name. A program that
// links the layers statically links their export objects too and exports
// their names (the tests, for one): its tables bind the program's own.
#pragma once

#include "pipeline/player/FunctionTables.h"

namespace pipeline::player {

// Bind a table as the player does: from `lookup` when one is given (tests
// bind the tables to functions of their own), else from the exports of the
// viewer library inside it and of the running program elsewhere; 1. Names
// the module does not export stay null.
int BindPlayerTable(render::CNetworkSDKAdapter& table, render::FunctionLookup lookup = nullptr);
int BindPlayerTable(render::CDrawSDKAdapter& table, render::FunctionLookup lookup = nullptr);

}  // namespace pipeline::player
