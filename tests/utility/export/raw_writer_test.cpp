// The RAW export writer, alone and through the QAVI* functions: start
// filter, gap fillers, key-frame gate, folders, short frames and write
// errors, with every file read back by the engine's RAW file reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/MediaRecords.h"
#include "base/Utf16.h"
#include "engine/file/RawFileReader.h"
#include "tests/support/TestFolder.h"
#include "utility/export/QAviExports.h"
#include "utility/export/RawWriter.h"

namespace {

using namespace media;
namespace fs = std::filesystem;

// 320x240 baseline SPS, PPS, IDR slice, then a P slice.
const std::vector<uint8_t> kKey = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0xab, 0x40, 0x50, 0x1e, 0xc8,
                                   0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
const std::vector<uint8_t> kPredicted = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x03};
const std::vector<uint8_t> kJpeg = {0xff, 0xd8, 0xff, 0xd9};

// Times go to the writer in microseconds, while kBase counts seconds. The usual t0 is kBase *
// kSecond = 1,700,000,000,000,000, which needs the 64-bit type.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kBase = 1700000000;

// Builds one stored video frame: a header followed by the payload. The time is split for the
// header, so t0 + 40000 becomes seconds 1700000000 and microseconds 40000, with Time repeating the
// whole seconds. The writer compares the length field with the bytes it is handed, so the two must
// agree unless a test wants the frame dropped.
std::vector<uint8_t> Video(int type, const std::vector<uint8_t>& payload, int64_t us, uint32_t sequence = 1) {
    std::vector<uint8_t> frame(kFrameHeaderSize + payload.size());
    FrameHeader h{};
    std::memcpy(h.startCode, kFrameStartCode, 4);
    h.Type = static_cast<uint8_t>(type);
    h.length = static_cast<uint32_t>(32 + payload.size());
    h.Time = static_cast<uint32_t>(us / kSecond);
    h.zone = 20;
    h.sequence = sequence;
    h.Resolution = 64;
    h.FpsNum = 25;
    h.TS.seconds = static_cast<int32_t>(us / kSecond);
    h.TS.microseconds = static_cast<int32_t>(us % kSecond);
    std::memcpy(frame.data(), &h, sizeof h);
    std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
    return frame;
}

std::vector<uint8_t> Audio(int type, size_t bytes, int64_t us) {
    // The whole buffer is filled with 0x55 first and the header is then copied over its front, so
    // only the sound bytes keep that value.
    std::vector<uint8_t> frame(kAudioFrameHeaderSize + bytes, 0x55);
    AudioFrameHeader h{};
    std::memcpy(h.startCode, kFrameStartCode, 4);
    h.Type = static_cast<uint8_t>(type);
    h.length = static_cast<uint32_t>(16 + bytes);
    h.seconds = static_cast<uint32_t>(us / kSecond);
    h.microseconds = static_cast<int32_t>(us % kSecond);
    std::memcpy(frame.data(), &h, sizeof h);
    return frame;
}

// For frames that are not video, us and flags stay 0, because ReadBack takes them from the video
// header only. Tests may compare times and flags of video frames alone.
struct ReadFrame {
    int type;
    int64_t us;
    int length;
    uint8_t flags;
};

// The frames of a RAW file as the engine's RAW playback reads them.
std::vector<ReadFrame> ReadBack(const std::string& path) {
    engine::CRawFileReader reader;
    MediaConfig config{};
    // Copies at most one byte less than the field holds. The config was zeroed above, so a path
    // that is cut short still ends in a zero.
    std::strncpy(config.path, path.c_str(), sizeof config.path - 1);
    reader.SetMediaConfig(config);
    std::vector<ReadFrame> frames;
    // A file that can't be opened gives an empty list rather than a failure here, so callers have
    // to check the number of frames or their contents.
    if (!reader.Open()) return frames;
    std::vector<uint8_t> buffer(1 << 20);
    int type = 0;
    for (int n; (n = reader.NextFrame(&type, buffer.data(), static_cast<int>(buffer.size()))) > 0;) {
        FrameHeader h{};
        int64_t us = 0;
        if (IsVideoFrameType(type)) {
            std::memcpy(&h, buffer.data(), sizeof h);
            us = int64_t{h.TS.seconds} * kSecond + h.TS.microseconds;
        }
        frames.push_back({type, us, n, h.flags});
    }
    return frames;
}

// googletest builds a new fixture for each test, so tests don't share a folder object. Within one
// test Path() keeps giving the same name, so rows that loop over it write out.raw again and their
// counts hold only if Open starts the file afresh.
class RawWriterTest : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    std::string Path(const char* name = "out.raw") const { return folder.path + "/" + name; }

    // The frame is taken by value because WriteData wants a writable pointer. Byte 4, right after
    // the four start code bytes, is the type for video and audio alike, so the type passed always
    // matches the header.
    int Write(korvane::CExportWriter& writer, std::vector<uint8_t> frame) {
        return writer.WriteData(frame[4], frame.data(), static_cast<int>(frame.size()));
    }
};

TEST_F(RawWriterTest, StartsAtAKeyFrameNoEarlierThanOneSecondBeforeTheStart) {
    struct Row {
        int64_t keyAt;
        size_t frames;
    };
    // With the start set to 10 s, a key frame at exactly 9 s is kept and the file holds both
    // frames. One microsecond earlier, at 8,999,999, it is dropped and the file begins with the
    // second key frame.
    const Row rows[] = {{9 * kSecond, 2}, {9 * kSecond - 1, 1}};
    for (const Row& row : rows) {
        korvane::CMyRAWWriter writer;
        ASSERT_TRUE(writer.Open(Path().c_str()));
        writer.SetStartTime(10 * kSecond);
        // A dropped frame also returns 1, so the result can't tell whether the frame was stored.
        // The file start time and the frames read back decide that.
        EXPECT_EQ(Write(writer, Video(kFrameH264, kKey, row.keyAt)), 1);
        EXPECT_EQ(Write(writer, Video(kFrameH264, kKey, 10 * kSecond)), 1);
        EXPECT_EQ(writer.GetFileStartTime(), row.frames == 2 ? row.keyAt : 10 * kSecond);
        writer.Close();
        EXPECT_EQ(ReadBack(Path()).size(), row.frames) << row.keyAt;
    }
}

TEST_F(RawWriterTest, GapsGetFillersOrAMark) {
    struct Row {
        int64_t gap;
        int filter;
        std::vector<int64_t> times;  // of the frames read back
        uint8_t lastFlags;
    };
    const int64_t t0 = kBase * kSecond;
    // Without the filter, a gap of 3 s or more gets one filler for each whole second but the last,
    // the first bearing the time of the frame before the gap: 3 s gives fillers at t0 and t0 + 1
    // s. At 2.9 s there are none. With the filter on there are no fillers, and bit 0 of the next
    // frame's flags marks the gap instead.
    const Row rows[] = {
        {3 * kSecond, 0, {t0, t0, t0 + kSecond, t0 + 3 * kSecond}, 0},
        {29 * kSecond / 10, 0, {t0, t0 + 29 * kSecond / 10}, 0},
        {3 * kSecond, 1, {t0, t0 + 3 * kSecond}, 1},
        // A gap of an hour is still filled; a longer one is a clock jump,
        // stepped over rather than filled second by second.
        {3600 * kSecond, 0, {}, 0},
        {3600 * kSecond + 1, 0, {t0, t0 + 3600 * kSecond + 1}, 0},
        {1000000 * kSecond, 0, {t0, t0 + 1000000 * kSecond}, 0},
        {1000000 * kSecond, 1, {t0, t0 + 1000000 * kSecond}, 1},
    };
    for (const Row& row : rows) {
        korvane::CMyRAWWriter writer;
        ASSERT_TRUE(writer.Open(Path().c_str()));
        writer.SetStartTime(t0);
        writer.FilterNoVideo(row.filter);
        Write(writer, Video(kFrameH264, kKey, t0));
        Write(writer, Video(kFrameH264, kPredicted, t0 + row.gap, 2));
        writer.Close();
        const std::vector<ReadFrame> frames = ReadBack(Path());
        std::vector<int64_t> times;
        for (const auto& f : frames) times.push_back(f.us);
        // An empty list of times stands for the row of one hour, which is checked by count and
        // file size instead of time by time.
        if (row.times.empty()) {
            // One filler a second: the frame, 3599 fillers, the frame after the gap.
            EXPECT_EQ(times.size(), 3601u);
            // The sum is the 64-byte file header, two frames with their payloads, 3599 fillers
            // that are bare frame headers, and 56 bytes that end the closed file.
            EXPECT_EQ(fs::file_size(Path()), 64 + 2 * kFrameHeaderSize + kKey.size() + kPredicted.size() +
                                                3599 * kFrameHeaderSize + 56);
        } else {
            EXPECT_EQ(times, row.times) << row.gap << " filter " << row.filter;
        }
        // Calling back() on an empty vector is undefined, so the test has to stop here if nothing
        // was read.
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().flags & 1, row.lastFlags);
    }
}

TEST_F(RawWriterTest, KeyGateAudioAndCodecChanges) {
    const int64_t t0 = kBase * kSecond;
    korvane::CMyRAWWriter writer;
    ASSERT_TRUE(writer.Open(Path().c_str()));
    writer.SetStartTime(t0);
    Write(writer, Audio(kFrameG711A, 160, t0));               // before the first key frame: dropped
    Write(writer, Video(kFrameH264, kPredicted, t0));         // not a key frame: dropped
    Write(writer, Video(kFrameH264, kKey, t0 + 40000));       // starts the file
    Write(writer, Audio(kFrameG711A, 160, t0 + 40000));
    Write(writer, Video(kFrameJpeg, kJpeg, t0 + 80000));      // JPEG: always a key frame
    // The top two bits after 00 00 01 B6 give the picture type: 0x40 is 01, a predicted picture,
    // and 0x00 below is 00, an intra picture. The codec change closes the gate again, though the
    // file already has key frames.
    Write(writer, Video(kFrameMpeg4, {0, 0, 1, 0xB6, 0x40}, t0 + 120000));  // P-VOP after a change: dropped
    Write(writer, Audio(kFramePcmLE, 320, t0 + 120000));      // audio goes on while waiting
    Write(writer, Video(kFrameMpeg4, {0, 0, 1, 0xB6, 0x00}, t0 + 160000));  // I-VOP
    writer.Close();
    // Of the eight writes three are dropped, and the other five must come back in the order they
    // were written.
    std::vector<int> types;
    for (const auto& f : ReadBack(Path())) types.push_back(f.type);
    EXPECT_EQ(types, (std::vector<int>{kFrameH264, kFrameG711A, kFrameJpeg, kFramePcmLE, kFrameMpeg4}));
}

TEST_F(RawWriterTest, FramesShorterThanTheirHeaderOrTheirLengthAreDropped) {
    const int64_t t0 = kBase * kSecond;
    korvane::CMyRAWWriter writer;
    ASSERT_TRUE(writer.Open(Path().c_str()));
    writer.SetStartTime(t0);
    Write(writer, Video(kFrameH264, kKey, t0));
    std::vector<uint8_t> key = Video(kFrameH264, kKey, t0 + 40000);
    EXPECT_EQ(writer.WriteData(kFrameH264, key.data(), 30), 1);   // cut inside the header
    std::vector<uint8_t> audio = Audio(kFrameG711A, 160, t0);
    EXPECT_EQ(writer.WriteData(kFrameG711A, audio.data(), 20), 1);
    // kKey has 30 bytes, so the length field says 32 + 30 = 62, more than the 60 bytes handed
    // over.
    EXPECT_EQ(writer.WriteData(kFrameH264, key.data(), 60), 1);   // its length field says more
    // Read before Close, because closing adds the end of the file to what is on disk. Up to here
    // the total is the 64-byte file header plus the one frame kept.
    const uint64_t before = writer.GetTotalFrameSize();
    writer.Close();
    EXPECT_EQ(before, 64 + Video(kFrameH264, kKey, 0).size());
    EXPECT_EQ(ReadBack(Path()).size(), 1u);
}

TEST_F(RawWriterTest, OpenMakesFoldersButNeverDeletesAFileInTheWay) {
    {
        korvane::CMyRAWWriter writer;
        EXPECT_TRUE(writer.Open((folder.path + "/a/b/out.raw").c_str()));
    }
    EXPECT_TRUE(fs::is_regular_file(folder.path + "/a/b/out.raw"));
    // The temporary stream is closed at the end of this statement, so the four bytes are on disk
    // before Open meets a file where it needs a folder.
    std::ofstream(folder.path + "/mine") << "keep";
    korvane::CMyRAWWriter writer;
    EXPECT_FALSE(writer.Open((folder.path + "/mine/out.raw").c_str()));
    EXPECT_TRUE(fs::is_regular_file(folder.path + "/mine"));
    EXPECT_EQ(fs::file_size(folder.path + "/mine"), 4u);
}

TEST_F(RawWriterTest, AWriteErrorIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    korvane::CMyRAWWriter writer;
    // On Linux /dev/full opens normally and refuses each write with "no space left", so Open
    // succeeds and only the writing fails.
    ASSERT_TRUE(writer.OpenW(base::Utf16FromUtf8("/dev/full").data()));
    writer.SetStartTime(kBase * kSecond);
    int result = 1;
    // The error may surface only when buffered data reaches the device, so up to 400 frames are
    // sent and the loop stops at the first result other than 1.
    for (int i = 0; i < 400 && result == 1; ++i)
        result = Write(writer, Video(kFrameH264, i == 0 ? kKey : kPredicted, kBase * kSecond + i * 40000, i + 1));
    EXPECT_EQ(result, 0);
    // The failure shows in the result 0 alone; the error code stays 0.
    EXPECT_EQ(writer.GetLastErrorCode(), 0);
}

TEST_F(RawWriterTest, TrailerSummarisesTheFile) {
    const int64_t t0 = kBase * kSecond;
    {
        // Close is never called: the writer's destruction at the end of this block must finish the
        // file, trailer included.
        korvane::CMyRAWWriter writer;
        ASSERT_TRUE(writer.Open(Path().c_str()));
        writer.SetStartTime(t0);
        for (int i = 0; i < 50; ++i)
            Write(writer, Video(kFrameH264, i % 25 == 0 ? kKey : kPredicted, t0 + i * 40000, i + 1));
        EXPECT_EQ(writer.GetFileEndTime(), t0 + 49 * 40000);
    }
    std::ifstream in(Path(), std::ios::binary);
    // The empty braces make the end-of-stream iterator, so the whole file is read.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 120u);
    engine::RawFileHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_TRUE(engine::IsRawFileHeader(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(header.frameRate, 25u);
    EXPECT_EQ(header.resolution, 64u);
    engine::RawFileTrailer trailer;
    // The trailer is found by counting back from the end of the file, so nothing may follow it.
    std::memcpy(&trailer, bytes.data() + bytes.size() - sizeof trailer, sizeof trailer);
    EXPECT_EQ(trailer.tag, engine::kRawTrailerTag);
    EXPECT_EQ(trailer.keyFrameCount, 3u);
    EXPECT_EQ(trailer.videoFrames, 50u);
    EXPECT_EQ(trailer.width, 640u);
    EXPECT_EQ(trailer.height, 480u);
    // The trailer keeps this time in whole seconds, unlike the microseconds of the writer's own
    // calls.
    EXPECT_EQ(trailer.firstKeyTime, kBase);
    EXPECT_EQ(trailer.zoneIndex, 20u);
}

// ---- the QAVI* functions ----

TEST_F(RawWriterTest, QaviTypesAndEmptyHandles) {
    const auto path = base::Utf16FromUtf8(Path("three.raw"));
    // An unknown type must be refused before the file is created, as the check on the path below
    // shows.
    EXPECT_EQ(QAVICreateW(3, path.data()), nullptr);
    EXPECT_EQ(QAVICreateW(-1, path.data()), nullptr);
    EXPECT_FALSE(fs::exists(Path("three.raw")));

    // Every function does nothing for an empty handle.
    uint8_t byte = 0;
    EXPECT_EQ(QAVIWriteData(nullptr, 1, &byte, 1), 0);
    EXPECT_EQ(QAVIGetTotalFrameSize(nullptr), 0u);
    EXPECT_EQ(QAVIGetFileStartTime(nullptr), 0);
    EXPECT_EQ(QAVIGetFileEndTime(nullptr), 0);
    EXPECT_EQ(QAVIGetLastErrorCode(nullptr), 0);
    // From here on no result is checked; the test passes if the calls return.
    QAVIRelease(nullptr);
    QAVISetOSDStringW(nullptr, path.data());
    QAVIFilterNoVideo(nullptr, 1);
    QAVISetStartTime(nullptr, 1);
    QAVISetFrameTimeCallBack(nullptr, nullptr, nullptr);
    QAVIEnableWatermarking(nullptr, 1);
    QAVIUseFishEyePT(nullptr, 1);
    QAVIEnableFishEye(nullptr, 1);
    QAVISetFishEyeMode(nullptr, 1);
    QAVISetFishEyeModule(nullptr, 1, 1);
    QAVISetFishEyeRotationAngle(nullptr, 0, 1, 1);
    QAVISetFishEyeMoveTo(nullptr, 0, 1, 1, 1);
    QAVISetFishEyePTZMoveTo(nullptr, 0, 1, 1, 1);
    QAVISetFishEyeImageWithPercent(nullptr, 0, 1, 1, 1);
    QAVISetFishEyeCircle(nullptr, 1, 1, 1, 1, 1);
}

TEST_F(RawWriterTest, QaviRawWriterRoundTrip) {
    const auto path = base::Utf16FromUtf8(Path());
    QAVIHandle writer = QAVICreateW(0, path.data());
    ASSERT_NE(writer, nullptr);
    const int64_t t0 = kBase * kSecond;
    QAVISetStartTime(writer, t0);
    std::vector<uint8_t> key = Video(kFrameH264, kKey, t0);
    EXPECT_EQ(QAVIWriteData(writer, kFrameH264, key.data(), static_cast<int>(key.size())), 1);
    EXPECT_EQ(QAVIGetFileStartTime(writer), t0);
    EXPECT_EQ(QAVIGetTotalFrameSize(writer), 64 + key.size());
    EXPECT_EQ(QAVIGetLastErrorCode(writer), 0);

    // Rotation reaches views 0 to 3 only.
    auto* state = static_cast<korvane::CExportWriter*>(writer);
    const auto rotation = [&](int v) {
        return std::make_pair(state->View(v).wallPanoramaWidth, state->View(v).wallPanoramaHeight);
    };
    QAVISetFishEyeRotationAngle(writer, 3, 0.25, 0.5);
    EXPECT_EQ(rotation(3), std::make_pair(0.25, 0.5));
    // The four views are noted first, view 3 with its new values, so a stray write to any of them
    // shows up. View 4 is the first past the end, and 0xFFFFFFFF would become -1 as a signed int
    // and slip under a check of the upper bound alone.
    std::vector<std::pair<double, double>> views;
    for (int v = 0; v < 4; ++v) views.push_back(rotation(v));
    QAVISetFishEyeRotationAngle(writer, 4, 9, 9);
    QAVISetFishEyeRotationAngle(writer, 0xFFFFFFFFu, 9, 9);
    for (int v = 0; v < 4; ++v) EXPECT_EQ(rotation(v), views[v]) << v;
    // The release finishes the file, so it comes before the read; state and rotation must not be
    // used after it.
    QAVIRelease(writer);
    EXPECT_EQ(ReadBack(Path()).size(), 1u);
}

}  // namespace
