// The three exports of libpalisvar.so through which the host process creates,
// starts and closes the wall server. No exception crosses them.
#include <cstdio>
#include <exception>
#include <string>

#include "server/DorivanServer/DorivanServer.h"
#include "server/Utility/FileDbgLog.h"
#include "platform/Debug.h"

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

}  // namespace

WALL_EXPORT void* lWALLCreate() {
    try {
        return new CDorivanServer();
    } catch (...) {
        return nullptr;
    }
}

WALL_EXPORT int lWALLStart(void* handle) {
    if (!handle) return 0;
    try {
        return static_cast<CDorivanServer*>(handle)->Open();
    } catch (const std::exception& e) {
        platform::MessageBox(std::string("lWALLStart: ") + e.what());
        return 0;
    } catch (...) {
        return 0;
    }
}

WALL_EXPORT void lWALLClose(void* handle) {
    if (!handle) return;
    try {
        delete static_cast<CDorivanServer*>(handle);
    } catch (...) {
    }
}
