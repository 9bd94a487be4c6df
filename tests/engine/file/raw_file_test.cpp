// RAW recording files written here from the file layout, read back through
// the RAW adapter: begin/end, stepping forwards and backwards by frame and
// key frame, seeking by time, cut files and files without header or trailer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/bitstream/BitstreamProbes.h"
#include "base/MediaRecords.h"
#include "engine/adapters/file/RAWADP.h"
#include "engine/file/RawFile.h"
#include "engine/XFactory.h"
#include "tests/engine/probes_test_support.h"

using namespace engine;

namespace {

// Second in which the recordings begin. Times in the tests are offsets from it.
constexpr uint32_t kT0 = 1700000000;

// Plan for one frame of a recording. Write turns a list of these into a file and numbers the
// frames from 1 in list order.
struct Item {
    uint8_t type;
    uint32_t time;
    bool key;
    size_t payload;  // bytes
};

// Header and payload of one frame. An H.264 key frame starts with a sequence parameter set, which
// is what makes it count as a key frame, so its payload must be long enough to hold one.
std::vector<uint8_t> MakeFrame(const Item& item, uint32_t sequence) {
    // The filler has no zero bytes, so it cannot form a start code by chance.
    std::vector<uint8_t> payload(item.payload, 0x5A);
    if (item.type == kFrameH264 && item.key) {
        probes_test::SpsParams sps;
        sps.widthMbs = 20;
        sps.heightMapUnits = 15;
        const auto nal = probes_test::MakeSps(sps);
        std::memcpy(payload.data(), nal.data(), nal.size());
    } else if (item.type == kFrameH264 && item.payload >= 5) {
        // Start code and NAL type 1, a slice that does not start decoding.
        const uint8_t nal[] = {0, 0, 0, 1, 0x41};
        std::memcpy(payload.data(), nal, 5);
    }
    FrameHeader header;
    InitFrameHeader(header, item.type, static_cast<uint32_t>(payload.size()));
    header.Time = item.time;
    header.TS.seconds = static_cast<int32_t>(item.time);
    header.zone = 20;  // UTC+8
    header.sequence = sequence;
    // This value and the rate below come back through XGetVideoConfig.
    header.Resolution = 70;
    header.FpsNum = 5;
    if (item.type == kFrameEvent) header.SetEventKind(kEventMotion);
    std::vector<uint8_t> frame(sizeof header);
    std::memcpy(frame.data(), &header, sizeof header);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Writes a recording byte by byte and opens it through the adapter, so a test knows the sequence
// number and time of each frame that should come back.
class RawFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be an array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/dorivan-raw-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override {
        if (adapter_) {
            // The file is closed before its folder is removed.
            adapter_->XDisconnect();
            delete adapter_;
        }
        std::filesystem::remove_all(dir_);
    }

    // H.264 at 5 fps for `seconds`, a key frame every `gop` frames, an audio
    // frame after every video frame.
    static std::vector<Item> Stream(int seconds, int gop, size_t videoBytes = 300) {
        std::vector<Item> items;
        for (int i = 0; i < seconds * 5; ++i) {
            // Video frame i gets sequence 2i + 1 and the audio frame after it 2i + 2. With gop 10
            // the key frames are therefore numbers 1, 21 and 41.
            items.push_back({kFrameH264, kT0 + static_cast<uint32_t>(i / 5), i % gop == 0, videoBytes});
            items.push_back({kFrameG711U, kT0 + static_cast<uint32_t>(i / 5), false, 160});
        }
        return items;
    }

    // Puts together header, frames and trailer, the first and last by choice, and returns the path
    // of a new file. cutBytes come off the very end, so they take from the trailer first if there
    // is one.
    std::string Write(const std::vector<Item>& items, bool header, bool trailer, size_t cutBytes = 0) {
        std::vector<uint8_t> file;
        if (header) {
            RawFileHeader h;
            InitRawFileHeader(h);
            // Just the low half, 7, is expected back, as headerValue28 and as the bit rate.
            h.callerValue = 0x00030007;
            file.resize(sizeof h);
            std::memcpy(file.data(), &h, sizeof h);
        }
        // The trailer's key frame count is one more than the number of key frames, so counting
        // starts at 1.
        uint32_t keys = 1, video = 0, sequence = 0;
        offsets_.clear();
        for (const auto& item : items) {
            offsets_.push_back(static_cast<int64_t>(file.size()));
            const auto frame = MakeFrame(item, ++sequence);
            file.insert(file.end(), frame.begin(), frame.end());
            keys += item.key;
            // Adds 1 for a video frame and 0 for others.
            video += IsVideoFrameType(item.type);
        }
        if (trailer) {
            RawFileTrailer t{};
            t.startCode = kFrameStartCodeValue;
            t.tag = kRawTrailerTag;
            t.version = kRawTrailerVersion;
            t.keyFrameCount = keys;
            t.videoFrames = video;
            const size_t at = file.size();
            file.resize(at + sizeof t);
            std::memcpy(file.data() + at, &t, sizeof t);
        }
        file.resize(file.size() - cutBytes);
        // The running number gives each call its own file, so a test can write several.
        const std::string path = dir_ + "/rec" + std::to_string(++files_) + ".raw";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
        // The size after the cut, which is the one the reader sees.
        size_ = static_cast<int64_t>(file.size());
        return path;
    }

    // Closes the adapter of an earlier call and starts with a new one, so a test can open file
    // after file. After a failed open the new adapter stays for further questions.
    bool Open(const std::string& path) {
        if (adapter_) {
            adapter_->XDisconnect();
            delete adapter_;
        }
        adapter_ = CreateAdapter(2, 7, 0);
        MediaConfig config{};
        config.mediaType = 7;
        std::snprintf(config.path, sizeof config.path, "%s", path.c_str());
        adapter_->XSetMediaConfig4(&config);
        return adapter_->XConnect();
    }

    // Time and sequence of the frame handed out (its header).
    static std::pair<uint32_t, uint32_t> Id(const FrameHeader* frame) { return {frame->Time, frame->sequence}; }

    std::string dir_;
    int files_ = 0;
    int64_t size_ = 0;
    std::vector<int64_t> offsets_;
    CBasADPObject* adapter_ = nullptr;
};

TEST_F(RawFileTest, HeaderAndTrailerBoundTheData) {
    // Six seconds give 30 video frames with key frames at 0, 10 and 20, the three of the count
    // below.
    const auto items = Stream(6, 10);
    ASSERT_TRUE(Open(Write(items, true, true)));
    auto* raw = static_cast<CRAWADP*>(adapter_);
    // The file header takes 64 bytes and the trailer 56; neither may be handed out as a frame.
    EXPECT_EQ(64, raw->Reader().DataStart());
    EXPECT_EQ(size_ - 56, raw->Reader().DataEnd());
    EXPECT_EQ(static_cast<int>(kT0), adapter_->XGetBeginTimeUTC());
    EXPECT_EQ(static_cast<int>(kT0 + 5), adapter_->XGetEndTimeUTC());
    // Local time: the zone of 480 minutes adds 28800 seconds to the UTC begin.
    EXPECT_EQ(static_cast<int>(kT0 + 480 * 60), adapter_->XGetBeginTime());
    RawFileInfo info{};
    EXPECT_EQ(1, adapter_->XGetRawFileInfo2(&info));
    EXPECT_EQ(kT0, info.beginTime);
    EXPECT_EQ(kT0 + 5, info.endTime);
    EXPECT_EQ(480, info.beginZoneMinutes);
    // Passed on as the trailer has it, with its extra one.
    EXPECT_EQ(1 + 3, info.keyFrameCount);
    EXPECT_EQ(size_, info.fileSize);
    RawVideoSummary summary{};
    adapter_->XGetVideoConfig3(&summary);
    EXPECT_EQ(kFrameH264, summary.frameType);
    EXPECT_EQ(320, summary.width);  // from the SPS
    EXPECT_EQ(240, summary.height);
    EXPECT_EQ(7, summary.headerValue28);
    VideoConfig video{};
    adapter_->XGetVideoConfig(&video);
    EXPECT_EQ(70, video.resolution);
    EXPECT_EQ(5, video.frameRate);
    EXPECT_EQ(7, video.bitRate);
    CommandRecord other{};
    other.code = 0x12345678;
    // A command code that the adapter does not know is refused.
    EXPECT_FALSE(adapter_->XSendCommand(&other));
}

TEST_F(RawFileTest, NextFrameWalksEveryFrameThenEnds) {
    const auto items = Stream(3, 5);
    ASSERT_TRUE(Open(Write(items, true, true)));
    for (size_t i = 0; i < items.size(); ++i) {
        int type = -1;
        FrameHeader* frame = nullptr;
        int capacity = 0;
        const int n = adapter_->XGetNextFrame2(&type, &frame, &capacity);
        // 344 bytes for video (44 + 300) and 204 for audio (44 + 160).
        ASSERT_EQ(static_cast<int>(44 + items[i].payload), n) << i;
        EXPECT_EQ(items[i].type, type);
        EXPECT_EQ(i + 1, frame->sequence);
        EXPECT_GE(capacity, n);
        // The buffer grows in steps of 256 KB, so the reported capacity is a multiple of that and
        // not the frame size.
        EXPECT_EQ(0, capacity % 262144);
    }
    int type;
    FrameHeader* frame;
    int capacity;
    EXPECT_EQ(-1, adapter_->XGetNextFrame2(&type, &frame, &capacity));
    // Running into the end keeps the time of the last frame, which is in second 2.
    EXPECT_EQ(static_cast<int>(kT0 + 2), adapter_->XGetCurrentTimeUTC());
}

TEST_F(RawFileTest, CopyingFormsRefuseShortBuffers) {
    ASSERT_TRUE(Open(Write(Stream(2, 5), false, false)));
    std::vector<uint8_t> small(100);
    int type = -1;
    // 100 bytes cannot hold the first frame of 344, and the copying form answers -1.
    EXPECT_EQ(-1, adapter_->XGetNextFrame(&type, small.data(), static_cast<int>(small.size())));
    std::vector<uint8_t> big(4096);
    const int n = adapter_->XGetNextFrame(&type, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(344, n);  // the refused frame is still the next one
    EXPECT_EQ(kFrameH264, type);
    EXPECT_EQ(1u, reinterpret_cast<FrameHeader*>(big.data())->sequence);
}

TEST_F(RawFileTest, PrevFrameStepsBackFrameByFrame) {
    const auto items = Stream(4, 5);
    ASSERT_TRUE(Open(Write(items, true, false)));
    int type;
    FrameHeader* frame;
    int capacity;
    // Runs to the end, so that the steps back start behind the last frame.
    while (adapter_->XGetNextFrame2(&type, &frame, &capacity) > 0) {
    }
    // Expected: the video frames in reverse order.
    std::vector<uint32_t> expected;
    for (size_t i = 0; i < items.size(); ++i)
        if (IsVideoFrameType(items[i].type)) expected.push_back(static_cast<uint32_t>(i + 1));
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        ASSERT_GT(adapter_->XGetPrevFrame2(&type, &frame, &capacity), 0) << *it;
        EXPECT_EQ(*it, frame->sequence);
        EXPECT_EQ(kFrameH264, type);
    }
    EXPECT_EQ(-1, adapter_->XGetPrevFrame2(&type, &frame, &capacity));
    // Forward again from the first frame.
    ASSERT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 0);
    // At the beginning the reader stands in front of the first frame, so reading forward gives
    // that frame again and not the one after it.
    EXPECT_EQ(1u, frame->sequence);
    // The copying form steps back the same way.
    std::vector<uint8_t> buffer(4096);
    ASSERT_GT(adapter_->XGetNextFrame(&type, buffer.data(), 4096), 0);  // audio 2
    ASSERT_GT(adapter_->XGetNextFrame(&type, buffer.data(), 4096), 0);  // video 3
    // Going back gives the video frame that ends nearest before the position. The reader stands
    // behind video 3, so the first step gives 3 again and the second one gives 1.
    ASSERT_GT(adapter_->XGetPrevFrame(&type, buffer.data(), 4096), 0);
    EXPECT_EQ(3u, reinterpret_cast<FrameHeader*>(buffer.data())->sequence);
    ASSERT_GT(adapter_->XGetPrevFrame(&type, buffer.data(), 4096), 0);
    EXPECT_EQ(1u, reinterpret_cast<FrameHeader*>(buffer.data())->sequence);
}

TEST_F(RawFileTest, KeyFramesForwardAndBackward) {
    const auto items = Stream(4, 5);  // one key frame per second
    ASSERT_TRUE(Open(Write(items, true, true)));
    std::vector<uint32_t> keys;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].key) keys.push_back(static_cast<uint32_t>(i + 1));
    FrameHeader* frame;
    int capacity;
    for (uint32_t key : keys) {
        ASSERT_GT(adapter_->XGetNextIFrame2(&frame, &capacity), 0);
        EXPECT_EQ(key, frame->sequence);
        // The second argument is the length of the frame with its header.
        EXPECT_TRUE(IsKeyFrame(frame, 44 + 300));
    }
    // A failed search forward does not move the reader, which the walk back relies on.
    EXPECT_EQ(-1, adapter_->XGetNextIFrame2(&frame, &capacity));
    // Backwards: the reader stands behind the last key frame, which comes first.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        ASSERT_GT(adapter_->XGetPrevIFrame2(&frame, &capacity), 0) << *it;
        EXPECT_EQ(*it, frame->sequence);
    }
    EXPECT_EQ(-1, adapter_->XGetPrevIFrame2(&frame, &capacity));
}

TEST_F(RawFileTest, SeekByTimeLandsOnTheKeyFrameAtOrBefore) {
    // Fifty video frames with key frames in seconds 0, 2, 4, 6 and 8.
    const auto items = Stream(10, 10);  // a key frame every 2 seconds
    ASSERT_TRUE(Open(Write(items, true, true)));
    const int begin = adapter_->XGetBeginTime();
    FrameHeader* frame;
    int capacity;
    int type;
    for (int s = 0; s < 10; ++s) {
        ASSERT_TRUE(adapter_->XSetCurrentTime(begin + s)) << s;
        // Integer division rounds down to the even second: 7 / 2 * 2 is 6. The current time is
        // that of the key frame reached, not the one asked for.
        EXPECT_EQ(static_cast<int>(kT0 + s / 2 * 2), adapter_->XGetCurrentTimeUTC());
        ASSERT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 0);
        EXPECT_EQ(kT0 + s / 2 * 2, frame->Time) << s;
        EXPECT_TRUE(IsKeyFrame(frame, 344));
    }
    // UTC form and the seek command.
    ASSERT_TRUE(adapter_->XSetCurrentTimeUTC(static_cast<int>(kT0 + 5)));
    ASSERT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 0);
    EXPECT_EQ(kT0 + 4, frame->Time);
    // The command takes local time as a 4-byte integer through a pointer, so this variable has to
    // outlive the call. Second 9 leads to the key frame of second 8.
    const int32_t when = begin + 9;
    CommandRecord seek{};
    seek.code = kCommandSeekTime;
    seek.data = &when;
    seek.dataLength = 4;
    ASSERT_TRUE(adapter_->XSendCommand(&seek));
    ASSERT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 0);
    EXPECT_EQ(kT0 + 8, frame->Time);
    // Outside the range: refused, position kept.
    const auto sequence = frame->sequence;
    // The recording ends in second 9, so 11 lies behind it.
    EXPECT_FALSE(adapter_->XSetCurrentTime(begin + 11));
    EXPECT_FALSE(adapter_->XSetCurrentTime(begin - 1));
    ASSERT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 0);
    EXPECT_EQ(sequence + 1, frame->sequence);
}

TEST_F(RawFileTest, SeekOneSecondInPositionsAtTheFirstKeyFrame) {
    // Key frames lie in seconds 0 and 2. Second 1 has none of its own, so the seek goes back to
    // the first frame of the file.
    ASSERT_TRUE(Open(Write(Stream(6, 10), false, false)));
    ASSERT_TRUE(adapter_->XSetCurrentTime(adapter_->XGetBeginTime() + 1));
    FrameHeader* frame;
    int capacity, type;
    ASSERT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 0);
    EXPECT_EQ(1u, frame->sequence);
}

TEST_F(RawFileTest, LargeFileSeeksThroughTheIndex) {
    // Some 60 MB: the open seeds the index, seeks probe the gaps.
    const auto items = Stream(60, 10, 100000);
    ASSERT_TRUE(Open(Write(items, true, true)));
    const int begin = adapter_->XGetBeginTime();
    FrameHeader* frame;
    int capacity, type;
    // Jumps forward and back, with the last second and the first among them, so that no seek can
    // profit from just reading on.
    for (int s : {57, 3, 30, 59, 0, 44}) {
        ASSERT_TRUE(adapter_->XSetCurrentTime(begin + s)) << s;
        ASSERT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 0);
        EXPECT_EQ(kT0 + s / 2 * 2, frame->Time) << s;
    }
    ASSERT_GT(adapter_->XGetPrevFrame2(&type, &frame, &capacity), 0);
    // The frame just handed out, the key frame of second 44, comes first; one step further is the
    // last video frame of second 43.
    EXPECT_EQ(kT0 + 44, frame->Time);
    ASSERT_GT(adapter_->XGetPrevFrame2(&type, &frame, &capacity), 0);
    EXPECT_EQ(kT0 + 43, frame->Time);
}

TEST_F(RawFileTest, CutFileWithoutTrailerStopsBeforeTheBrokenFrame) {
    const auto items = Stream(3, 5);
    // The last audio frame has 204 bytes, so 104 remain: its header is whole but its payload is
    // not.
    const std::string path = Write(items, true, false, 100);  // last audio frame cut
    ASSERT_TRUE(Open(path));
    RawFileInfo info{};
    ASSERT_EQ(1, adapter_->XGetRawFileInfo2(&info));
    // The count comes from the trailer, and without one it is 0 although the file has key frames.
    EXPECT_EQ(0, info.keyFrameCount);
    // The broken audio frame does not matter here; the last video frame is whole and lies in
    // second 2.
    EXPECT_EQ(kT0 + 2, info.endTime);
    int frames = 0, type;
    FrameHeader* frame;
    int capacity;
    while (adapter_->XGetNextFrame2(&type, &frame, &capacity) > 0) ++frames;
    // 30 frames were written and the cut one is not handed out, which leaves 29.
    EXPECT_EQ(static_cast<int>(items.size()) - 1, frames);
}

TEST_F(RawFileTest, FirstFrameAudioAndTrailingEvents) {
    // Audio in front of the first key frame belongs to the recording here: it sets the begin and
    // is the first frame played.
    std::vector<Item> items = {{kFramePcm, kT0, false, 64}};
    const auto stream = Stream(3, 5);
    items.insert(items.end(), stream.begin(), stream.end());
    // Frames without payload and seven seconds later than the last video frame, so an end time
    // taken from them would stand out.
    items.push_back({kFrameEvent, kT0 + 9, false, 0});
    items.push_back({kFrameEvent, kT0 + 9, false, 0});
    ASSERT_TRUE(Open(Write(items, false, false)));
    // Without a file header the frames start at the first byte.
    EXPECT_EQ(0, static_cast<CRAWADP*>(adapter_)->Reader().DataStart());
    EXPECT_EQ(static_cast<int>(kT0), adapter_->XGetBeginTimeUTC());
    // Event frames carry no picture: the end is the last video frame's time.
    EXPECT_EQ(static_cast<int>(kT0 + 2), adapter_->XGetEndTimeUTC());
    int type;
    FrameHeader* frame;
    int capacity;
    ASSERT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 0);
    EXPECT_EQ(kFramePcm, type);
}

TEST_F(RawFileTest, RefusedFiles) {
    EXPECT_FALSE(Open(dir_ + "/missing.raw"));
    // A zeroed header template (only the first word set) is taken as a frame.
    std::vector<uint8_t> zeroHeader(64, 0);
    const uint32_t start = kFrameStartCodeValue;
    std::memcpy(zeroHeader.data(), &start, 4);
    const auto frames = Stream(2, 5);
    std::string path = Write(frames, false, false);
    {
        // Reads the file back and writes it again with the false header in front.
        std::vector<uint8_t> body(static_cast<size_t>(size_));
        std::FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_EQ(body.size(), std::fread(body.data(), 1, body.size(), f));
        std::fclose(f);
        body.insert(body.begin(), zeroHeader.begin(), zeroHeader.end());
        f = std::fopen(path.c_str(), "wb");
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
    }
    EXPECT_FALSE(Open(path));
    // Audio only: no key frame.
    EXPECT_FALSE(Open(Write({{kFramePcm, kT0, false, 64}, {kFramePcm, kT0, false, 64}}, true, true)));
    // Not starting with the start code.
    const std::string junk = dir_ + "/junk.raw";
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    std::fputs("this is not a recording at all", f);
    std::fclose(f);
    EXPECT_FALSE(Open(junk));
    RawFileInfo info;
    // A known pattern, so that it shows whether the refused call wrote into the structure.
    std::memset(&info, 0x11, sizeof info);
    // Asks the adapter whose open just failed. It returns 0 and leaves the caller's memory as it
    // was.
    EXPECT_EQ(0, adapter_->XGetRawFileInfo2(&info));
    EXPECT_EQ(0x11, reinterpret_cast<uint8_t*>(&info)[0]);
}

TEST_F(RawFileTest, SecondConnectFailsAndDisconnectCloses) {
    const std::string path = Write(Stream(2, 5), true, true);
    ASSERT_TRUE(Open(path));
    // An open file is not opened again. Connecting anew needs a disconnect first.
    EXPECT_FALSE(adapter_->XConnect());
    adapter_->XDisconnect();
    int type;
    FrameHeader* frame;
    int capacity;
    // After the disconnect reads return -1, as at the end of a file.
    EXPECT_EQ(-1, adapter_->XGetNextFrame2(&type, &frame, &capacity));
    // The configuration outlives the disconnect, so the same file opens again without setting it a
    // second time.
    EXPECT_TRUE(adapter_->XConnect());
    EXPECT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 0);
}

}  // namespace
