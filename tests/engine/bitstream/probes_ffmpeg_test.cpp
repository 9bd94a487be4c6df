// The probes against ffprobe on short clips that ffmpeg makes in the test:
// picture sizes, key frames and frame rates of H.264 (Baseline, Main, High
// with scaling matrices, cropped 1080p, interlaced), MPEG-4 and MJPEG.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/MediaRecords.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/bitstream/H264Bitstream.h"
#include "engine/bitstream/ResolutionTable.h"
#include "tests/support/RunCommand.h"

using namespace engine;

namespace {

using testing_support::RunCommand;

// Encodes a short synthetic clip per table row with ffmpeg, takes size, rate and key-frame flags
// from ffprobe, and holds the engine's probes to those answers. The elementary stream is read
// whole and cut into frames by the splitter for its codec. Key-frame and frame-size probes get a
// frame behind a FrameHeader, while the codec parsers get the bare payload. The number of frames
// cut must equal ffprobe's packet count before the two lists are compared by index. Without both
// tools on the path the tests are skipped.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The length test comes first, so a caller may pass an index near or past the end and get false
// instead of an out-of-range read.
bool StartCodeAt(const std::vector<uint8_t>& b, size_t i) {
    return i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1;
}

// Access units of an Annex B stream with access unit delimiters, the
// delimiter itself removed (frames then begin with 00 00 00 01 as cameras send).
std::vector<std::vector<uint8_t>> SplitH264(const std::vector<uint8_t>& b) {
    std::vector<size_t> aud;
    // Four bytes must remain because b[i + 3], the NAL header, is read too; its low five bits are
    // the NAL type, and 9 is the access unit delimiter.
    for (size_t i = 0; i + 4 <= b.size(); ++i)
        if (StartCodeAt(b, i) && (b[i + 3] & 0x1F) == 9) aud.push_back(i);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t k = 0; k < aud.size(); ++k) {
        size_t end = k + 1 < aud.size() ? aud[k + 1] : b.size();
        if (end > 0 && end < b.size() && b[end - 1] == 0) --end;  // zero_byte of the next start code
        // For 00 00 00 01 09 10 00 00 00 01 67 the delimiter is found at index 1, so begin starts
        // at 4, stops at the next 00 00 01 at index 7, then steps back to 6 to keep the leading
        // zero.
        size_t begin = aud[k] + 3;
        while (begin < end && !StartCodeAt(b, begin)) ++begin;  // skip the delimiter NAL
        if (begin > 0 && b[begin - 1] == 0) --begin;
        frames.emplace_back(b.begin() + static_cast<long>(begin), b.begin() + static_cast<long>(end));
    }
    return frames;
}

// MPEG-4 frames: a new frame starts at a header or VOP start code once the
// current frame holds a VOP.
std::vector<std::vector<uint8_t>> SplitMpeg4(const std::vector<uint8_t>& b) {
    std::vector<std::vector<uint8_t>> frames;
    // Bytes ahead of the first start code stay with the first frame, since start moves only when a
    // frame is closed.
    size_t start = 0;
    bool hasVop = false;
    for (size_t i = 0; i + 4 <= b.size(); ++i) {
        if (!StartCodeAt(b, i)) continue;
        const uint8_t code = b[i + 3];
        // Sequence, object and layer headers, a group header and the VOP itself can open a frame.
        // Other codes, such as user data (B2), stay with the frame they follow.
        const bool begins = code == 0xB0 || code <= 0x2F || code == 0xB3 || code == 0xB6;
        // Waiting for a VOP keeps headers with the picture they precede: B0, 20, B6, B6 gives two
        // frames, the first holding both headers and its VOP.
        if (begins && hasVop) {
            frames.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(i));
            start = i;
            hasVop = false;
        }
        // Set after the cut, so a VOP that has just opened a new frame counts for that frame and
        // the next start code can close it.
        if (code == 0xB6) hasVop = true;
    }
    // The rest is added unconditionally, so empty input gives one empty frame, not an empty list.
    frames.emplace_back(b.begin() + static_cast<long>(start), b.end());
    return frames;
}

// Cuts at each FF D8 FF. JPEG scan data follows a literal FF with 00, so picture data does not
// look like a start marker. Bytes before the first marker are dropped, and input without one gives
// no frames.
std::vector<std::vector<uint8_t>> SplitJpeg(const std::vector<uint8_t>& b) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) starts.push_back(i);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t k = 0; k < starts.size(); ++k)
        frames.emplace_back(b.begin() + static_cast<long>(starts[k]),
                            k + 1 < starts.size() ? b.begin() + static_cast<long>(starts[k + 1]) : b.end());
    return frames;
}

std::vector<uint8_t> WithHeader(uint8_t type, const std::vector<uint8_t>& payload) {
    FrameHeader header;
    InitFrameHeader(header, type, static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> frame(sizeof header + payload.size());
    std::memcpy(frame.data(), &header, sizeof header);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(frame.data() + sizeof header, payload.data(), payload.size());
    return frame;
}

// One encoder setting with the size and rate expected back. The name becomes both the file name
// and the test name, and the format both the file extension and ffmpeg's output format.
struct Clip {
    const char* name;
    uint8_t type;
    const char* encode;  // ffmpeg arguments after the input
    const char* format;
    int width, height;
    const char* rate;    // lavfi rate
};

// The short -g values put key and predicted frames among the eight encoded, so both answers of
// IsKeyFrame are tried. 1080 is not a multiple of 16, so H.264 codes 1088 rows and the probe must
// apply the cropping to get the size right.
const Clip kClips[] = {
    {"baseline", kFrameH264, "-c:v libx264 -preset ultrafast -profile:v baseline -g 5", "h264", 320, 240, "25"},
    {"main", kFrameH264, "-c:v libx264 -preset veryfast -profile:v main -g 5", "h264", 640, 360, "25"},
    {"high_cqm", kFrameH264, "-c:v libx264 -preset veryfast -profile:v high -x264-params cqm=jvt -g 5", "h264",
     1280, 720, "30000/1001"},
    {"cropped1080", kFrameH264, "-c:v libx264 -preset ultrafast -profile:v high -g 3", "h264", 1920, 1080, "25"},
    {"interlaced", kFrameH264, "-c:v libx264 -preset ultrafast -flags +ildct+ilme -x264-params interlaced=1 -g 5",
     "h264", 720, 576, "25"},
    {"mpeg4", kFrameMpeg4, "-c:v mpeg4 -g 4", "m4v", 352, 288, "30000/1001"},
    {"mjpeg", kFrameJpeg, "-c:v mjpeg -q:v 5", "mjpeg", 640, 480, "25"},
};

class ProbesFfmpeg : public ::testing::TestWithParam<Clip> {
protected:
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/dorivan-probe-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override {
        // dir_ is still empty when SetUp skipped or failed early, and then there is nothing to
        // remove.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_P(ProbesFfmpeg, MatchesFfprobe) {
    const Clip& clip = GetParam();
    const std::string path = dir_ + "/" + clip.name + "." + clip.format;
    const bool h264 = clip.type == kFrameH264;
    std::ostringstream cmd;
    // Only H.264 gets the delimiter filter, because SplitH264 finds its access units by delimiters
    // alone.
    cmd << "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=" << clip.width << "x"
        << clip.height << ":r=" << clip.rate << " -frames:v 8 " << clip.encode
        << (h264 ? " -bsf:v h264_metadata=aud=insert" : "") << " -f " << clip.format << " " << path;
    ASSERT_EQ(0, std::system(cmd.str().c_str())) << cmd.str();

    std::istringstream stream(RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate "
                                  "-of default=nw=1:nk=1 " + path));
    int width = 0, height = 0;
    std::string rate;
    stream >> width >> height >> rate;
    ASSERT_EQ(clip.width, width);
    ASSERT_EQ(clip.height, height);
    // strtol stops at the slash, so "30000/1001" gives 30000 here and 1001 from the text after it.
    const long num = std::strtol(rate.c_str(), nullptr, 10);
    const long den = std::strtol(rate.c_str() + rate.find('/') + 1, nullptr, 10);
    ASSERT_GT(den, 0);

    // ffprobe lists packets in file order, the same order in which the splitters return frames, so
    // entry i of both lists is the same picture.
    std::vector<bool> keys;
    std::istringstream flags(RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + path));
    for (std::string line; std::getline(flags, line);)
        if (!line.empty()) keys.push_back(line.find('K') != std::string::npos);

    const auto bytes = ReadAll(path);
    const auto frames = clip.type == kFrameH264    ? SplitH264(bytes)
                        : clip.type == kFrameMpeg4 ? SplitMpeg4(bytes)
                                                   : SplitJpeg(bytes);
    // Must stop the test on a mismatch, as keys is indexed with the frame number below.
    ASSERT_EQ(keys.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto frame = WithHeader(clip.type, frames[i]);
        EXPECT_EQ(keys[i], IsKeyFrame(frame.data(), frame.size())) << clip.name << " frame " << i;
    }

    // Picture size through the frame-size helper on the first frame.
    const auto first = WithHeader(clip.type, frames[0]);
    int w = 0, h = 0;
    ASSERT_EQ(1, ProbeFrameSize(first.data(), first.size(), clip.type, &w, &h));
    EXPECT_EQ(width, w) << clip.name;
    EXPECT_EQ(height, h) << clip.name;
    // A size without a code leaves this at 0, because ResolutionCodeFromSize does not write its
    // output then.
    uint8_t expectedCode = 0;
    ResolutionCodeFromSize(width, height, expectedCode);

    if (clip.type == kFrameH264) {
        H264SpsResult sps;
        const int fps = ParseH264SPS(frames[0].size(), frames[0].data(), sps);
        EXPECT_EQ(width, sps.width);
        EXPECT_EQ(height, sps.height);
        EXPECT_EQ(expectedCode, sps.resolutionCode);
        // Whole division as the parser reports it: 30000 / 1001 is 29, not 30.
        EXPECT_EQ(num / den, fps) << clip.name;
        EXPECT_EQ(num / den, sps.frameRate);
    } else if (clip.type == kFrameMpeg4) {
        // ffmpeg writes no fixed VOP rate: the layer's clock resolution is
        // reported by one probe, nothing by the other.
        VideoProbeResult vol, volSize;
        ASSERT_TRUE(ParseMpeg4Vol(frames[0].data(), frames[0].size(), vol));
        ASSERT_TRUE(ParseMpeg4VolSize(frames[0].data(), frames[0].size(), volSize));
        EXPECT_EQ(width, vol.width);
        EXPECT_EQ(height, vol.height);
        // The numerator alone is expected, 30000 for this clip, since the clock resolution is not
        // divided by an increment.
        EXPECT_EQ(num, vol.frameRate);
        EXPECT_EQ(0, volSize.frameRate);
        // 0 is an intra VOP and 1 a predicted one; with -g 4 the second frame is not yet due to be
        // a key frame.
        EXPECT_EQ(0, GetMpeg4VopType(frames[0].data(), frames[0].size()));
        EXPECT_EQ(1, GetMpeg4VopType(frames[1].data(), frames[1].size()));
    } else {
        // Each JPEG carries its own frame header, so the size is checked on all of them and not
        // just the first.
        for (const auto& f : frames) {
            VideoProbeResult sof;
            ASSERT_NE(nullptr, ParseJpegSof(f.data(), f.size(), &sof));
            EXPECT_EQ(width, sof.width);
            EXPECT_EQ(height, sof.height);
        }
    }
}

// gtest accepts only letters, digits and underscores in these names, which limits what a new row
// may use as its name.
INSTANTIATE_TEST_SUITE_P(Clips, ProbesFfmpeg, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

}  // namespace
