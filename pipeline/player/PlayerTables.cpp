// The choice between the viewer library's exports and the program's own.
#include "pipeline/player/PlayerTables.h"

#include <mutex>
#include <string>

#include "platform/process/Host.h"

namespace pipeline::player {
namespace {

// True when this code is part of the viewer library, whose exports the
// tables then bind.
bool InsideViewerLibrary() {
    static const bool inside = [] {
        const std::string file = platform::FileHolding(reinterpret_cast<const void*>(&InsideViewerLibrary));
        const size_t slash = file.rfind('/');
        return file.substr(slash == std::string::npos ? 0 : slash + 1) == render::kViewerModule;
    }();
    return inside;
}

// An export of the running program itself. A copy of the viewer library that
// the program loaded as well is never asked: its engine is not this one.
void* ProgramExport(const char* name) {
    static platform::SharedLibrary program = [] {
        platform::SharedLibrary self;
        self.Load({});
        return self;
    }();
    // Players bind their tables on their own threads, and a look-up keeps
    // its failure's text in the one shared library object.
    static std::mutex lookupLock;
    if (!name) return nullptr;
    std::lock_guard guard(lookupLock);
    return program.Symbol(name);
}

template <class Table>
int Bind(Table& table, render::FunctionLookup lookup) {
    if (lookup) return table.Load(lookup);
    return InsideViewerLibrary() ? table.Load() : table.Load(&ProgramExport);
}

}  // namespace

int BindPlayerTable(render::CNetworkSDKAdapter& table, render::FunctionLookup lookup) { return Bind(table, lookup); }
int BindPlayerTable(render::CDrawSDKAdapter& table, render::FunctionLookup lookup) { return Bind(table, lookup); }

}  // namespace pipeline::player
