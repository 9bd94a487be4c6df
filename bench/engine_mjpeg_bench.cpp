// Pulls an MJPEG multipart stream through the HTTP adapter with
// XGetNextFrame2 until the stream ends, and prints frames, bytes, wall time
// and the process's CPU time. Run by bench/engine_mjpeg.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/HTTPADP.h"

static double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s host port path\n", argv[0]);
        return 2;
    }
    engine::MediaConfig config{};
    config.mediaType = 17;
    std::snprintf(config.host, sizeof config.host, "%s", argv[1]);
    config.httpPort = std::atoi(argv[2]);
    std::snprintf(config.path, sizeof config.path, "%s", argv[3]);
    config.connectTimeout = 5;
    config.receiveTimeout = 5;
    engine::CHTTPADP adapter;
    bool started = false;
    // ffmpeg serves one client: keep trying until it listens.
    for (int i = 0; i < 100 && !started; ++i) {
        adapter.XSetMediaConfig4(&config);
        adapter.XConnect();
        started = adapter.XStartStreaming();
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!started) {
        std::fprintf(stderr, "could not open the stream\n");
        return 1;
    }
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    long frames = 0;
    long long bytes = 0;
    int last = 0;
    for (;;) {
        int type = 0;
        engine::FrameHeader* frame = nullptr;
        int capacity = 0;
        last = adapter.XGetNextFrame2(&type, &frame, &capacity);
        if (last == -2 || last == 0) continue;
        if (last < 0) break;
        ++frames;
        bytes += last;
    }
    const double cpu = CpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    adapter.XDisconnect();
    std::printf("frames %ld bytes %lld wall_s %.3f cpu_s %.4f fps %.2f cpu_us_per_frame %.1f last %d\n", frames, bytes,
                wall, cpu, frames / wall, frames ? cpu * 1e6 / frames : 0.0, last);
    return frames > 0 ? 0 : 1;
}
