// The JPEG integrity mark against an independent version of its sums
// (peers/jpeg_mark.py), on pictures ffmpeg encodes and on pictures built to
// reach the mark's corners; marked pictures still decode.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TestFolder.h"
#include "tests/utility/export/support.h"
#include "utility/export/Watermarking.h"

namespace {

using namespace exporttest;
using korvane::CJpegMark;
using korvane::kMarkDivisor;
using korvane::kMarkSegmentBytes;

const std::string kPeer = std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/jpeg_mark.py";

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string PeerSays(const std::string& what, const std::string& path) {
    std::string out = Shell("/usr/bin/python3 '" + kPeer + "' " + what + " '" + path + "' " +
                            std::to_string(kMarkDivisor));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string Hex(const korvane::MarkSums& s) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x %08x %08x", s.huffman, s.quantisation, s.scan);
    return text;
}

Bytes Marked(const Bytes& picture) {
    Bytes out(picture.size() + kMarkSegmentBytes);
    CJpegMark mark;
    EXPECT_TRUE(mark.Embed(picture, out.data(), out.size()));
    return out;
}

class MarkTest : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    std::string At(const std::string& name) const { return folder.path + "/" + name; }

    Bytes FfmpegJpeg(const std::string& name, const std::string& options) {
        const std::string path = At(name);
        Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 " + options + " '" + path + "'");
        return ReadAll(path);
    }
};

// Pictures of several makes: the peer's sums agree with ours, the marked
// copy is judged intact by both, and it still decodes.
TEST_F(MarkTest, MarkedPicturesAreIntactForBothSumsAndStillDecode) {
    const struct {
        const char* name;
        const char* options;
    } kPictures[] = {
        {"q2.jpg", "-q:v 2"},
        {"q31.jpg", "-q:v 31"},
        {"yuv444.jpg", "-pix_fmt yuvj444p -q:v 5"},
        {"huffman.jpg", "-huffman optimal -q:v 3"},
    };
    for (const auto& p : kPictures) {
        SCOPED_TRACE(p.name);
        const Bytes picture = FfmpegJpeg(p.name, p.options);
        ASSERT_GT(picture.size(), 200u);
        CJpegMark mark;
        EXPECT_EQ(Hex(mark.Sums(picture)), PeerSays("sums", At(p.name)));

        const Bytes marked = Marked(picture);
        ASSERT_EQ(marked.size(), picture.size() + 16);
        EXPECT_TRUE(std::equal(picture.begin(), picture.end(), marked.begin()));
        EXPECT_EQ(marked[picture.size()], 0xFF);
        EXPECT_EQ(marked[picture.size() + 1], 0xFE);
        const std::string markedPath = At(std::string("marked-") + p.name);
        WriteFile(markedPath, marked);
        EXPECT_TRUE(mark.Judge(marked));
        EXPECT_EQ(PeerSays("check", markedPath), "intact");
        EXPECT_EQ(DecodeErrors(markedPath), "");
        EXPECT_EQ(Shell("djpeg -bmp '" + markedPath + "' 2>&1 >/dev/null; echo $?"), "0\n");
    }
}

// What a change does to the judgement, for ours and the peer's sums.
TEST_F(MarkTest, ChangedTablesAreFoundAndEntropyBytesAreNot) {
    const Bytes picture = FfmpegJpeg("base.jpg", "-q:v 4");
    const Bytes marked = Marked(picture);
    auto find = [&](uint8_t marker) {
        for (size_t i = 0; i + 1 < picture.size(); ++i)
            if (picture[i] == 0xFF && picture[i + 1] == marker) return i;
        return size_t{0};
    };
    const size_t dqt = find(0xDB), dht = find(0xC4), sos = find(0xDA);
    ASSERT_TRUE(dqt && dht && sos);
    const size_t sosLength = size_t{picture[sos + 2]} << 8 | picture[sos + 3];
    const struct {
        const char* what;
        size_t at;  // byte changed; SIZE_MAX: the segment cut off
        bool intact;
    } kCases[] = {
        {"a quantisation table byte", dqt + 10, false},
        {"a Huffman table byte", dht + 30, false},
        {"a scan header byte", sos + 6, false},
        {"an entropy-coded byte", sos + 2 + sosLength + 40, true},
        {"nothing", SIZE_MAX - 1, true},
        {"the segment cut off", SIZE_MAX, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Bytes changed = marked;
        if (c.at == SIZE_MAX) changed.resize(picture.size());
        else if (c.at < changed.size()) changed[c.at] ^= 0x01;
        const std::string path = At("changed.jpg");
        WriteFile(path, changed);
        CJpegMark mark;
        EXPECT_EQ(mark.Judge(changed), c.intact);
        EXPECT_EQ(PeerSays("check", path), c.intact ? "intact" : "changed");
    }
}

// Built pictures for the sums' own rules: every table segment adds up,
// ranges run two bytes past a segment and stop at the end of the data, and
// the mark's own bytes stay out of a judgement even when a range reaches them.
TEST_F(MarkTest, SumsFollowTheirRulesOnBuiltPictures) {
    const struct {
        const char* what;
        Bytes bytes;
        uint32_t huffman, quantisation, scan;  // unfolded
    } kCases[] = {
        {"two DQT segments add up", {0xFF, 0xDB, 0x00, 0x03, 1, 2, 3, 0xFF, 0xDB, 0x00, 0x02, 10, 20, 0xFF, 0xD9},
         0, 1 + 2 + 3 + 10 + 20, 0},
        // n = 2 sums the two bytes behind the length word, past the segment.
        {"a range runs two bytes past its segment", {0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xD9}, 0xFF + 0xD9, 0, 0},
        {"a range stops at the end", {0xFF, 0xDA, 0x01, 0x00, 7, 8}, 0, 0, 15},
        {"a pair without its length word counts nothing", {1, 0xFF, 0xDB, 0x00}, 0, 0, 0},
        {"a pair inside another segment counts", {0xFF, 0xDB, 0x00, 0x06, 0xFF, 0xC4, 0x00, 0x01, 9},
         9, 0xFF + 0xC4 + 0x00 + 0x01 + 9, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const korvane::MarkSums raw = korvane::RawMarkSums(c.bytes);
        EXPECT_EQ(raw.huffman, c.huffman);
        EXPECT_EQ(raw.quantisation, c.quantisation);
        EXPECT_EQ(raw.scan, c.scan);
        const std::string path = At("built.bin");
        WriteFile(path, c.bytes);
        CJpegMark mark;
        EXPECT_EQ(Hex(mark.Sums(c.bytes)), PeerSays("sums", path));

        // Marked, each is intact: the range cut at the picture's end would
        // otherwise take in the segment's first bytes.
        const Bytes marked = Marked(c.bytes);
        EXPECT_TRUE(mark.Judge(marked));
        WriteFile(path, marked);
        EXPECT_EQ(PeerSays("check", path), "intact");
    }
}

TEST_F(MarkTest, FoldingDividesOnceByTheDivisor) {
    const Bytes bytes = {0xFF, 0xDB, 0x01, 0x00};  // range of 256 bytes, all outside
    Bytes big = bytes;
    big.insert(big.end(), 300, 0xFF);  // 256 x 0xFF = 65280 in the quantisation sum
    CJpegMark small(1000);
    EXPECT_EQ(small.Sums(big).quantisation, 65280u / 1000 + 65280u % 1000);
    CJpegMark standard;
    EXPECT_EQ(standard.Sums(big).quantisation, 65280u / kMarkDivisor + 65280u % kMarkDivisor);
}

// The C functions as hosts call them from libkorvane.so.
struct MarkApi {
    void* (*open)();
    bool (*embed)(void*, const uint8_t*, uint8_t*, int, int);
    bool (*judge)(void*, uint8_t*, const uint8_t*, void*, int, int);
    bool (*release)(int);
    bool (*close)(void*);
};

TEST_F(MarkTest, ExportsCheckHandlesCapacityAndLength) {
    void* library = dlopen((std::string(DORIVAN_BINARY_DIR) + "/lib/libkorvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    MarkApi api{};
    api.open = reinterpret_cast<decltype(api.open)>(dlsym(library, "WatermarkingOpenInterface"));
    api.embed = reinterpret_cast<decltype(api.embed)>(dlsym(library, "WatermarkingEmbedding"));
    api.judge = reinterpret_cast<decltype(api.judge)>(dlsym(library, "WatermarkingJudgement"));
    api.release = reinterpret_cast<decltype(api.release)>(dlsym(library, "WatermarkingRelease"));
    api.close = reinterpret_cast<decltype(api.close)>(dlsym(library, "WatermarkingCloseInterface"));
    ASSERT_TRUE(api.open && api.embed && api.judge && api.release && api.close);

    const Bytes picture = FfmpegJpeg("api.jpg", "-q:v 6");
    const int length = static_cast<int>(picture.size());
    void* handle = api.open();
    ASSERT_NE(handle, nullptr);
    uint8_t result = 7;

    // The caller's capacity is checked: one byte short writes nothing.
    Bytes out(picture.size() + 16, 0xAA);
    EXPECT_FALSE(api.embed(handle, picture.data(), out.data(), length, length + 15));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAA; }));
    EXPECT_TRUE(api.embed(handle, picture.data(), out.data(), length, length + 16));
    EXPECT_TRUE(api.judge(handle, &result, out.data(), nullptr, 0, length + 16));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(api.judge(handle, &result, picture.data(), nullptr, 0, length));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(api.judge(handle, &result, out.data(), nullptr, 0, 15));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(api.judge(handle, &result, out.data(), nullptr, 0, -1));
    EXPECT_FALSE(api.embed(handle, picture.data(), out.data(), -5, length));

    // An empty handle gives false everywhere.
    EXPECT_FALSE(api.embed(nullptr, picture.data(), out.data(), length, length + 16));
    EXPECT_FALSE(api.judge(nullptr, &result, out.data(), nullptr, 0, length + 16));
    EXPECT_FALSE(api.close(nullptr));
    EXPECT_TRUE(api.release(3));
    EXPECT_FALSE(api.release(0));
    EXPECT_TRUE(api.close(handle));
    dlclose(library);
}

}  // namespace
