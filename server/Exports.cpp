// The three exports of libpalisvar.so through which the host process creates,
// starts and closes the wall server. No exception crosses them.
#include <cstdio>
#include <exception>
#include <string>

#include "base/ExportGuard.h"
#include "server/DorivanServer/DorivanServer.h"
#include "server/Utility/FileDbgLog.h"
#include "platform/system/Debug.h"

using namespace wall;

#define WALL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void TraceMessageBox(std::string_view text) {
    WallLog().Write("%.*s\n", static_cast<int>(text.size()), text.data());
}

// When the library loads: the trace exists and message boxes reach it.
struct LibraryStart {
    LibraryStart() {
        WallLog();
        platform::SetMessageBoxSink(TraceMessageBox);
    }
    ~LibraryStart() { platform::SetMessageBoxSink(nullptr); }
} libraryStart;

constexpr base::ExportGuard<CDorivanServer> Forward;

}  // namespace

WALL_EXPORT void* lWALLCreate() {
    return base::Guarded(static_cast<void*>(nullptr), [] { return new CDorivanServer(); });
}

WALL_EXPORT int lWALLStart(void* handle) {
    return Forward(handle, 0, [](CDorivanServer* server) {
        try {
            return server->Open();
        } catch (const std::exception& e) {
            // The reason reaches the trace; the guard answers 0.
            platform::MessageBox(std::string("lWALLStart: ") + e.what());
            throw;
        }
    });
}

WALL_EXPORT void lWALLClose(void* handle) {
    Forward(handle, [](CDorivanServer* server) { delete server; });
}
