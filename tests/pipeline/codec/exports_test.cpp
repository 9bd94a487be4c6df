// The CDEC* rules beyond the pictures themselves: usages and what changing
// them closes, null contexts, requested sizes against ffmpeg's scaler,
// damaged input, and the frame rate of the stream.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pipeline/codec/CodecContext.h"
#include "pipeline/codec/CodecExports.h"
#include "tests/engine/xapi_test_support.h"
#include "tests/pipeline/codec/clips.h"

namespace {

using codectest::Ffmpeg;
using codectest::Packets;
using codectest::Psnr;
using codectest::ReadAll;
using pipeline::DecodeInfo;

// Drives the library's C entry points through pointers looked up by symbol name. Before each test
// a fixture encodes a short H.264 clip and splits it into packets; a test then creates a context,
// sets a usage, feeds packets by index and releases the context. The order of packets matters,
// because a P-frame needs the pictures before it, so decoding starts at packet 0 or restarts at
// packet 5, the two key frames. The last test works on the C++ holder class directly instead of
// the exports.
template <typename F>
F Get(const xapitest::Library& lib, const char* name) {
    return lib.Get<F>(name);
}

class CdecExports : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can index the ten
    // packets without checking again.
    void SetUp() override {
        ASSERT_TRUE(lib.Loaded()) << xapitest::Library::Error();
        // A small H.264 clip at 25 pictures a second, key frame every 5.
        clip = folder / "clip.h264";
        // Without B-frames the packets are in display order and each can give its picture at once;
        // packets 0 and 5 are the key frames that the tests rely on.
        ASSERT_TRUE(Ffmpeg("-f lavfi -i gradients=s=356x240:r=25:speed=0.05 -frames:v 10 -c:v libx264 -preset "
                           "ultrafast -bf 0 -g 5 -pix_fmt yuv420p -f h264 " + clip));
        packets = Packets(clip);
        ASSERT_EQ(packets.size(), 10u);
    }

    // The caller sets info.format beforehand; the byte count goes to the shared length field,
    // which the next call overwrites.
    void* Decode(CDECHandle ctx, size_t index, DecodeInfo& info) {
        return decodeExtra(ctx, packets[index].data(), int(packets[index].size()), &length, &info);
    }

    // Must stay declared above the function pointers: members are initialised in declaration
    // order, and each pointer's initialiser reads lib.
    xapitest::Library lib;
    codectest::ScratchFolder folder;
    std::string clip;
    std::vector<std::vector<uint8_t>> packets;
    int length = 0;
    decltype(&CDECCreate) create = Get<decltype(&CDECCreate)>(lib, "CDECCreate");
    decltype(&CDECSetCodecUseage) setUsage = Get<decltype(&CDECSetCodecUseage)>(lib, "CDECSetCodecUseage");
    decltype(&CDECRelease) release = Get<decltype(&CDECRelease)>(lib, "CDECRelease");
    decltype(&CDECDecodeExtra) decodeExtra = Get<decltype(&CDECDecodeExtra)>(lib, "CDECDecodeExtra");
    decltype(&CDECDecodeEX) decodeEx = Get<decltype(&CDECDecodeEX)>(lib, "CDECDecodeEX");
    decltype(&CDECDecode) decode = Get<decltype(&CDECDecode)>(lib, "CDECDecode");
    decltype(&CDECStart) start = Get<decltype(&CDECStart)>(lib, "CDECStart");
    decltype(&CDECSetFormat) setFormat = Get<decltype(&CDECSetFormat)>(lib, "CDECSetFormat");
    decltype(&CDECSetResolution) setResolution = Get<decltype(&CDECSetResolution)>(lib, "CDECSetResolution");
    decltype(&CDECGetResolution) getResolution = Get<decltype(&CDECGetResolution)>(lib, "CDECGetResolution");
    decltype(&CDECGetFrameRate) getFrameRate = Get<decltype(&CDECGetFrameRate)>(lib, "CDECGetFrameRate");
    decltype(&CDECSetDeblock) setDeblock = Get<decltype(&CDECSetDeblock)>(lib, "CDECSetDeblock");
    decltype(&CDECSetQuality) setQuality = Get<decltype(&CDECSetQuality)>(lib, "CDECSetQuality");
    decltype(&CDECEncode) encode = Get<decltype(&CDECEncode)>(lib, "CDECEncode");
    decltype(&CDECEncodeExtra) encodeExtra = Get<decltype(&CDECEncodeExtra)>(lib, "CDECEncodeExtra");
};

TEST_F(CdecExports, NullContextGivesZeroEverywhere) {
    // Nonzero start values, though only the return values are checked here.
    int a = 7, b = 7;
    DecodeInfo info{};
    void* out = nullptr;
    EXPECT_EQ(setUsage(nullptr, 2), 0);
    EXPECT_EQ(decodeExtra(nullptr, packets[0].data(), int(packets[0].size()), &a, &info), nullptr);
    EXPECT_EQ(decodeEx(nullptr, packets[0].data(), int(packets[0].size()), &a, &b, 0, 0), nullptr);
    EXPECT_EQ(decode(nullptr, packets[0].data(), int(packets[0].size()), &a, &b), nullptr);
    EXPECT_EQ(start(nullptr, packets[0].data(), int(packets[0].size()), &a), nullptr);
    EXPECT_EQ(encodeExtra(nullptr, "x", 0, &a, &info), nullptr);
    // Sixteen characters stand for a 2 x 2 picture of four bytes a pixel.
    EXPECT_FALSE(encode(nullptr, 2, 2, "xxxxxxxxxxxxxxxx", 0, 80, 0, &out, &a));
    EXPECT_EQ(setFormat(nullptr, 2), 0);
    EXPECT_EQ(setDeblock(nullptr, 1), 0);
    EXPECT_EQ(setQuality(nullptr, 50), 0);
    EXPECT_EQ(setResolution(nullptr, 1, 1), 0);
    EXPECT_EQ(getResolution(nullptr, &a, &b), 0);
    EXPECT_EQ(getFrameRate(nullptr, &a, &b), 0);
    // Returns nothing to compare; coming back from the call is the whole check.
    release(nullptr);
}

TEST_F(CdecExports, UsageRulesKeepOrCloseTheCodec) {
    CDECHandle ctx = create();
    ASSERT_NE(ctx, nullptr);
    DecodeInfo info{};
    info.format = 2;
    EXPECT_EQ(setResolution(ctx, 10, 10), 0) << "no codec yet";
    int rate = -1, scale = -1;
    EXPECT_EQ(getFrameRate(ctx, &rate, &scale), 0) << "no codec yet";

    ASSERT_EQ(setUsage(ctx, 2), 1);
    ASSERT_NE(Decode(ctx, 0, info), nullptr);
    // The same usage again keeps the decoder: the next P-frame still decodes.
    ASSERT_EQ(setUsage(ctx, 2), 1);
    EXPECT_NE(Decode(ctx, 1, info), nullptr);
    EXPECT_EQ(getFrameRate(ctx, &rate, &scale), 1);
    // The clip is generated with r=25, so the stream's rate reads back as 25 over 1.
    EXPECT_EQ(rate, 25);
    EXPECT_EQ(scale, 1);

    // Usages 4 and 5 are none: refused, and the open decoder is gone.
    for (int usage : {4, 5, 0, 7}) {
        // Only the first pass finds a decoder open; for 5, 0 and 7 it is already gone and must
        // stay so.
        EXPECT_EQ(setUsage(ctx, usage), 0) << usage;
        EXPECT_EQ(Decode(ctx, 2, info), nullptr) << usage;
        // On the first pass info and length still describe packet 1's picture, so the zeros show
        // that a failed decode clears both.
        EXPECT_EQ(info.width, 0);
        EXPECT_EQ(length, 0);
    }
    // An MPEG-4 decoder does not take H.264 pictures.
    ASSERT_EQ(setUsage(ctx, 1), 1);
    // Packet 0 is a key frame, so the failure cannot come from a missing reference picture.
    EXPECT_EQ(Decode(ctx, 0, info), nullptr);
    // The encoder does not decode, the decoders do not encode.
    ASSERT_EQ(setUsage(ctx, 6), 1);
    EXPECT_EQ(Decode(ctx, 0, info), nullptr);
    ASSERT_EQ(setUsage(ctx, 2), 1);
    // A full 356 x 240 picture at four bytes a pixel, 341760 bytes, so the refusal below is not
    // for want of data.
    std::vector<uint8_t> picture(356 * 240 * 4, 128);
    DecodeInfo encodeInfo{0, 2, 356, 240, 0, 0, 80, 0, 0};
    EXPECT_EQ(encodeExtra(ctx, picture.data(), 0, &length, &encodeInfo), nullptr);
    release(ctx);
}

TEST_F(CdecExports, RequestedSizeScalesLikeFfmpegAndZeroMeansTheStreamsOwn) {
    ASSERT_TRUE(Ffmpeg("-i " + clip + " -vf scale=640:480:flags=neighbor -pix_fmt bgra -f rawvideo " +
                       (folder / "scaled.bgra")));
    const auto reference = ReadAll(folder / "scaled.bgra");
    ASSERT_EQ(reference.size(), size_t(640) * 480 * 4 * 10);

    CDECHandle ctx = create();
    ASSERT_EQ(setUsage(ctx, 2), 1);
    ASSERT_EQ(setFormat(ctx, 2), 1);
    struct Row {
        int requestedWidth, requestedHeight, width, height;
    };
    // The row index is also the packet index, so the rows must run in stream order and leave
    // packets 7 and 8 for the calls below. One zero is enough to drop the other dimension too: {0,
    // 480} gives 356 x 240. 640 x 480 comes back after other sizes, so a scaler kept from an
    // earlier row would show.
    const Row rows[] = {{640, 480, 640, 480}, {0, 480, 356, 240}, {640, 0, 356, 240}, {0, 0, 356, 240},
                        {640, 480, 640, 480}, {178, 120, 178, 120}, {640, 480, 640, 480}};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        int width = -1, height = -1;
        const auto* picture = static_cast<const uint8_t*>(decodeEx(
            ctx, packets[i].data(), int(packets[i].size()), &width, &height, row.requestedWidth, row.requestedHeight));
        ASSERT_NE(picture, nullptr) << i;
        EXPECT_EQ(width, row.width) << i;
        EXPECT_EQ(height, row.height) << i;
        int w = 0, h = 0;
        // The context reports the size of the picture it gave last, not that of the stream.
        EXPECT_EQ(getResolution(ctx, &w, &h), 1);
        EXPECT_EQ(w, row.width);
        EXPECT_EQ(h, row.height);
        if (row.width == 640) {
            // Packet i matches reference frame i because nothing is reordered; at 1228800 bytes a
            // frame, row 4 starts at byte 4915200.
            const uint8_t* ref = reference.data() + size_t(640) * 480 * 4 * i;
            EXPECT_GE(Psnr(picture, ref, 640, 480, 4), 34.0) << i;
            // The last 8 columns are 1/80 of the picture, too few for damage there to move the
            // whole figure much.
            EXPECT_GE(Psnr(picture, ref, 640, 480, 4, 632), 34.0) << "line ends " << i;
        }
    }
    // CDECDecode reads the requested size from its in-out arguments.
    int width = 640, height = 480;
    ASSERT_NE(decode(ctx, packets[7].data(), int(packets[7].size()), &width, &height), nullptr);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    // CDECSetResolution plus CDECStart decode with the context's own record.
    EXPECT_EQ(setResolution(ctx, 320, 200), 1);
    ASSERT_NE(start(ctx, packets[8].data(), int(packets[8].size()), &length), nullptr);
    // Four bytes a pixel come from the setFormat call near the top, as start is given no format:
    // 256000 bytes.
    EXPECT_EQ(length, 320 * 200 * 4);
    int w = 0, h = 0;
    getResolution(ctx, &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);
    // Both pointers are required, even with a valid context.
    EXPECT_EQ(getResolution(ctx, &w, nullptr), 0);
    release(ctx);
}

TEST_F(CdecExports, DamagedInputFailsAndTheStreamRecoversAtItsNextKeyFrame) {
    for (int usage : {1, 2, 3}) {
        CDECHandle ctx = create();
        ASSERT_EQ(setUsage(ctx, usage), 1);
        DecodeInfo info{};
        info.format = 2;
        // Seeded with the usage, so each run feeds the same bytes.
        std::mt19937 random(usage);
        std::vector<uint8_t> junk(5000);
        for (int round = 0; round < 20; ++round) {
            for (auto& b : junk) b = uint8_t(random());
            // The result is left unchecked: the call only has to return, whatever the decoder
            // makes of the noise.
            decodeExtra(ctx, junk.data(), int(junk.size()), &length, &info);
        }
        // Zero length, null data, negative length and a null record are each refused.
        EXPECT_EQ(decodeExtra(ctx, junk.data(), 0, &length, &info), nullptr);
        EXPECT_EQ(decodeExtra(ctx, nullptr, 100, &length, &info), nullptr);
        EXPECT_EQ(decodeExtra(ctx, junk.data(), -5, &length, &info), nullptr);
        EXPECT_EQ(decodeExtra(ctx, junk.data(), 100, &length, nullptr), nullptr);
        if (usage == 2) {
            // A truncated key frame, then the next whole one decodes.
            decodeExtra(ctx, packets[0].data(), int(packets[0].size() / 3), &length, &info);
            // Packet 5 needs no earlier picture, so the broken start of the stream does not matter
            // to it.
            EXPECT_NE(Decode(ctx, 5, info), nullptr);
            EXPECT_EQ(info.width, 356);
        }
        release(ctx);
    }
}

TEST_F(CdecExports, AStreamThatChangesSizeGivesPicturesOfTheNewSize) {
    // A camera switching resolution: new parameter sets at a key frame.
    const std::string larger = folder / "larger.h264";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i gradients=s=640x360:r=25:speed=0.05 -frames:v 3 -c:v libx264 -preset ultrafast "
                       "-bf 0 -pix_fmt yuv420p -f h264 " + larger));
    ASSERT_TRUE(Ffmpeg("-i " + larger + " -pix_fmt bgra -f rawvideo " + (folder / "larger.bgra")));
    const auto largerPackets = Packets(larger);
    const auto reference = ReadAll(folder / "larger.bgra");
    ASSERT_EQ(largerPackets.size(), 3u);
    CDECHandle ctx = create();
    ASSERT_EQ(setUsage(ctx, 2), 1);
    DecodeInfo info{};
    info.format = 2;
    // Leaves the decoder in mid-stream, with references of the smaller size, when the larger
    // stream begins.
    for (size_t i = 0; i < 3; ++i) ASSERT_NE(Decode(ctx, i, info), nullptr);
    EXPECT_EQ(info.width, 356);
    for (size_t i = 0; i < 3; ++i) {
        const auto* picture = static_cast<const uint8_t*>(
            decodeExtra(ctx, largerPackets[i].data(), int(largerPackets[i].size()), &length, &info));
        // The switch may not cost a picture: the first larger packet already has to give one.
        ASSERT_NE(picture, nullptr) << i;
        EXPECT_EQ(info.width, 640);
        EXPECT_EQ(info.height, 360);
        // 921600 bytes against 341760 before, so the output has to grow with the stream.
        EXPECT_EQ(length, 640 * 360 * 4);
        EXPECT_GE(Psnr(picture, reference.data() + size_t(640) * 360 * 4 * i, 640, 360, 4), 40.0) << i;
    }
    // And back to the smaller size at its key frame.
    ASSERT_NE(Decode(ctx, 5, info), nullptr);
    EXPECT_EQ(info.width, 356);
    EXPECT_EQ(length, 356 * 240 * 4);
    release(ctx);
}

TEST_F(CdecExports, PlayersHolderReleasesOnAFailedOpenAndZeroesAFailedDecode) {
    pipeline::CodecPackage holder;
    // The 99s and the pointer value 1 below are markers that are never used as real values; they
    // tell a cleared result from an untouched one.
    DecodeInfo info{0, 2, 99, 99, 0, 0, 0, 0, 0};
    int outLength = 99;
    uint8_t* picture = reinterpret_cast<uint8_t*>(1);
    // No codec has been opened yet, so even a key frame has to fail.
    EXPECT_FALSE(holder.Decode(int(packets[0].size()), info, outLength, packets[0].data(), picture));
    EXPECT_EQ(picture, nullptr);
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    EXPECT_EQ(outLength, 0);

    EXPECT_FALSE(holder.Open(5));
    EXPECT_EQ(holder.Context(), nullptr);
    ASSERT_TRUE(holder.Open(2));
    for (size_t i = 0; i < packets.size(); ++i) {
        // The same record goes in again, still asking for format 2, hence four bytes a pixel
        // below.
        ASSERT_TRUE(holder.Decode(int(packets[i].size()), info, outLength, packets[i].data(), picture)) << i;
        EXPECT_EQ(outLength, 356 * 240 * 4);
        EXPECT_FALSE(holder.Context()->NeedsMoreInput());
    }
    // Opening another usage replaces the decoder; a failed open drops the context.
    ASSERT_TRUE(holder.Open(3));
    // Usage 3 decodes JPEG pictures, so an H.264 key frame fails, which shows that the earlier
    // decoder is no longer in use.
    EXPECT_FALSE(holder.Decode(int(packets[0].size()), info, outLength, packets[0].data(), picture));
    EXPECT_FALSE(holder.Open(4));
    EXPECT_EQ(holder.Context(), nullptr);
}

}  // namespace
