// The bitstream probes on hand-made headers: rules, edge values and inputs
// cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/bitstream/BitReader.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/bitstream/H264Bitstream.h"
#include "base/MediaRecords.h"
#include "tests/engine/probes_test_support.h"

using namespace engine;
using namespace probes_test;

namespace {
// Builds a record the way the probes expect it: a FrameHeader of 44 bytes that carries the type
// and the payload length, then the payload itself. An empty payload gives the header alone. Sizes
// such as 50 in the tests are 44 plus the bytes of the payload.
std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload) {
    FrameHeader header;
    InitFrameHeader(header, type, static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> frame(sizeof header);
    std::memcpy(frame.data(), &header, sizeof header);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}
}  // namespace

TEST(ProbesBitReader, ReadsStopAtTheEnd) {
    const uint8_t bytes[] = {0xA5, 0x0F};
    BitReader r;
    BitReaderInit(r, bytes, sizeof bytes);
    // ShowBits only looks, so the next read starts again at the top: 4 bits give A and the
    // following 12 give 50F. That uses up all 16 bits exactly, which is not yet an overrun; only
    // asking for more sets the flag.
    EXPECT_EQ(0xA5u, r.ShowBits(8));
    EXPECT_EQ(0xAu, r.ReadBits(4));
    EXPECT_EQ(0x50Fu, r.ReadBits(12));
    EXPECT_FALSE(r.overrun);
    EXPECT_EQ(0u, r.ReadBits(8));
    EXPECT_TRUE(r.overrun);
    EXPECT_EQ(0u, r.ReadBits(32));  // a full-width read with nothing left
    BitReaderInit(r, bytes, sizeof bytes);
    // 32 bits are asked for and 16 exist. They come back right-aligned as 0xA50F, not shifted up
    // as if zeros followed, so the flag is the only sign that the value is short.
    EXPECT_EQ(0xA50Fu, r.ReadBits(32));  // a short read keeps what there was
    EXPECT_TRUE(r.overrun);
    // Exp-Golomb: 1 -> 0, 010 -> 1, 011 -> 2, 00100 -> 3
    const uint8_t codes[] = {0b10100110, 0b01000000};
    // Starting again also clears the overrun flag. The bits split as 1, 010, 011 and 00100, 12 of
    // the 16, with the last code running across the byte border.
    BitReaderInit(r, codes, sizeof codes);
    EXPECT_EQ(0u, ReadExpGolombUE(r));
    EXPECT_EQ(1u, ReadExpGolombUE(r));
    EXPECT_EQ(2u, ReadExpGolombUE(r));
    EXPECT_EQ(3u, ReadExpGolombUE(r));
    EXPECT_FALSE(r.overrun);
    // 64 zero bits hold no closing 1 bit, so counting the leading zeros has to stop at the end of
    // the data and report an overrun.
    const uint8_t zeros[8] = {};
    BitReaderInit(r, zeros, sizeof zeros);
    ReadExpGolombUE(r);
    EXPECT_TRUE(r.overrun);
}

TEST(ProbesMpeg4, VolFrameRateRules) {
    VideoProbeResult a, b;
    // Without a fixed rate the two parsers differ: ParseMpeg4Vol reports the 25 ticks per second
    // as the rate, ParseMpeg4VolSize reports 0.
    auto vol = MakeVol(25, false, 0, 704, 576);
    ASSERT_TRUE(ParseMpeg4Vol(vol.data(), vol.size(), a));
    ASSERT_TRUE(ParseMpeg4VolSize(vol.data(), vol.size(), b));
    EXPECT_EQ(25, a.frameRate);
    EXPECT_EQ(0, b.frameRate);
    EXPECT_EQ(704, a.width);
    EXPECT_EQ(576, b.height);
    // 30000 / 1001 is 29.97. ParseMpeg4Vol cuts it to 29 and ParseMpeg4VolSize rounds it to 30, so
    // the two results are not interchangeable.
    vol = MakeVol(30000, true, 1001, 1280, 720);
    ASSERT_TRUE(ParseMpeg4Vol(vol.data(), vol.size(), a));
    ASSERT_TRUE(ParseMpeg4VolSize(vol.data(), vol.size(), b));
    EXPECT_EQ(29, a.frameRate);
    EXPECT_EQ(30, b.frameRate);
    EXPECT_EQ(1280, b.width);
    EXPECT_EQ(720, b.height);
    vol = MakeVol(30, true, 0, 320, 240);  // malformed: increment 0
    ASSERT_TRUE(ParseMpeg4VolSize(vol.data(), vol.size(), b));
    EXPECT_EQ(0, b.frameRate);
}

TEST(ProbesMpeg4, CutVolIsNotFound) {
    const auto vol = MakeVol(25, false, 0, 704, 576);
    for (size_t n = 0; n < 12; ++n) {
        VideoProbeResult r;
        EXPECT_FALSE(ParseMpeg4Vol(vol.data(), n, r)) << n;
    }
    // A VOP but no VOL, ending in a start code whose type byte is missing, which the search must
    // not read.
    const uint8_t none[] = {0, 0, 1, 0xB6, 0x10, 0, 0, 1};
    VideoProbeResult r;
    EXPECT_FALSE(ParseMpeg4VolSize(none, sizeof none, r));
}

TEST(ProbesMpeg4, VopTypeAndGov) {
    // The VOP type is the top two bits of the byte after B6: 0x40 is 01, a P-VOP, and 0x00 is an
    // I-VOP. The stray 0x12 in front shows that the start code is searched for and need not come
    // first.
    const uint8_t p[] = {0x12, 0, 0, 1, 0xB6, 0x40};
    EXPECT_EQ(1, GetMpeg4VopType(p, sizeof p));
    const uint8_t i[] = {0, 0, 1, 0xB3, 0, 0, 0, 1, 0xB6, 0x00};
    EXPECT_EQ(0, GetMpeg4VopType(i, sizeof i));
    EXPECT_EQ(0, FindMpeg4GovStartCode(i, sizeof i));
    EXPECT_EQ(-1, GetMpeg4VopType(i, 9));  // start code without its next byte
    EXPECT_EQ(-1, FindMpeg4GovStartCode(p, sizeof p));
}

TEST(ProbesMpeg4, FindVolHeader) {
    auto vol = MakeVol(25, false, 0, 352, 288);
    int length = -1;
    EXPECT_EQ(0, FindMpeg4VolHeader(vol.data(), vol.size(), &length));
    EXPECT_EQ(static_cast<int>(vol.size()) - 7, length);  // up to the 00 00 01 B3
    // Two units of 5 bytes each stand in front, so the header is found at offset 10. The length
    // pointer may be null.
    std::vector<uint8_t> withVos = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x09};
    withVos.insert(withVos.end(), vol.begin(), vol.end());
    EXPECT_EQ(10, FindMpeg4VolHeader(withVos.data(), withVos.size(), nullptr));
    // The header is found but no start code follows it, and the length is not written. A caller
    // has to preset it and cannot take a result of 0 or more as proof that it was filled in.
    int untouched = 77;
    const uint8_t bare[] = {0, 0, 1, 0, 0, 0, 1, 0x20, 0x11};
    EXPECT_EQ(0, FindMpeg4VolHeader(bare, sizeof bare, &untouched));
    EXPECT_EQ(77, untouched);
    int w = 0, h = 0;
    // For MPEG-4 this passes the bare stream with no FrameHeader in front, unlike the H.264 test
    // further down, which passes a whole record.
    EXPECT_EQ(1, ProbeFrameSize(vol.data(), vol.size(), kFrameMpeg4, &w, &h));
    EXPECT_EQ(352, w);
    EXPECT_EQ(288, h);
}

TEST(ProbesJpeg, StartOfFrame) {
    // The segments are skipped by their lengths. C4, a Huffman table, lies in the same marker
    // range as the frame headers and must not be taken for one. In the SOF the precision is at
    // index 16, then the height 0x02D0 = 720 and the width 0x0500 = 1280.
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC4, 0, 2,
                                 0xFF, 0xC0, 0, 11, 8, 0x02, 0xD0, 0x05, 0x00, 3};
    VideoProbeResult r;
    ASSERT_NE(nullptr, ParseJpegSof(jpeg.data(), jpeg.size(), &r));
    EXPECT_EQ(1280, r.width);
    EXPECT_EQ(720, r.height);
    jpeg[16] = 12;  // 12-bit baseline
    EXPECT_EQ(nullptr, ParseJpegSof(jpeg.data(), jpeg.size(), &r));
    jpeg[13] = 0xC3;  // lossless accepts it
    ASSERT_NE(nullptr, ParseJpegSof(jpeg.data(), jpeg.size(), &r));
    EXPECT_EQ(1280, r.width);
    // The width ends at index 20, so 21 bytes are the least that can give a size; each shorter cut
    // must return null.
    for (size_t n = 0; n < 21; ++n) EXPECT_EQ(nullptr, ParseJpegSof(jpeg.data(), n, &r)) << n;
}

TEST(ProbesKeyFrame, Rules) {
    // For H.264 the SPS (0x67) marks a key frame; an IDR slice (0x65) without one does not. For
    // MPEG-4 the type bits decide: 0x10 starts with 00, an I-VOP, and 0x50 with 01, a P-VOP.
    EXPECT_TRUE(IsKeyFrame(Frame(kFrameH264, {0, 0, 0, 1, 0x67, 0x42}).data(), 50));
    EXPECT_FALSE(IsKeyFrame(Frame(kFrameH264, {0, 0, 0, 1, 0x65, 0x88}).data(), 50));
    EXPECT_TRUE(IsKeyFrame(Frame(kFrameH264, {0, 0, 1, 0x67, 0x42}).data(), 49));
    EXPECT_FALSE(IsKeyFrame(Frame(kFrameH264, {0, 0, 0, 1}).data(), 48));  // NAL header missing
    EXPECT_TRUE(IsKeyFrame(Frame(kFrameJpeg, {}).data(), 44));
    EXPECT_TRUE(IsKeyFrame(Frame(kFrameMpeg4, {0, 0, 1, 0xB6, 0x10}).data(), 49));
    EXPECT_FALSE(IsKeyFrame(Frame(kFrameMpeg4, {0, 0, 1, 0xB6, 0x50}).data(), 49));
    EXPECT_FALSE(IsKeyFrame(Frame(kFramePcm, {1, 2, 3}).data(), 47));
    EXPECT_FALSE(IsKeyFrame(nullptr, 100));
}

// A record of a stream's headers alone holds no picture; a slice, a VOP
// (coded or not) or a JPEG does, wherever it stands in the record.
TEST(ProbesPicture, RecordsOfHeadersAloneHoldNone) {
    const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e};
    const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
    const std::vector<uint8_t> sei = {0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
    const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    const std::vector<uint8_t> p = {0, 0, 1, 0x41, 0x9a, 0x02};
    const auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const std::vector<uint8_t> vol = MakeVol(25, false, 0, 352, 288);
    // The slice column is the NAL unit type H264FirstSliceType should return: 5 for 0x65, 1 for
    // 0x41 and 0 if no slice is found. A -1 marks rows where that function is not called.
    const struct Row {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> payload;
        bool picture;
        int slice;
    } rows[] = {
        {"SPS and PPS", kFrameH264, join({sps, pps}), false, 0},
        {"SEI", kFrameH264, sei, false, 0},
        {"delimiter", kFrameH264, {0, 0, 0, 1, 0x09, 0xf0}, false, 0},
        {"SPS, PPS, SEI, IDR", kFrameH264, join({sps, pps, sei, idr}), true, 5},
        {"P slice behind a three-byte start code", kFrameH264, p, true, 1},
        {"SEI, then P", kFrameH264, join({sei, p}), true, 1},
        {"start code cut before its unit's header", kFrameH264, {0x12, 0, 0, 1}, false, 0},
        {"VOL", kFrameMpeg4, vol, false, -1},
        {"VOL and I-VOP", kFrameMpeg4, join({vol, {0, 0, 1, 0xB6, 0x10}}), true, -1},
        {"VOP not coded", kFrameMpeg4, {0, 0, 1, 0xB6, 0x50, 0x00}, true, -1},
        {"JPEG", kFrameJpeg, {0xFF, 0xD8, 0xFF, 0xD9}, true, -1},
        {"header alone", kFrameJpeg, {}, false, -1},
        {"sound", kFramePcm, {1, 2, 3}, false, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<uint8_t> frame = Frame(row.type, row.payload);
        EXPECT_EQ(HoldsPicture(frame.data(), frame.size()), row.picture);
        if (row.slice >= 0) EXPECT_EQ(H264FirstSliceType(row.payload.data(), row.payload.size()), row.slice);
        // Cut anywhere, the probe stays inside the bytes it is given.
        for (size_t n = 0; n < frame.size(); ++n) {
            // Copied into a vector of exactly n bytes, so that a memory checker can catch a read
            // past the cut. The result is ignored, since only staying in bounds matters here.
            const std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
            HoldsPicture(cut.data(), cut.size());
        }
    }
    EXPECT_FALSE(HoldsPicture(nullptr, 100));
    EXPECT_EQ(H264FirstSliceType(nullptr, 10), 0);
}

TEST(ProbesH264, SimpleReader1080pCropped) {
    SpsParams p;
    // Cropping counts in units of two lines here: 4 * 2 = 8, and 1088 - 8 = 1080.
    p.cropBottom = 4;
    const auto sps = MakeSps(p);
    H264SpsResult r;
    EXPECT_EQ(30, ParseH264SPS(sps.size(), sps.data(), r));  // no VUI: 30
    EXPECT_EQ(1920, r.width);
    EXPECT_EQ(1080, r.height);
    EXPECT_EQ(69, r.resolutionCode);
    p.vui = true;
    // A frame takes two ticks, so the rate is 60 / (2 * 1) = 30. This equals the value given
    // without a VUI; the escaping test below uses a rate of 1, which cannot be mistaken for it.
    p.numUnitsInTick = 1;
    p.timeScale = 60;
    const auto timed = MakeSps(p);
    H264SpsResult t;
    EXPECT_EQ(30, ParseH264SPS(timed.size(), timed.data(), t));
    p.numUnitsInTick = 0;  // malformed: no division by zero
    const auto zero = MakeSps(p);
    H264SpsResult z;
    EXPECT_EQ(0, ParseH264SPS(zero.size(), zero.data(), z));
}

TEST(ProbesH264, HighProfileWithScalingListsAndFields) {
    SpsParams p;
    p.profile = 100;
    p.highFields = true;
    p.scalingLists = true;
    p.widthMbs = 80;
    // Each map unit covers two macroblock rows when frameMbsOnly is false: 23 * 2 * 16 = 736. With
    // no cropping set, the height stays above 720.
    p.heightMapUnits = 23;  // 720 / 32: field-coded map units
    p.frameMbsOnly = false;
    const auto sps = MakeSps(p);
    H264SpsResult r;
    ParseH264SPS(sps.size(), sps.data(), r);
    EXPECT_EQ(1280, r.width);
    EXPECT_EQ(736, r.height);
    CH264Bitstream bitstream;
    // CH264Bitstream starts behind the 4-byte start code and the NAL header byte, whereas
    // ParseH264SPS takes the data from the start code on.
    ASSERT_TRUE(bitstream.ParseSPS(sps.data() + 5, sps.size() - 5));
    EXPECT_EQ(1280, bitstream.Width());
    EXPECT_EQ(736, bitstream.Height());
}

TEST(ProbesH264, EmulationPreventionIsRemoved) {
    // Width 1 MB, height 1 MB: the ue codes produce 00 00 runs that need escaping.
    SpsParams p;
    p.widthMbs = 1;
    p.heightMapUnits = 1;
    p.vui = true;
    p.numUnitsInTick = 1;
    p.timeScale = 2;
    const auto sps = MakeSps(p);
    bool escaped = false;
    // Makes sure that the sample really contains an escape sequence 00 00 03; without one the
    // checks below would pass and prove nothing.
    for (size_t i = 5; i + 2 < sps.size(); ++i) escaped |= sps[i] == 0 && sps[i + 1] == 0 && sps[i + 2] == 3;
    ASSERT_TRUE(escaped);
    H264SpsResult r;
    // 2 / (2 * 1) = 1. The timing comes after the size, so an escape byte left in would shift the
    // bits and spoil it.
    EXPECT_EQ(1, ParseH264SPS(sps.size(), sps.data(), r));
    EXPECT_EQ(16, r.width);
    EXPECT_EQ(16, r.height);
}

TEST(ProbesH264, CutSpsLeavesResultUntouched) {
    SpsParams p;
    const auto sps = MakeSps(p);
    for (size_t n = 0; n < 10; ++n) {
        // The -1 values cannot come from a parsed SPS, so finding the width unchanged shows that
        // nothing was stored from a cut header.
        H264SpsResult r{-1, -1, -1, -1};
        ParseH264SPS(n, sps.data(), r);
        EXPECT_EQ(-1, r.width) << n;
    }
}

TEST(ProbesH264, FrameWithoutSpsGivesZeroSize) {
    const auto frame = Frame(kFrameH264, {0, 0, 0, 1, 0x65, 0x88, 0x84});
    int w = 5, h = 5;
    // The result 1 does not promise a size: with no SPS the call still returns 1 and overwrites
    // both values with 0. A caller has to check the width and height as well.
    EXPECT_EQ(1, ProbeFrameSize(frame.data(), frame.size(), kFrameH264, &w, &h));
    EXPECT_EQ(0, w);
    EXPECT_EQ(0, h);
    EXPECT_EQ(0, ProbeFrameSize(frame.data(), frame.size(), kFramePcm, &w, &h));
}

TEST(FrameHelpers, LocalTime) {
    // The result is in seconds and the offsets are in minutes: index 20 adds 480, giving 29800.
    // Index 37 adds 330 plus the 60 of daylight time, giving 24400.
    EXPECT_EQ(1000 + 480 * 60, LocalTimeFromUtc(1000, 20, 0));
    EXPECT_EQ(1000 + (330 + 60) * 60, LocalTimeFromUtc(1000, 37, 60));
    EXPECT_EQ(1000 + 60 * 60, LocalTimeFromUtc(1000, 30, 60));  // unknown index: daylight only
    FrameHeader header;
    InitFrameHeader(header, kFrameJpeg, 0);
    FillFrameHeaderTime(header, 9);
    // The clock's value is unknown, so the two time fields are compared with each other. The
    // microseconds must be whole milliseconds.
    EXPECT_EQ(header.Time, static_cast<uint32_t>(header.TS.seconds));
    EXPECT_EQ(0, header.TS.microseconds % 1000);
    EXPECT_EQ(9u, header.sequence);
}
