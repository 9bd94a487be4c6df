// Pulls an MJPEG multipart stream through libvidorna.so's X* functions
// (dlopen, as an outside host) with XGetNextFrame2 until the stream ends,
// and prints frames, bytes, wall time and the process's CPU time over the
// frames. Run by bench/engine_mjpeg.sh.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/MediaRecords.h"

namespace {

// CPU time of the whole process (every thread), in seconds.
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The cast takes the caller's word for the signature, so F must match the exported function
// exactly. A missing name ends the process, so callers need no null check.
template <class F>
F Symbol(void* library, const char* name) {
    F found = reinterpret_cast<F>(dlsym(library, name));
    if (!found) {
        std::fprintf(stderr, "%s missing from the library\n", name);
        std::exit(1);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s libvidorna.so host port path\n", argv[0]);
        return 2;
    }
    // RTLD_NOW resolves the library's functions here, so an unresolved one fails at loading and
    // not in the middle of the measurement.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto create = Symbol<void* (*)(int, int, int)>(library, "XCreate");
    auto exitAdapter = Symbol<void (*)(void*)>(library, "XExit");
    auto setConfig = Symbol<void (*)(void*, const media::MediaConfig*)>(library, "XSetMediaConfig4");
    auto connect = Symbol<bool (*)(void*)>(library, "XConnect");
    auto disconnect = Symbol<void (*)(void*)>(library, "XDisconnect");
    auto start = Symbol<bool (*)(void*)>(library, "XStartStreaming");
    auto stop = Symbol<void (*)(void*)>(library, "XStopStreaming");
    auto next = Symbol<int (*)(void*, int*, media::FrameHeader**, int*)>(library, "XGetNextFrame2");

    // Zeroed first, so the fields not set below are 0. The host and path copies are cut to their
    // arrays and stay terminated.
    media::MediaConfig config{};
    config.mediaType = 23;
    std::snprintf(config.host, sizeof config.host, "%s", argv[2]);
    config.httpPort = std::atoi(argv[3]);
    std::snprintf(config.path, sizeof config.path, "%s", argv[4]);
    config.connectTimeout = 5;
    config.receiveTimeout = 5;
    void* adapter = create(2, config.mediaType, 0);
    if (!adapter) {
        std::fprintf(stderr, "XCreate refused the media type\n");
        return 1;
    }
    bool started = false;
    // ffmpeg serves one client: keep trying until it listens.
    for (int i = 0; i < 100 && !started; ++i) {
        // Each attempt sets the configuration and connects again. The result of connect is passed
        // over because start alone decides; 100 failures mean at least 10 seconds of waiting.
        setConfig(adapter, &config);
        connect(adapter);
        started = start(adapter);
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!started) {
        std::fprintf(stderr, "could not open the stream\n");
        exitAdapter(adapter);
        return 1;
    }
    // Both clocks start once the stream is open, which leaves loading and the retries out of the
    // figures.
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    long frames = 0;
    long long bytes = 0;
    int last = 0;
    for (;;) {
        int type = 0;
        media::FrameHeader* frame = nullptr;
        int capacity = 0;
        last = next(adapter, &type, &frame, &capacity);
        // This test must come before the next one, because -2 is negative too and would end the
        // loop. Waiting still counts as wall time, though not as a frame.
        if (last == -2 || last == 0) continue;  // time-out: poll again
        if (last < 0) break;                    // the stream ended
        ++frames;
        bytes += last;
    }
    // The clocks are read before the teardown, so stopping and disconnecting are not charged to
    // the frames.
    const double cpu = CpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    stop(adapter);
    disconnect(adapter);
    exitAdapter(adapter);
    // Unloading comes last, since the function pointers used above point into the library.
    dlclose(library);
    std::printf("frames %ld bytes %lld wall_s %.3f cpu_s %.4f fps %.2f cpu_us_per_frame %.1f last %d\n", frames, bytes,
                wall, cpu, frames / wall, frames ? cpu * 1e6 / frames : 0.0, last);
    return frames > 0 ? 0 : 1;
}
