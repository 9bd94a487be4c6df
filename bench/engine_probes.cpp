// Benchmark of the bitstream probes over real frames: an H.264, an MPEG-4 and
// an MJPEG clip made by ffmpeg at start-up are cut into frames, which the
// key-frame test, the size probe and the SPS reader then run over.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "base/MediaRecords.h"

using namespace engine;

namespace {

// A clip without frames is how Make reports failure; OverFrames turns it into a benchmark error.
struct Clip {
    uint8_t type;
    std::vector<std::vector<uint8_t>> frames;  // FrameHeader + payload
};

// The length is checked before any byte is read. In a four-byte start code (00 00 00 01) the match
// is at the second zero.
bool StartCode(const std::vector<uint8_t>& b, size_t i) {
    return i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1;
}

// Header and payload share one buffer, the layout the probes taking a whole frame are given; the
// payload begins at sizeof header.
std::vector<uint8_t> WithHeader(uint8_t type, const uint8_t* p, size_t n) {
    FrameHeader header;
    InitFrameHeader(header, type, static_cast<uint32_t>(n));
    std::vector<uint8_t> frame(sizeof header + n);
    std::memcpy(frame.data(), &header, sizeof header);
    if (n) std::memcpy(frame.data() + sizeof header, p, n);
    return frame;
}

// Frame starts: H.264 at access unit delimiters, MPEG-4 at the first header
// or VOP start code after a VOP, JPEG at SOI.
Clip Make(const char* encode, const char* format, uint8_t type, const char* extra) {
    Clip clip{type, {}};
    // The process id in the name keeps runs going on at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("dorivan-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (std::string("clip.") + format)).string();
    const std::string cmd = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                        "testsrc2=s=1280x720:r=25 -frames:v 250 ") +
                            encode + " " + extra + " -f " + format + " " + path;
    if (std::system(cmd.c_str()) != 0) return clip;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove_all(dir);
    std::vector<size_t> starts;
    bool vop = false;
    // The bound keeps b[i + 3], the byte after a start code, inside the file.
    for (size_t i = 0; i + 4 <= b.size(); ++i) {
        if (type == kFrameJpeg) {
            // Within JPEG scan data an FF byte is followed by a stuffed 00 or a restart marker, so
            // FF D8 does not turn up there.
            if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) starts.push_back(i);
            continue;
        }
        if (!StartCode(b, i)) continue;
        const uint8_t code = b[i + 3];
        if (type == kFrameH264) {
            // The low five bits are the NAL unit type, 9 being the delimiter. It takes three bytes
            // of start code, one of header and one of payload, so a delimiter at 100 starts a
            // frame at 105. Each frame but the last therefore ends with the delimiter of the next.
            if ((code & 0x1F) == 9) starts.push_back(i + 6 <= b.size() ? i + 5 : i);
        } else {
            // Headers stay with the picture they precede: for the codes B0, 00, 20, B6, B3, B6 the
            // frames start at B0 and at B3. The second B6 opens none, because the start at B3
            // cleared the flag.
            const bool begins = code == 0xB0 || code <= 0x2F || code == 0xB3 || code == 0xB6;
            if (starts.empty() || (begins && vop)) {
                starts.push_back(i);
                vop = false;
            }
            if (code == 0xB6) vop = true;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        // A frame runs up to the next start, the last one to the end of the file; bytes before the
        // first start are dropped.
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : b.size();
        if (end > starts[k]) clip.frames.push_back(WithHeader(type, b.data() + starts[k], end - starts[k]));
    }
    return clip;
}

// Made once, on first use. The call is evaluated as an argument of OverFrames, so the encoding
// time stays outside the measured loop. The filter inserts the delimiters at which Make cuts.
const Clip& H264() {
    static const Clip clip = Make("-c:v libx264 -preset ultrafast -g 25", "h264", kFrameH264,
                                  "-bsf:v h264_metadata=aud=insert");
    return clip;
}
const Clip& Mpeg4() {
    static const Clip clip = Make("-c:v mpeg4 -g 25", "m4v", kFrameMpeg4, "");
    return clip;
}
const Clip& Mjpeg() {
    static const Clip clip = Make("-c:v mjpeg -q:v 5", "mjpeg", kFrameJpeg, "");
    return clip;
}

// Runs `probe` over 10,000 frames taken round-robin from the clip.
template <class Probe>
void OverFrames(benchmark::State& state, const Clip& clip, Probe probe) {
    if (clip.frames.empty()) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    // A fixed count makes an iteration the same number of calls whatever the clip holds: with 250
    // frames each is probed 40 times.
    constexpr size_t kFrames = 10000;
    for (auto _ : state) {
        size_t hits = 0;
        for (size_t i = 0; i < kFrames; ++i) {
            const auto& f = clip.frames[i % clip.frames.size()];
            hits += probe(f);
        }
        // Using the sum keeps the compiler from dropping the probe calls as having no effect.
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
}

void BM_IsKeyFrame_H264(benchmark::State& s) {
    OverFrames(s, H264(), [](const auto& f) { return IsKeyFrame(f.data(), f.size()) ? 1 : 0; });
}
void BM_IsKeyFrame_Mpeg4(benchmark::State& s) {
    OverFrames(s, Mpeg4(), [](const auto& f) { return IsKeyFrame(f.data(), f.size()) ? 1 : 0; });
}
// The width is added to the result so that the size written through the pointers counts as used
// too.
void BM_ProbeFrameSize_H264(benchmark::State& s) {
    OverFrames(s, H264(), [](const auto& f) {
        int w = 0, h = 0;
        return ProbeFrameSize(f.data(), f.size(), kFrameH264, &w, &h) + w;
    });
}
void BM_ProbeFrameSize_Mpeg4(benchmark::State& s) {
    OverFrames(s, Mpeg4(), [](const auto& f) {
        int w = 0, h = 0;
        return ProbeFrameSize(f.data(), f.size(), kFrameMpeg4, &w, &h) + w;
    });
}
void BM_ProbeFrameSize_Jpeg(benchmark::State& s) {
    OverFrames(s, Mjpeg(), [](const auto& f) {
        int w = 0, h = 0;
        return ProbeFrameSize(f.data(), f.size(), kFrameJpeg, &w, &h) + w;
    });
}
// This reader takes the payload alone, so the header is cut off both size and pointer; the size
// comes first, unlike in GetMpeg4VopType.
void BM_ParseH264SPS(benchmark::State& s) {
    OverFrames(s, H264(), [](const auto& f) {
        H264SpsResult r;
        return ParseH264SPS(f.size() - kFrameHeaderSize, f.data() + kFrameHeaderSize, r) + r.width;
    });
}
void BM_GetMpeg4VopType(benchmark::State& s) {
    OverFrames(s, Mpeg4(), [](const auto& f) {
        return GetMpeg4VopType(f.data() + kFrameHeaderSize, f.size() - kFrameHeaderSize) + 1;
    });
}

}  // namespace

// Registering makes no clip: ffmpeg runs only when the first benchmark needing that clip is run.
BENCHMARK(BM_IsKeyFrame_H264);
BENCHMARK(BM_IsKeyFrame_Mpeg4);
BENCHMARK(BM_GetMpeg4VopType);
BENCHMARK(BM_ProbeFrameSize_H264);
BENCHMARK(BM_ProbeFrameSize_Mpeg4);
BENCHMARK(BM_ProbeFrameSize_Jpeg);
BENCHMARK(BM_ParseH264SPS);
