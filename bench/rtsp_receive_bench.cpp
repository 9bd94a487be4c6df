// Benchmark (not a test): pulls one or more RTSP streams through the engine's
// adapters for a while and reports what arrived and what it cost: frames,
// lost packets, frames dropped, and CPU (user + system) per frame of this
// process. bench/rtsp_receive.sh runs it next to ffmpeg on the same streams.
// Besides the window from the streams' start, it reports the frames and CPU
// from the moment every stream had handed out its first frame ("steady_"):
// the window ffmpeg's -benchmark figure covers once its probing has found
// the first picture.
//
//   rtsp_receive_bench <media type> <host> <port> <path> <seconds> [streams]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/XFactory.h"
#include "engine/adapters/rtsp/RTPADP.h"
#include "engine/adapters/rtsp/RTPTCPADP.h"

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Totals {
    uint64_t packets = 0, lost = 0, frames = 0, dropped = 0;
};

void Add(Totals& totals, const engine::RtpTrackReceiver& receiver) {
    const engine::RtpReceiveCounts& c = receiver.Counts();
    totals.packets += c.packets;
    totals.lost += c.lostPackets;
    totals.dropped += c.droppedFrames;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <media type> <host> <port> <path> <seconds> [streams]\n", argv[0]);
        return 2;
    }
    const int mediaType = std::atoi(argv[1]);
    const int seconds = std::atoi(argv[5]);
    const int streams = argc > 6 ? std::atoi(argv[6]) : 1;
    engine::MediaConfig config{};
    config.mediaType = mediaType;
    std::snprintf(config.host, sizeof config.host, "%s", argv[2]);
    std::snprintf(config.path, sizeof config.path, "%s", argv[4]);
    config.rtspPort = config.httpPort = std::atoi(argv[3]);
    config.connectTimeout = 5;

    std::vector<std::unique_ptr<engine::CBasADPObject>> adapters;
    for (int i = 0; i < streams; ++i) {
        adapters.emplace_back(engine::CreateAdapter(1, mediaType, 0));
        engine::CBasADPObject* adapter = adapters.back().get();
        if (!adapter) return 1;
        adapter->XSetMediaConfig4(&config);
        if (!adapter->XConnect() || !adapter->XStartStreaming()) {
            std::fprintf(stderr, "stream %d did not start\n", i);
            return 1;
        }
    }
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    // The last stream to hand out its first frame starts the steady window.
    std::atomic<int> streamsFlowing{0};
    double steadyCpuStart = -1;
    uint64_t steadyFramesStart = 0;
    const double cpuStart = CpuSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> readers;
    for (auto& adapter : adapters) {
        engine::CBasADPObject* a = adapter.get();
        readers.emplace_back([&, a] {
            bool flowing = false;
            while (std::chrono::steady_clock::now() < end) {
                int type = 0, capacity = 0;
                engine::FrameHeader* frame = nullptr;
                const int length = a->XGetNextFrame2(&type, &frame, &capacity);
                if (length < 0) break;
                if (length > 0) {
                    const uint64_t counted = ++frames;
                    bytes += static_cast<uint64_t>(length);
                    if (!flowing) {
                        flowing = true;
                        if (streamsFlowing.fetch_add(1) + 1 == streams) {
                            steadyCpuStart = CpuSeconds();
                            steadyFramesStart = counted;
                        }
                    }
                }
            }
        });
    }
    for (std::thread& t : readers) t.join();
    const double cpuEnd = CpuSeconds();
    const double cpu = cpuEnd - cpuStart;
    const double steadyCpu = steadyCpuStart < 0 ? 0 : cpuEnd - steadyCpuStart;
    const uint64_t steadyFrames = steadyCpuStart < 0 ? 0 : frames.load() - steadyFramesStart;
    Totals totals;
    for (auto& adapter : adapters) {
        if (auto* udp = dynamic_cast<engine::CRTPADP*>(adapter.get())) {
            for (int slot = 0; slot < engine::CRTPADP::kTrackSlots; ++slot)
                if (const engine::CRTPMediaSession* media = udp->MediaSession(slot)) Add(totals, media->Receiver());
        } else if (auto* tcp = dynamic_cast<engine::CRtspInterleavedAdapter*>(adapter.get())) {
            if (tcp->MediaSession())
                for (const auto& entry : tcp->MediaSession()->ReceiveList()) Add(totals, *entry.receiver);
        }
        adapter->XDisconnect();
    }
    const uint64_t n = frames.load();
    std::printf("frames %llu bytes %llu packets %llu lost %llu dropped %llu cpu_s %.3f cpu_ms_per_frame %.4f "
                "steady_frames %llu steady_cpu_s %.3f\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(bytes.load()),
                static_cast<unsigned long long>(totals.packets), static_cast<unsigned long long>(totals.lost),
                static_cast<unsigned long long>(totals.dropped), cpu, n ? cpu * 1000.0 / static_cast<double>(n) : 0.0,
                static_cast<unsigned long long>(steadyFrames), steadyCpu);
    return 0;
}
