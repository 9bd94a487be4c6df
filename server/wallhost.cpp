// wallhost: the small host process of the wall server. It loads
// libpalisvar.so, creates and starts the server, runs until SIGINT or
// SIGTERM, then closes it.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process/Host.h"
#include "platform/fs/Paths.h"

int main() {
    // Blocked first so that every thread the server starts inherits the mask
    // and the signals wait for the main thread below.
    if (int error = platform::BlockStopSignals(); error != 0) {
        std::fprintf(stderr, "wallhost: cannot block SIGINT and SIGTERM: %s\n", std::strerror(error));
        return 2;
    }
    if (int error = platform::IgnoreBrokenPipe(); error != 0) {
        std::fprintf(stderr, "wallhost: cannot ignore SIGPIPE: %s\n", std::strerror(error));
        return 2;
    }
    // Every client, camera link and pipe costs a descriptor; a low soft limit
    // would refuse connections long before the machine runs short.
    uint64_t descriptors = 0;
    if (int error = platform::RaiseDescriptorLimit(&descriptors); error != 0) {
        std::fprintf(stderr, "wallhost: descriptor limit stays at %" PRIu64 ": %s\n", descriptors,
                     std::strerror(error));
    }

    platform::SharedLibrary library;
    if (!library.Load(platform::ProgramFolder() + "/../lib/libpalisvar.so") && !library.Load("libpalisvar.so")) {
        std::fprintf(stderr, "wallhost: cannot load libpalisvar.so: %s\n", library.Error().c_str());
        return 2;
    }
    using CreateFn = void* (*)();
    using StartFn = int (*)(void*);
    using CloseFn = void (*)(void*);
    auto create = library.Find<CreateFn>("lWALLCreate");
    auto start = library.Find<StartFn>("lWALLStart");
    auto close = library.Find<CloseFn>("lWALLClose");
    if (!create || !start || !close) {
        std::fprintf(stderr, "wallhost: libpalisvar.so lacks lWALLCreate, lWALLStart or lWALLClose\n");
        return 2;
    }
    void* server = create();
    if (!server) {
        std::fprintf(stderr, "wallhost: lWALLCreate failed\n");
        return 1;
    }
    if (!start(server)) {
        std::fprintf(stderr, "wallhost: lWALLStart failed (see the messages above)\n");
        close(server);
        return 1;
    }
    if (int error = platform::WaitForStopSignal(); error != 0) {
        std::fprintf(stderr, "wallhost: waiting for SIGINT or SIGTERM failed: %s\n", std::strerror(error));
    }
    close(server);
    return 0;
}
