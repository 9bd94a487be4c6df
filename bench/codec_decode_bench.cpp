// Benchmark (not a test): decode and conversion to BGRA of a clip through
// the codec wrapper, by 1 or N decoders at once (one thread each, as the
// players run them). Prints the CPU seconds per pass of the clip and the
// pictures per second each decoder reached.
//
//   codec_decode_bench <clip> <usage 1|2|3> [decoders=1] [passes=3] [format=2]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "pipeline/codec/CodecContext.h"

namespace {

std::vector<std::vector<uint8_t>> ReadPackets(const char* path) {
    std::vector<std::vector<uint8_t>> packets;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path, nullptr, nullptr) < 0) return packets;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return packets;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <clip> <usage 1|2|3> [decoders] [passes] [format]\n", argv[0]);
        return 2;
    }
    const int usage = std::atoi(argv[2]);
    const int decoders = argc > 3 ? std::atoi(argv[3]) : 1;
    const int passes = argc > 4 ? std::atoi(argv[4]) : 3;
    const int format = argc > 5 ? std::atoi(argv[5]) : 2;
    const auto packets = ReadPackets(argv[1]);
    if (packets.empty() || decoders < 1 || passes < 1) {
        std::fprintf(stderr, "no packets in %s\n", argv[1]);
        return 1;
    }

    std::vector<long> pictures(size_t(decoders), 0);
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int d = 0; d < decoders; ++d) {
        threads.emplace_back([&, d] {
            pipeline::CodecContext codec;
            if (!codec.SetUsage(usage)) return;
            for (int pass = 0; pass < passes; ++pass) {
                for (const auto& packet : packets) {
                    pipeline::DecodeInfo info{};
                    info.format = format;
                    int length = 0;
                    if (codec.DecodeExtra(packet.data(), int(packet.size()), &length, &info)) ++pictures[size_t(d)];
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = CpuSeconds() - cpuBefore;
    long total = 0;
    for (long p : pictures) total += p;
    // CPU seconds for one pass of the clip by one decoder, then the rate each decoder kept.
    std::printf("cpu_per_pass %.4f pictures %ld wall %.3f fps_per_decoder %.1f\n", cpu / (decoders * passes), total,
                wall, double(total) / decoders / wall);
    return total == long(packets.size()) * decoders * passes ? 0 : 1;
}
