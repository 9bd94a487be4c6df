// The AVI export writer fed with frames made from ffmpeg clips; what it
// writes is read back by ffprobe, ffmpeg and GStreamer's AVI demuxer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "pipeline/render/TextBurn.h"
#include "platform/avi/AviFile.h"
#include "tests/support/TestFolder.h"
#include "tests/utility/export/support.h"
#include "utility/export/AviWriter.h"
#include "utility/export/CodecPackage.h"
#include "utility/export/ExportWriterKinds.h"
#include "utility/export/QAviExports.h"
#include "utility/export/Watermarking.h"

namespace {

using namespace exporttest;
using korvane::CMyAVIWriter;

constexpr uint8_t kJpeg = media::kFrameJpeg;

std::u16string U16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// The video samples of a written file.
std::vector<Bytes> VideoSamples(const std::string& path) { return rectest::ClipFrames(path); }

// The key flags of the video samples in the file's index.
std::vector<bool> IndexKeys(const std::string& path) {
    std::vector<bool> keys;
    platform::avi::AviReader reader;
    if (!reader.Open(path)) return keys;
    const int video = reader.FindStream(platform::avi::kStreamVideo);
    for (int64_t i = reader.Start(video); i < reader.Start(video) + reader.Length(video); ++i)
        keys.push_back(reader.IsKeySample(video, i));
    return keys;
}

void WriteAll(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// ffmpeg's PSNR of each picture of one numbered series ("%02d" in the
// name) against the same picture of another, over all planes, in dB (a large
// number for equal pictures); one ffmpeg run for the whole series.
std::vector<double> Psnrs(const std::string& a, const std::string& b, const std::string& stats) {
    Shell("ffmpeg -nostdin -hide_banner -v error -i '" + a + "' -i '" + b + "' -lavfi psnr=stats_file='" + stats +
          "' -f null - 2>&1");
    std::vector<double> values;
    for (const std::string& line : Lines(Shell("cat '" + stats + "'"))) {
        const size_t at = line.find("psnr_avg:");
        if (at == std::string::npos) continue;
        const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
        values.push_back(value.rfind("inf", 0) == 0 ? 1e9 : std::stod(value));
    }
    return values;
}

std::string PixelFormatOf(const std::string& path) {
    return Shell("ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt -of csv=p=0 '" + path + "'");
}

class AviWriterTest : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    std::string At(const std::string& name) const { return folder.path + "/" + name; }
};

// Every coding becomes Motion JPEG at the stream's rate, size and picture
// count, with a key flag on every 25th sample at 25 fps.
TEST_F(AviWriterTest, EveryCodingBecomesConstantRateMotionJpeg) {
    const struct {
        const char* coding;
        uint8_t type;
    } kCodings[] = {
        {"mjpeg", media::kFrameJpeg},
        {"mpeg4", media::kFrameMpeg4},
        {"h264", media::kFrameH264},
        {"h264b", media::kFrameH264},
    };
    for (const auto& c : kCodings) {
        SCOPED_TRACE(c.coding);
        const auto clip = Clip(folder.path, c.coding, 320, 240, 50);
        ASSERT_EQ(clip.size(), 50u);
        const std::string path = At(std::string("out-") + c.coding + ".avi");
        CMyAVIWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str()));
        writer.SetOSDString(reinterpret_cast<const uint16_t*>(U16("%hh:%mm:%ss.%ms %TZ #%ff").c_str()));
        for (size_t i = 0; i < clip.size(); ++i)
            ASSERT_EQ(Feed(writer, Video(c.type, clip[i], static_cast<int64_t>(i) * 40, 1 + i)), 1) << i;
        writer.Close();

        const Probe probe = ProbeFile(path);
        EXPECT_EQ(probe.video.at("codec_name"), "mjpeg");
        EXPECT_EQ(probe.video.at("width"), "320");
        EXPECT_EQ(probe.video.at("height"), "240");
        EXPECT_EQ(probe.video.at("r_frame_rate"), "25/1");
        ASSERT_EQ(probe.videoSizes.size(), 50u);
        // Demuxers mark every Motion JPEG packet key: the index's own flags are read.
        const auto keys = IndexKeys(path);
        ASSERT_EQ(keys.size(), probe.videoSizes.size());
        for (size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(keys[i], i == 0 || (i + 1) % 25 == 0) << "sample " << i;
        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_TRUE(GstReads(path));
    }
}

// A frame stamped at `us` microseconds after kT0.
Bytes StampedAt(Bytes frame, int64_t us) {
    media::FrameHeader header;
    std::memcpy(&header, frame.data(), sizeof header);
    header.Time = static_cast<uint32_t>(kT0 + us / 1000000);
    header.TS.seconds = static_cast<int32_t>(kT0 + us / 1000000);
    header.TS.microseconds = static_cast<int32_t>(us % 1000000);
    std::memcpy(frame.data(), &header, sizeof header);
    return frame;
}

// Every picture of an H.264 clip with B-frames reaches the file once and in
// order: those the decoder still holds after the last frame are taken when
// the file is closed, and stamps that are the pictures' times rounded to
// the microsecond or to the millisecond never make the writer store a
// picture twice or skip one. A clip shorter than the decoder's delay
// reaches the file only when it is closed.
TEST_F(AviWriterTest, EveryPictureOfAClipWithBFramesIsStoredOnceInOrder) {
    const struct Row {
        const char* what;
        int fps;
        int count;
        bool milliseconds;  // stamps rounded to the nearest millisecond, else cut to the microsecond
    } rows[] = {
        {"30 fps, microseconds", 30, 90, false},
        {"30 fps, milliseconds", 30, 90, true},
        {"25 fps", 25, 50, false},
        {"12 fps, milliseconds", 12, 36, true},
        {"three pictures", 30, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string clipPath =
            At("bframes-" + std::to_string(row.fps) + "-" + std::to_string(row.count) + ".avi");
        Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=" + std::to_string(row.fps) +
              " -frames:v " + std::to_string(row.count) + " -c:v libx264 -profile:v main -bf 2 -g " +
              std::to_string(row.fps) + " -pix_fmt yuv420p -x264-params repeat-headers=1:b-pyramid=0 "
              "-bsf:v filter_units=remove_types=6 '" + clipPath + "'");
        const auto clip = VideoSamples(clipPath);
        ASSERT_EQ(clip.size(), static_cast<size_t>(row.count));
        const std::string path = At("bframes.avi");
        {
            CMyAVIWriter writer;
            ASSERT_TRUE(writer.Open(path.c_str()));
            for (int i = 0; i < row.count; ++i) {
                int64_t us = int64_t{i} * 1000000 / row.fps;
                if (row.milliseconds) us = (int64_t{i} * 1000000 + row.fps * 500) / (row.fps * 1000) * 1000;
                const Bytes frame = Video(media::kFrameH264, clip[i], 0, 1 + i, kUnknownResolution,
                                          static_cast<uint8_t>(row.fps));
                ASSERT_EQ(Feed(writer, StampedAt(frame, us)), 1) << i;
            }
            writer.Close();
        }
        EXPECT_EQ(ProbeFile(path).videoSizes.size(), static_cast<size_t>(row.count));
        EXPECT_EQ(NearestPictures(LumaSignatures(path), LumaSignatures(clipPath)), InOrder(row.count));
        EXPECT_EQ(DecodeErrors(path), "");
        std::filesystem::remove(path);
    }
}

// An H.264 clip with B-frames, then Motion JPEG at the next frame times, fed
// through QAVIWriteData: the pictures the H.264 decoder still holds when the
// coding changes take the slots of their own frames, and the first Motion
// JPEG picture its own; every picture of both reaches the file once, in order.
TEST_F(AviWriterTest, ACodingChangeAfterBFramesKeepsEveryPictureOnceInOrder) {
    const std::string h264Path = At("change-h264b.avi");
    const std::string mjpegPath = At("change-mjpeg.avi");
    // Two moving sources, so that no picture of one passes for one of the other.
    Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 48 -c:v libx264 -profile:v main "
          "-bf 3 -g 25 -pix_fmt yuv420p -x264-params repeat-headers=1:b-pyramid=2 "
          "-bsf:v filter_units=remove_types=6 '" + h264Path + "'");
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 25 -c:v mjpeg -q:v 3 '" +
          mjpegPath + "'");
    const auto h264 = VideoSamples(h264Path);
    const auto mjpeg = VideoSamples(mjpegPath);
    ASSERT_EQ(h264.size(), 48u);
    ASSERT_EQ(mjpeg.size(), 25u);
    const std::string path = At("change.avi");
    QAVIHandle writer = QAVICreate(korvane::kAviExportWriter, path.c_str());
    ASSERT_NE(writer, nullptr);
    uint32_t sequence = 1;
    int64_t ms = 0;
    auto feed = [&](uint8_t type, const Bytes& payload) {
        Bytes frame = Video(type, payload, ms, sequence++);
        ms += 40;
        return QAVIWriteData(writer, type, frame.data(), static_cast<int>(frame.size()));
    };
    for (size_t i = 0; i < h264.size(); ++i) ASSERT_EQ(feed(media::kFrameH264, h264[i]), 1) << i;
    for (size_t i = 0; i < mjpeg.size(); ++i) ASSERT_EQ(feed(kJpeg, mjpeg[i]), 1) << i;
    EXPECT_EQ(QAVIRelease(writer), 1);

    EXPECT_EQ(ProbeFile(path).videoSizes.size(), h264.size() + mjpeg.size());
    auto source = LumaSignatures(h264Path);
    const auto second = LumaSignatures(mjpegPath);
    source.insert(source.end(), second.begin(), second.end());
    ASSERT_EQ(source.size(), h264.size() + mjpeg.size());
    EXPECT_EQ(NearestPictures(LumaSignatures(path), source), InOrder(source.size()));
    EXPECT_EQ(DecodeErrors(path), "");
}

// A frame missing from a 25 fps stream: the picture before it is stored once
// more, so that the file keeps 25 samples a second.
TEST_F(AviWriterTest, MissingFrameRepeatsThePictureBefore) {
    const auto clip = Clip(folder.path, "mjpeg", 320, 240, 50);
    const std::string path = At("missing.avi");
    CMyAVIWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    uint32_t sequence = 1;
    for (size_t i = 0; i < clip.size(); ++i) {
        if (i == 10) continue;  // lost before it was numbered
        ASSERT_EQ(Feed(writer, Video(kJpeg, clip[i], static_cast<int64_t>(i) * 40, sequence++)), 1);
    }
    EXPECT_EQ(writer.GetFileStartTime(), int64_t{kT0} * 1000000);
    EXPECT_EQ(writer.GetFileEndTime(), int64_t{kT0} * 1000000 + 49 * 40000);
    writer.Close();
    const auto samples = VideoSamples(path);
    ASSERT_EQ(samples.size(), 50u);
    EXPECT_EQ(samples[10], samples[9]);
    EXPECT_NE(samples[11], samples[10]);
    EXPECT_EQ(DecodeErrors(path), "");
}

void Remember(void* user, int64_t seconds, int milliseconds) {
    static_cast<std::vector<int64_t>*>(user)->push_back(seconds * 1000 + milliseconds);
}

// The rules for a gap, by its length and the gap filter, at 10 fps: frames
// every 100 ms from 0, then two frames after the gap.
TEST_F(AviWriterTest, GapsAreFilledByTheirRules) {
    const auto clip = Clip(folder.path, "mjpeg", 160, 120, 12);
    const struct {
        const char* what;
        int gapFilter;
        int before;        // frames before the gap (0, 100, ... ms)
        int64_t resumeMs;  // time of the frame after the gap
        size_t samples;
        size_t blanks;  // frame-time calls
    } kCases[] = {
        {"2.5 s repeats the last picture", 0, 10, 3400, 10 + 24 + 2, 0},
        {"10 s, no filter: blank pictures", 0, 10, 10900, 10 + 99 + 2, 99},
        {"10 s, filter: the clock jumps", 1, 10, 10900, 10 + 0 + 2, 0},
        {"10 s, filter: the second under way is completed first", 1, 5, 10450, 5 + 5 + 2, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = At("gap.avi");
        CMyAVIWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str()));
        writer.FilterNoVideo(c.gapFilter);
        std::vector<int64_t> calls;
        writer.SetFrameTimeCallBack(&calls, Remember);
        uint32_t sequence = 1;
        for (int i = 0; i < c.before; ++i)
            ASSERT_EQ(Feed(writer, Video(kJpeg, clip[i], i * 100, sequence++, kUnknownResolution, 10)), 1);
        ASSERT_EQ(Feed(writer, Video(kJpeg, clip[10], c.resumeMs, sequence++, kUnknownResolution, 10)), 1);
        ASSERT_EQ(Feed(writer, Video(kJpeg, clip[11], c.resumeMs + 100, sequence++, kUnknownResolution, 10)), 1);
        writer.Close();
        EXPECT_EQ(VideoSamples(path).size(), c.samples);
        EXPECT_EQ(calls.size(), c.blanks);
        if (!calls.empty()) {
            EXPECT_EQ(calls.front(), int64_t{kT0} * 1000 + 900);
            EXPECT_EQ(calls.back(), int64_t{kT0} * 1000 + c.resumeMs - 200);
        }
        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_TRUE(GstReads(path));
        std::filesystem::remove(path);
    }
}

// Frame rate 0 in the first header gives a 30 fps stream.
TEST_F(AviWriterTest, RateZeroMeansThirty) {
    const auto clip = Clip(folder.path, "mjpeg", 160, 120, 3);
    const std::string path = At("rate0.avi");
    CMyAVIWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Feed(writer, Video(kJpeg, clip[i], i * 33, 1 + i, kUnknownResolution, 0)), 1);
    writer.Close();
    EXPECT_EQ(ProbeFile(path).video.at("r_frame_rate"), "30/1");
}

// The file stops at its size limit with code 100, complete and readable,
// so that the export goes on in the next file.
TEST_F(AviWriterTest, FullFileReportsSizeOverLimit) {
    const auto clip = Clip(folder.path, "mjpeg", 320, 240, 25);
    const std::string path = At("full.avi");
    constexpr uint64_t kLimit = 1024 * 1024;
    CMyAVIWriter writer(kLimit);
    ASSERT_TRUE(writer.Open(path.c_str()));
    int result = 1;
    int fed = 0;
    for (uint32_t i = 0; result == 1 && i < 2000; ++i, ++fed)
        result = Feed(writer, Video(kJpeg, clip[i % clip.size()], int64_t{i} * 40, 1 + i));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(writer.GetLastErrorCode(), korvane::AVI_ERROR_CODE_FILESIZE_OVER_LIMIT);
    EXPECT_GT(fed, 5);
    writer.Close();
    EXPECT_LE(std::filesystem::file_size(path), kLimit);
    EXPECT_EQ(DecodeErrors(path), "");
    EXPECT_EQ(VideoSamples(path).size(), static_cast<size_t>(fed - 1));
}

// A frame that fails to decode costs its picture only: the writer stays
// usable, and the slot is filled by the picture before it.
TEST_F(AviWriterTest, UndecodableFrameIsSkippedAndTheWriterGoesOn) {
    const auto clip = Clip(folder.path, "mjpeg", 160, 120, 25);
    const std::string path = At("broken.avi");
    CMyAVIWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    const Bytes junk(3000, 0x5A);
    for (uint32_t i = 0; i < 25; ++i) {
        const bool broken = i == 12;
        const int result = Feed(writer, Video(kJpeg, broken ? junk : clip[i], int64_t{i} * 40, 1 + i));
        EXPECT_EQ(result, broken ? 0 : 1) << i;
        EXPECT_EQ(writer.GetLastErrorCode(), broken ? korvane::kAviErrorDecode : korvane::kAviErrorNone) << i;
    }
    writer.Close();
    const auto samples = VideoSamples(path);
    ASSERT_EQ(samples.size(), 25u);
    EXPECT_EQ(samples[12], samples[11]);
    EXPECT_EQ(DecodeErrors(path), "");
}

// An H.264 frame lost in the middle: the frames that refer to it are
// dropped until the next key frame, and the file decodes cleanly.
TEST_F(AviWriterTest, SequenceGapWaitsForTheNextKeyFrame) {
    const auto clip = Clip(folder.path, "h264", 160, 120, 30);  // key frames at 0, 10, 20
    const std::string path = At("seq.avi");
    CMyAVIWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    for (uint32_t i = 0; i < 30; ++i) {
        if (i == 5) continue;
        ASSERT_EQ(Feed(writer, Video(media::kFrameH264, clip[i], int64_t{i} * 40, 1 + i)), 1);
    }
    writer.Close();
    EXPECT_EQ(VideoSamples(path).size(), 30u);  // 6..9 are filled with the picture of 4
    EXPECT_EQ(DecodeErrors(path), "");
}

// Frames shorter than their header are refused before any field is read
// (the buffers here are exactly as long as said); a header alone is taken.
TEST_F(AviWriterTest, ShortFramesAreRefused) {
    const auto clip = Clip(folder.path, "mjpeg", 160, 120, 1);
    const std::string path = At("short.avi");
    CMyAVIWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    ASSERT_EQ(Feed(writer, Video(kJpeg, clip[0], 0, 1)), 1);
    const struct {
        int type;
        size_t length;
        int result;
    } kCases[] = {
        {media::kFrameJpeg, 0, 0},    {media::kFrameJpeg, 43, 0},   {media::kFrameH264, 12, 0},
        {media::kFrameJpeg, 44, 1},   {media::kFrameG711A, 27, 0},  {media::kFramePcm, 1, 0},
        {media::kFrameG726_32, 20, 0}, {media::kFrameG711U, 28, 1}, {42, 100, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.length);
        Bytes frame = Video(static_cast<uint8_t>(c.type), {}, 40, 2);
        frame.resize(std::max<size_t>(frame.size(), c.length));
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.length ? c.length : 1]);
        std::memcpy(exact.get(), frame.data(), c.length);
        EXPECT_EQ(writer.WriteData(c.type, exact.get(), static_cast<int>(c.length)), c.result);
    }
    EXPECT_EQ(writer.WriteData(media::kFrameJpeg, nullptr, 100), 0);
    writer.Close();
}

// A start time: nothing before it is stored, the file starts at it.
TEST_F(AviWriterTest, StartTimeHoldsBackEarlierPictures) {
    const auto clip = Clip(folder.path, "mjpeg", 160, 120, 50);
    const std::string path = At("start.avi");
    CMyAVIWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    const int64_t start = int64_t{kT0} * 1000000 + 1000000;
    writer.SetStartTime(start);
    for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(Feed(writer, Video(kJpeg, clip[i], int64_t{i} * 40, 1 + i)), 1);
    // The first slot after the start is the start's or the one after it.
    EXPECT_GE(writer.GetFileStartTime(), start);
    EXPECT_LE(writer.GetFileStartTime(), start + 40000);
    writer.Close();
    EXPECT_EQ(VideoSamples(path).size(), 25u);
}

// With the mark on, every stored JPEG carries a segment judged intact.
TEST_F(AviWriterTest, MarkedSamplesAreJudgedIntact) {
    const auto clip = Clip(folder.path, "h264", 320, 240, 20);
    const std::string path = At("marked.avi");
    CMyAVIWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    writer.EnableWatermarking(1);
    writer.SetOSDString(reinterpret_cast<const uint16_t*>(U16("%YY-%MM-%DD %hh:%mm:%ss #%ff").c_str()));
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_EQ(Feed(writer, Video(media::kFrameH264, clip[i], int64_t{i} * 40, 1 + i)), 1);
    writer.Close();
    const auto samples = VideoSamples(path);
    ASSERT_EQ(samples.size(), 20u);
    korvane::CJpegMark mark;
    for (const Bytes& sample : samples) EXPECT_TRUE(mark.Judge(sample));
    EXPECT_EQ(DecodeErrors(path), "");
}

// Stamped on their YUV planes, the stored pictures look as they did when
// they were stamped on BGR pixels: each against the JPEG that decoding to
// BGRA, stamping those pixels and encoding them makes of the same frame,
// by ffmpeg's PSNR. The file's pictures stay full-range 4:2:0.
TEST_F(AviWriterTest, PicturesLookAsWhenStampedOnBgrPixels) {
    const struct {
        const char* what;
        std::string options;
        uint8_t type;
        int usage;
        const char* sourceFormat;
    } kCases[] = {
        {"Motion JPEG 4:2:0", "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p", kJpeg, 3, "yuvj420p"},
        {"Motion JPEG 4:2:2", "-c:v mjpeg -q:v 3 -pix_fmt yuvj422p", kJpeg, 3, "yuvj422p"},
        {"Motion JPEG 4:4:4", "-c:v mjpeg -q:v 3 -pix_fmt yuvj444p", kJpeg, 3, "yuvj444p"},
        // Studio range, and pictures later ones are decoded from.
        {"H.264",
         "-c:v libx264 -pix_fmt yuv420p -profile:v baseline -g 10 -x264-params repeat-headers=1 "
         "-bsf:v filter_units=remove_types=6",
         media::kFrameH264, 2, "yuv420p"},
    };
    const std::string pattern = "%YY-%MM-%DD %hh:%mm:%ss.%ms %TZ  Camera 1  #%ff";
    constexpr int kWidth = 640, kHeight = 360, kCount = 10;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string clipPath = At("source.avi");
        Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 10 " + c.options + " '" +
              clipPath + "'");
        ASSERT_EQ(PixelFormatOf(clipPath), std::string(c.sourceFormat) + "\n");
        const auto clip = rectest::ClipFrames(clipPath);
        ASSERT_EQ(clip.size(), static_cast<size_t>(kCount));

        const std::string path = At("stamped.avi");
        std::vector<Bytes> frames;
        {
            CMyAVIWriter writer;
            ASSERT_TRUE(writer.Open(path.c_str()));
            writer.SetOSDString(reinterpret_cast<const uint16_t*>(U16(pattern).c_str()));
            for (int i = 0; i < kCount; ++i) {
                frames.push_back(Video(c.type, clip[i], int64_t{i} * 40, 1 + i));
                ASSERT_EQ(Feed(writer, frames.back()), 1) << i;
            }
            writer.Close();
        }
        EXPECT_EQ(PixelFormatOf(path), "yuvj420p\n");
        const auto samples = VideoSamples(path);
        ASSERT_EQ(samples.size(), static_cast<size_t>(kCount));

        korvane::CodecPackage decoder, encoder;
        decoder.UseBgra();
        ASSERT_TRUE(decoder.OpenDecoder(c.usage));
        encoder.UseBgra();
        encoder.UseBestQuality();
        ASSERT_TRUE(encoder.OpenDecoder(6));
        pipeline::render::TextBurner burner;
        std::string text;
        for (int i = 0; i < kCount; ++i) {
            SCOPED_TRACE(i);
            korvane::DecodedPicture picture;
            ASSERT_TRUE(decoder.DecodePicture(clip[i], picture));
            ASSERT_FALSE(picture.isYuv);
            ASSERT_EQ(picture.width, kWidth);
            media::FrameHeader header;
            std::memcpy(&header, frames[i].data(), sizeof header);
            korvane::FormatOsdText(pattern, header, text);
            ASSERT_TRUE(burner.Burn(picture.pixels, kWidth, kHeight, text));
            std::span<const uint8_t> jpeg;
            ASSERT_TRUE(encoder.EncodeJpeg(kWidth, kHeight, picture.pixels, picture.size, jpeg));
            char name[32];
            std::snprintf(name, sizeof name, "%02d.jpg", i);
            WriteAll(At(std::string("bgr") + name), jpeg);
            WriteAll(At(std::string("yuv") + name), samples[i]);
        }
        const std::vector<double> psnrs = Psnrs(At("bgr%02d.jpg"), At("yuv%02d.jpg"), At("psnr.log"));
        ASSERT_EQ(psnrs.size(), static_cast<size_t>(kCount));
        for (int i = 0; i < kCount; ++i) EXPECT_GE(psnrs[i], 40.0) << "picture " << i;
    }
}

// A fisheye picture dewarped: the stream takes the dewarped size.
TEST_F(AviWriterTest, DewarpedPicturesFitFullHd) {
    const auto clip = Clip(folder.path, "mjpeg", 2560, 1920, 3);
    const std::string path = At("fisheye.avi");
    CMyAVIWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    writer.Enable(1);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(Feed(writer, Video(kJpeg, clip[i], int64_t{i} * 40, 1 + i)), 1) << writer.GetLastErrorCode();
    }
    writer.Close();
    const Probe probe = ProbeFile(path);
    EXPECT_EQ(probe.video.at("width"), "1440");
    EXPECT_EQ(probe.video.at("height"), "1080");
    EXPECT_EQ(DecodeErrors(path), "");
}

}  // namespace
