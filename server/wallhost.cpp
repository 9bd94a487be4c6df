// wallhost: the small host process of the wall server. It loads
// libpalisvar.so, creates and starts the server, runs until SIGINT or
// SIGTERM, then closes it.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

std::string OwnFolder() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string text(path);
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

}  // namespace

int main() {
    // Block the signals first so that every thread the server starts inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string beside = OwnFolder() + "/../lib/libpalisvar.so";
    void* library = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) library = dlopen("libpalisvar.so", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "wallhost: cannot load libpalisvar.so: %s\n", dlerror());
        return 2;
    }
    using CreateFn = void* (*)();
    using StartFn = int (*)(void*);
    using CloseFn = void (*)(void*);
    auto create = reinterpret_cast<CreateFn>(dlsym(library, "lWALLCreate"));
    auto start = reinterpret_cast<StartFn>(dlsym(library, "lWALLStart"));
    auto close = reinterpret_cast<CloseFn>(dlsym(library, "lWALLClose"));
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
    int signalNumber = 0;
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    close(server);
    return 0;
}
