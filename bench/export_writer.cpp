// Benchmark (not a test): pictures per second of the AVI export writer
// (decode, optional dewarp, on-screen text, JPEG at the highest quality,
// optional integrity mark) over the video samples of an AVI clip. One
// writer, one thread, as an export runs. Prints the median of the rounds.
//
//   export_writer CLIP.avi TYPE(1 MPEG-4, 4 JPEG, 5 H.264) ROUNDS [dewarp] [mark] [whole]
//
// With "whole" it writes the clip once, with no untimed round before, prints
// the number of frames it was given and leaves the file it wrote
// ($TMPDIR/export_writer_bench.avi): the caller times the whole process
// (start-up, reading the clip, fonts and codecs included), as it times the
// anchor's, and counts the pictures in the file, as it counts the anchor's.
//
// On standard error: C++ allocations per picture after the first second
// (the writer's own buffers; FFmpeg, Cairo and Pango allocate with malloc).
#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/MediaRecords.h"
#include "platform/avi/AviFile.h"
#include "utility/export/AviWriter.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

std::vector<std::vector<uint8_t>> Frames(const std::string& path, uint8_t type) {
    std::vector<std::vector<uint8_t>> frames;
    platform::avi::AviReader reader;
    if (!reader.Open(path)) return frames;
    const int video = reader.FindStream(platform::avi::kStreamVideo);
    const double rate = reader.Info(video).rate / double(std::max<uint32_t>(reader.Info(video).scale, 1));
    const int fps = std::clamp(static_cast<int>(rate + 0.5), 1, 255);
    for (int64_t i = reader.Start(video); i < reader.Start(video) + reader.Length(video); ++i) {
        const int64_t size = reader.SampleSize(video, i);
        if (size <= 0) continue;
        std::vector<uint8_t> frame(sizeof(media::FrameHeader) + static_cast<size_t>(size));
        reader.ReadSample(video, i, {frame.data() + sizeof(media::FrameHeader), static_cast<size_t>(size)});
        media::FrameHeader header;
        media::InitFrameHeader(header, type, static_cast<uint32_t>(size));
        const int64_t us = i * 1000000 / fps;
        header.Time = header.TS.seconds = static_cast<int32_t>(1700000000 + us / 1000000);
        header.TS.microseconds = static_cast<int32_t>(us % 1000000);
        header.sequence = static_cast<uint32_t>(frames.size() + 1);
        header.FpsNum = static_cast<uint8_t>(fps);
        std::memcpy(frame.data(), &header, sizeof header);
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CLIP.avi TYPE ROUNDS [dewarp] [mark]\n", argv[0]);
        return 2;
    }
    const uint8_t type = static_cast<uint8_t>(std::atoi(argv[2]));
    const int rounds = std::max(1, std::atoi(argv[3]));
    bool dewarp = false, mark = false, whole = false;
    for (int i = 4; i < argc; ++i) {
        dewarp |= std::strcmp(argv[i], "dewarp") == 0;
        mark |= std::strcmp(argv[i], "mark") == 0;
        whole |= std::strcmp(argv[i], "whole") == 0;
    }
    const auto frames = Frames(argv[1], type);
    if (frames.empty()) {
        std::fprintf(stderr, "no frames in %s\n", argv[1]);
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string out = std::string(tmp && *tmp ? tmp : "/tmp") + "/export_writer_bench.avi";
    const std::u16string osd = u"%YY-%MM-%DD %hh:%mm:%ss.%ms %TZ  Camera 1  #%ff";
    std::vector<double> rates;
    // An untimed round of a few pictures first: fonts and codecs are loaded
    // once per process, and a long export is past them.
    for (int round = whole ? 0 : -1; round < (whole ? 1 : rounds); ++round) {
        korvane::CMyAVIWriter writer;
        if (!writer.Open(out.c_str())) return 1;
        writer.SetOSDString(reinterpret_cast<const uint16_t*>(osd.c_str()));
        writer.EnableWatermarking(mark);
        writer.Enable(dewarp);
        const auto begin = std::chrono::steady_clock::now();
        long before = 0;
        const size_t count = round < 0 ? std::min<size_t>(frames.size(), 5) : frames.size();
        for (size_t i = 0; i < count; ++i) {
            if (i == 30) before = allocations.load();
            std::vector<uint8_t>& f = const_cast<std::vector<uint8_t>&>(frames[i]);
            if (!writer.WriteData(type, f.data(), static_cast<int>(f.size()))) {
                std::fprintf(stderr, "write failed: code %d\n", writer.GetLastErrorCode());
                return 1;
            }
        }
        const long steady = allocations.load() - before;
        writer.Close();
        if (round < 0) continue;
        if (round == 0 && frames.size() > 30)
            std::fprintf(stderr, "C++ allocations per picture after 30: %.2f\n", double(steady) / (frames.size() - 30));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        rates.push_back(frames.size() / seconds);
    }
    if (whole) {
        std::printf("%zu\n", frames.size());
        return 0;
    }
    std::remove(out.c_str());
    std::sort(rates.begin(), rates.end());
    std::printf("%.1f\n", rates[rates.size() / 2]);
    return 0;
}
