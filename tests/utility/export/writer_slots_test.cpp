// The AVI export writer keeps every picture in the slot of its own frame
// when frames come that give no picture: MPEG-4 VOPs that are not coded
// (the picture before stands in their slots) and a frame the decoder
// refuses (the frames after it are decoded as they come). Read back with
// ffprobe and ffmpeg: sample counts and each slot's picture.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/bitstream/BitstreamProbes.h"
#include "tests/support/TestFolder.h"
#include "tests/utility/export/support.h"
#include "utility/export/AviWriter.h"

namespace {

using namespace exporttest;
using korvane::CMyAVIWriter;

void WriteFile(const std::string& path, const std::vector<Bytes>& units) {
    std::ofstream out(path, std::ios::binary);
    for (const Bytes& unit : units)
        out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
}

class AviWriterSlotsTest : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    std::string At(const std::string& name) const { return folder.path + "/" + name; }
};

// 110 records over 4.4 s, every eleventh a VOP that is not coded (the last
// record one of them): 110 samples, each not-coded VOP's slot holding the
// picture before it, and every coded picture in its own record's slot.
TEST_F(AviWriterSlotsTest, NotCodedVopsRepeatThePictureBeforeAndMoveNoLaterPicture) {
    const auto clip = Clip(folder.path, "mpeg4", 160, 120, 100);
    ASSERT_EQ(clip.size(), 100u);
    engine::VideoProbeResult vol;
    ASSERT_TRUE(engine::ParseMpeg4Vol(clip[0].data(), clip[0].size(), vol));
    const Bytes skipped = NotCodedVop(vol.timeIncrementBits);
    EXPECT_EQ(engine::GetMpeg4VopCoded(skipped.data(), skipped.size(), vol.timeIncrementBits), 0);
    EXPECT_EQ(engine::GetMpeg4VopCoded(clip[0].data(), clip[0].size(), vol.timeIncrementBits), 1);
    EXPECT_EQ(engine::GetMpeg4VopCoded(clip[1].data(), clip[1].size(), vol.timeIncrementBits), 1);
    EXPECT_EQ(engine::GetMpeg4VopCoded(skipped.data(), skipped.size(), 0), -1);

    const SkippingStream skipping = WithNotCodedVops(clip, 110, 11, vol.timeIncrementBits);
    const std::vector<Bytes>& records = skipping.records;
    const std::vector<int>& expected = skipping.shown;
    // What ffmpeg makes of the stream: 110 VOPs, 100 pictures, no error.
    const std::string stream = At("skipped.m4v");
    WriteFile(stream, records);
    EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -count_packets -count_frames -show_entries "
                    "stream=nb_read_packets,nb_read_frames -of csv=p=0 '" + stream + "'"),
              "100,110\n");
    EXPECT_EQ(DecodeErrors(stream), "");

    const std::string path = At("skipped.avi");
    {
        CMyAVIWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str()));
        for (size_t r = 0; r < records.size(); ++r)
            ASSERT_EQ(Feed(writer, Video(media::kFrameMpeg4, records[r], static_cast<int64_t>(r) * 40, 1 + r)), 1)
                << r;
        ASSERT_TRUE(writer.Close());
    }
    const Probe probe = ProbeFile(path);
    EXPECT_EQ(probe.video.at("r_frame_rate"), "25/1");
    EXPECT_EQ(probe.videoSizes.size(), 110u);
    EXPECT_EQ(DecodeErrors(path), "");
    const auto source = LumaSignatures(At("clip-mpeg4-160.avi"));
    ASSERT_EQ(source.size(), 100u);
    EXPECT_EQ(NearestPictures(LumaSignatures(path), source), expected);
}

// After a frame the decoder refuses (no picture, an error), whether the
// caller tries it again or not: the write is refused (each time), the
// frames after it are decoded and stored each in its own slot, and only the
// refused frame's slot repeats the picture before it.
TEST_F(AviWriterSlotsTest, AFrameTheDecoderRefusesCostsOnlyItsOwnSlot) {
    const auto clip = Clip(folder.path, "h264", 160, 120, 30);
    ASSERT_EQ(clip.size(), 30u);
    // A slice whose bytes are no slice.
    const Bytes bad{0, 0, 0, 1, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    constexpr size_t kBadAt = 5;  // between two predicted frames
    std::vector<int> expected;
    for (size_t r = 0; r <= clip.size(); ++r) expected.push_back(static_cast<int>(r < kBadAt ? r : r - 1));
    const auto source = LumaSignatures(At("clip-h264-160.avi"));
    ASSERT_EQ(source.size(), 30u);
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "tried again" : "not tried again");
        const std::string path = At(again ? "again.avi" : "once.avi");
        {
            CMyAVIWriter writer;
            ASSERT_TRUE(writer.Open(path.c_str()));
            for (size_t r = 0; r <= clip.size(); ++r) {
                const Bytes frame = Video(media::kFrameH264, r == kBadAt ? bad : clip[r < kBadAt ? r : r - 1],
                                          static_cast<int64_t>(r) * 40, 1 + r);
                if (r != kBadAt) {
                    ASSERT_EQ(Feed(writer, frame), 1) << r;
                    continue;
                }
                EXPECT_EQ(Feed(writer, frame), 0);
                EXPECT_EQ(writer.GetLastErrorCode(), korvane::kAviErrorDecode);
                if (again) {
                    EXPECT_EQ(Feed(writer, frame), 0);
                    EXPECT_EQ(writer.GetLastErrorCode(), korvane::kAviErrorDecode);
                }
            }
            ASSERT_TRUE(writer.Close());
        }
        EXPECT_EQ(ProbeFile(path).videoSizes.size(), clip.size() + 1);
        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_EQ(NearestPictures(LumaSignatures(path), source), expected);
    }
}

}  // namespace
