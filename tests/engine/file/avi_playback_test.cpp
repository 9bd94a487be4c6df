// AVI playback against files that ffmpeg makes in the test: XVID and DX50
// (MPEG-4 Part 2), H.264, MJPEG and 8 kHz A-law. Frames come back as ffprobe
// lists the packets, with made-up headers (type, resolution, rate, times);
// key frames, stepping back, short buffers and audio-only files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/MediaRecords.h"
#include "engine/adapters/file/AVIADP.h"
#include "engine/XFactory.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestFolder.h"

using namespace engine;

namespace {

// The output matters to VideoPackets, which parses it; the ffmpeg calls drop it, so an encode that
// fails shows up later as a failed open or a wrong packet count.
std::string Shell(const std::string& command) { return testing_support::RunCommand(command); }

struct Packet {
    int size;
    bool key;
};

// The video packets of a file as ffprobe lists them.
std::vector<Packet> VideoPackets(const std::string& path) {
    // Packets come back in file order, so index i here is the frame that the i-th forward read has
    // to return.
    std::vector<Packet> packets;
    // p=0 leaves out the section name, so a line begins with the size and std::stoi can read it.
    // The single quotes keep a path with spaces in one piece.
    std::istringstream in(Shell("ffprobe -v error -select_streams v -show_entries packet=size,flags -of csv=p=0 '" +
                              path + "'"));
    for (std::string line; std::getline(in, line);) {
        const auto comma = line.find(',');
        // Blank lines and anything else without a comma are passed over, because std::stoi would
        // throw on them.
        if (comma == std::string::npos) continue;
        packets.push_back({std::stoi(line.substr(0, comma)), line[comma + 1] == 'K'});
    }
    return packets;
}

// One encoding and what playback must report for it. The tests take their packet sizes from
// ffprobe, so a row holds just what the container cannot tell them.
struct Clip {
    // Serves as the file name and as the suffix of the test name, so it must be unique and made of
    // letters, digits or underscores.
    const char* name;
    const char* video;  // ffmpeg output options for the video
    int width, height;
    int frameType;
    // Expected Resolution byte of the header. The tests cast it to uint8_t, so -1 in the last row,
    // whose 200x100 size has no code, is compared as 255.
    int resolution;
};

// The MPEG-4 rows turn B-frames off with -bf 0, and the baseline profile has none, so file order
// is also display order and the times rise by one frame step per packet.
const Clip kClips[] = {
    {"xvid", "-c:v mpeg4 -vtag XVID -bf 0", 640, 480, kFrameMpeg4, 64},
    {"dx50", "-c:v mpeg4 -vtag DX50 -bf 0", 352, 288, kFrameMpeg4, 4},
    // Parameter sets in front of every key frame and no SEI, as cameras send.
    {"h264", "-c:v libx264 -pix_fmt yuv420p -profile:v baseline -x264-params repeat-headers=1 -bsf:v filter_units=remove_types=6",
     320, 240, kFrameH264, 70},
    {"mjpeg", "-c:v mjpeg -q:v 5", 160, 120, kFrameJpeg, 71},
    {"odd", "-c:v mjpeg -q:v 5", 200, 100, kFrameJpeg, -1},
};

// Runs each test once per row of kClips. The folder belongs to the whole suite while the adapter
// belongs to one test, so encoded clips are shared but the reading position is not.
class AviPlaybackTest : public ::testing::TestWithParam<Clip> {
protected:
    static void SetUpTestSuite() { folder_ = new testing_support::TestFolder; }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // Encodes the clip on first use and returns its path. With -t 1.2 at 25 frames a second it
    // holds 30 video frames, and -g 10 puts key frames at 0, 10 and 20 for the codecs that predict
    // between frames.
    static std::string Make(const Clip& clip) {
        const std::string path = folder_->path + "/" + clip.name + ".avi";
        // A clip made by an earlier test of the suite is used again; the tests just read it, so
        // sharing is harmless.
        if (!std::filesystem::exists(path)) {
            Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(clip.width) + "x" +
                std::to_string(clip.height) + ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 1.2 " +
                "-g 10 " + clip.video + " -c:a pcm_alaw '" + path + "' 2>&1");
        }
        return path;
    }

    // Returns void because gtest's ASSERT macros need that. The adapter is stored in the fixture
    // before the first step that can fail, so TearDown releases it in each case.
    void Connect(const std::string& path) {
        adapter_ = CreateAdapter(2, 60, 0);
        ASSERT_NE(nullptr, adapter_);
        MediaConfig config{};
        config.mediaType = 60;
        // snprintf cuts a long path to the field and keeps the terminating zero.
        std::snprintf(config.path, sizeof config.path, "%s", path.c_str());
        // The configuration carries the path, so it has to be set before XConnect opens the file.
        adapter_->XSetMediaConfig4(&config);
        ASSERT_TRUE(adapter_->XConnect());
        ASSERT_TRUE(adapter_->XStartStreaming());
    }
    void TearDown() override {
        // The pointer is still null when a test stopped before Connect. Otherwise the file is
        // closed first and the adapter deleted after.
        if (adapter_) {
            adapter_->XDisconnect();
            delete adapter_;
        }
    }

    static testing_support::TestFolder* folder_;
    CBasADPObject* adapter_ = nullptr;
};

testing_support::TestFolder* AviPlaybackTest::folder_ = nullptr;

// Walks the whole clip with the in-place form and compares each frame with its ffprobe packet,
// then checks how both forms report the end.
TEST_P(AviPlaybackTest, FramesFollowThePacketsWithMadeUpHeaders) {
    const Clip& clip = GetParam();
    const std::string path = Make(clip);
    const auto packets = VideoPackets(path);
    // 1.2 seconds at 25 frames a second. A missing ffmpeg or encoder is caught here, before
    // playback is blamed.
    ASSERT_EQ(30u, packets.size()) << path;
    Connect(path);

    int64_t lastMicros = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        int type = -1, capacity = 0;
        FrameHeader* frame = nullptr;
        const int n = adapter_->XGetNextFrame2(&type, &frame, &capacity);
        // A frame is a 44-byte header and then the packet, so a packet of 1000 bytes must return
        // 1044.
        ASSERT_EQ(44 + packets[i].size, n);
        EXPECT_EQ(clip.frameType, type);
        EXPECT_TRUE(HasFrameStartCode(frame, 4));
        EXPECT_EQ(clip.frameType, frame->Type);
        // The length field counts the payload and 32 of the 44 header bytes: 1032 for a packet of
        // 1000 bytes, where the call itself returned 1044.
        EXPECT_EQ(static_cast<uint32_t>(packets[i].size + 32), frame->length);
        EXPECT_EQ(static_cast<uint8_t>(clip.resolution), frame->Resolution);
        EXPECT_EQ(25, frame->FpsNum);
        EXPECT_EQ(frame->Time, static_cast<uint32_t>(frame->TS.seconds));
        EXPECT_GE(capacity, n);
        // Widened to 64 bits before multiplying, since present-day epoch seconds times a million
        // do not fit in 32 bits.
        const int64_t micros = int64_t{frame->TS.seconds} * 1000000 + frame->TS.microseconds;
        if (i > 0) {
            // 1000000 / 25 is 40000 microseconds. The first frame has no predecessor to compare
            // with, and the start time itself is left open.
            EXPECT_EQ(40000, micros - lastMicros);
        }
        lastMicros = micros;
    }
    int type;
    FrameHeader* frame;
    int capacity;
    // At the end the in-place form returns -1 while the copying form below returns 0; callers have
    // to test for the one that belongs to their call.
    EXPECT_EQ(-1, adapter_->XGetNextFrame2(&type, &frame, &capacity));
    // 1 MiB is far more than a frame of these small clips needs, so the 0 means the end and not a
    // lack of room.
    std::vector<uint8_t> buffer(1 << 20);
    EXPECT_EQ(0, adapter_->XGetNextFrame(&type, buffer.data(), static_cast<int>(buffer.size())));
}

// Checks the key frame search in both directions against the K flags of ffprobe, and where a
// failed search leaves the reader.
TEST_P(AviPlaybackTest, KeyFramesAreThoseThatStartDecoding) {
    const Clip& clip = GetParam();
    const std::string path = Make(clip);
    const auto packets = VideoPackets(path);
    Connect(path);
    std::vector<int> keys;
    for (size_t i = 0; i < packets.size(); ++i)
        if (packets[i].key) keys.push_back(static_cast<int>(i));
    if (clip.frameType == kFrameJpeg) {
        // JPEG pictures stand alone, so each packet counts as a key frame and the search moves one
        // frame at a time.
        EXPECT_EQ(packets.size(), keys.size());
    } else {
        ASSERT_EQ((std::vector<int>{0, 10, 20}), keys);
    }

    FrameHeader* frame = nullptr;
    int capacity = 0;
    for (int key : keys) EXPECT_EQ(44 + packets[key].size, adapter_->XGetNextIFrame2(&frame, &capacity)) << key;
    EXPECT_EQ(-1, adapter_->XGetNextIFrame2(&frame, &capacity));
    // Backwards from the last key frame down to the first, by both forms.
    std::vector<uint8_t> buffer(1 << 20);
    // Begins one below the last key frame, because that one was just handed out: with keys 0, 10
    // and 20, k runs 1, 0 and the frames are 10 and 0. Odd k uses the in-place form, even k the
    // copying form.
    for (size_t k = keys.size() - 1; k-- > 0;) {
        const int n = k % 2 ? adapter_->XGetPrevIFrame2(&frame, &capacity)
                            : adapter_->XGetPrevIFrame(buffer.data(), static_cast<int>(buffer.size()));
        EXPECT_EQ(44 + packets[keys[k]].size, n) << keys[k];
    }
    EXPECT_EQ(-1, adapter_->XGetPrevIFrame2(&frame, &capacity));
    // A failed search leaves the position: the next frame is the second.
    int type;
    EXPECT_EQ(44 + packets[1].size, adapter_->XGetNextFrame2(&type, &frame, &capacity));
}

// Stepping back is relative to the frame on show, so after frames 0 to 3 the previous one is 2,
// not 3 again.
TEST_P(AviPlaybackTest, PreviousAfterNextGivesTheFrameBefore) {
    const Clip& clip = GetParam();
    const std::string path = Make(clip);
    const auto packets = VideoPackets(path);
    Connect(path);
    int type;
    FrameHeader* frame;
    int capacity;
    EXPECT_EQ(0, adapter_->XGetPrevFrame2(&type, &frame, &capacity)) << "nothing before the first frame";
    for (int i = 0; i < 4; ++i) adapter_->XGetNextFrame2(&type, &frame, &capacity);
    // Time of packet 3, worked out now because later calls may set frame to something else.
    const int64_t shownMicros = int64_t{frame->TS.seconds} * 1000000 + frame->TS.microseconds;
    std::vector<uint8_t> buffer(1 << 20);
    ASSERT_EQ(44 + packets[2].size, adapter_->XGetPrevFrame(&type, buffer.data(), static_cast<int>(buffer.size())));
    const auto* back = reinterpret_cast<const FrameHeader*>(buffer.data());
    // The made-up time belongs to the position in the file: going back one frame takes 40000
    // microseconds off instead of counting on.
    EXPECT_EQ(shownMicros - 40000, int64_t{back->TS.seconds} * 1000000 + back->TS.microseconds);
    EXPECT_EQ(44 + packets[1].size, adapter_->XGetPrevFrame2(&type, &frame, &capacity));
    EXPECT_EQ(44 + packets[0].size, adapter_->XGetPrevFrame2(&type, &frame, &capacity));
    // At the first frame a further step back returns 0 and does not move, so the next forward read
    // gives packet 1.
    EXPECT_EQ(0, adapter_->XGetPrevFrame2(&type, &frame, &capacity));
    EXPECT_EQ(44 + packets[1].size, adapter_->XGetNextFrame2(&type, &frame, &capacity));
}

// The buffer must hold header and packet together; a refused call leaves the same frame for the
// following one.
TEST_P(AviPlaybackTest, ShortCallerBufferFailsWithoutConsumingTheFrame) {
    const Clip& clip = GetParam();
    const std::string path = Make(clip);
    const auto packets = VideoPackets(path);
    Connect(path);
    std::vector<uint8_t> buffer(1 << 20);
    int type = -1;
    // One byte too small. The second call has a large enough size but a null pointer, and both are
    // refused with 0.
    EXPECT_EQ(0, adapter_->XGetNextFrame(&type, buffer.data(), 44 + packets[0].size - 1));
    EXPECT_EQ(0, adapter_->XGetNextFrame(&type, nullptr, 1 << 20));
    // Exactly the needed size is enough. Getting packet 0 here shows that neither refused call
    // moved the reader.
    EXPECT_EQ(44 + packets[0].size, adapter_->XGetNextFrame(&type, buffer.data(), 44 + packets[0].size));
    EXPECT_EQ(clip.frameType, type);
}

// The name function makes tests end in /xvid or /odd instead of a row number, so a filter keeps
// working when rows are added.
INSTANTIATE_TEST_SUITE_P(Clips, AviPlaybackTest, ::testing::ValuesIn(kClips),
                         [](const auto& info) { return std::string(info.param.name); });

// For files that do not fit the clip table. Each test has its own folder, and Connect returns the
// result instead of asserting it, because some tests expect the open to fail.
class AviPlaybackFileTest : public ::testing::Test {
protected:
    bool Connect(const std::string& path) {
        // Overwrites the pointer, so a test that connects more than once must delete the earlier
        // adapter first.
        adapter_ = CreateAdapter(2, 60, 0);
        MediaConfig config{};
        config.mediaType = 60;
        std::snprintf(config.path, sizeof config.path, "%s", path.c_str());
        adapter_->XSetMediaConfig4(&config);
        return adapter_->XConnect();
    }
    void TearDown() override {
        if (adapter_) {
            adapter_->XDisconnect();
            delete adapter_;
        }
    }
    testing_support::TestFolder folder_;
    CBasADPObject* adapter_ = nullptr;
};

// Opening needs one accepted stream, not a video stream. The frame calls then answer as they do at
// the ends of a clip.
TEST_F(AviPlaybackFileTest, AudioOnlyFileOpensAndHandsOutNoFrames) {
    const std::string path = folder_.path + "/alaw.avi";
    Shell("ffmpeg -v error -y -f lavfi -i sine=sample_rate=8000 -t 1 -c:a pcm_alaw '" + path + "'");
    ASSERT_TRUE(Connect(path));
    // The reader is not part of the base interface, so the test casts to the class that
    // CreateAdapter makes for 60.
    auto* avi = static_cast<CAVIADP*>(adapter_);
    EXPECT_TRUE(avi->Reader().HasAudio());
    EXPECT_FALSE(avi->Reader().HasVideo());
    // One second of A-law at 8000 samples a second and one byte a sample.
    EXPECT_EQ(8000, avi->Reader().AudioLength());
    int type;
    FrameHeader* frame;
    int capacity;
    std::vector<uint8_t> buffer(1024);
    EXPECT_EQ(0, adapter_->XGetNextFrame(&type, buffer.data(), 1024));
    EXPECT_EQ(-1, adapter_->XGetNextFrame2(&type, &frame, &capacity));
    EXPECT_EQ(0, adapter_->XGetPrevFrame2(&type, &frame, &capacity));
    EXPECT_FALSE(adapter_->XConnect()) << "already open";
}

// Each open has to be refused for a different reason: an audio format that is not taken, a file
// that is no AVI, a missing file and an empty path.
TEST_F(AviPlaybackFileTest, FilesWithoutAcceptedStreamsFail) {
    const std::string wide = folder_.path + "/pcm44k.avi";
    Shell("ffmpeg -v error -y -f lavfi -i sine=sample_rate=44100 -t 1 -c:a pcm_s16le '" + wide + "'");
    EXPECT_FALSE(Connect(wide));
    delete adapter_;
    // Set to null so that TearDown does not delete the adapter a second time if the test ends
    // here.
    adapter_ = nullptr;
    const std::string text = folder_.path + "/notavi.avi";
    std::FILE* f = std::fopen(text.c_str(), "wb");
    // The first four bytes match a real AVI and the rest does not, so a check of RIFF alone would
    // let this file through.
    std::fputs("RIFF not an avi", f);
    std::fclose(f);
    EXPECT_FALSE(Connect(text));
    delete adapter_;
    adapter_ = nullptr;
    EXPECT_FALSE(Connect(folder_.path + "/missing.avi"));
    delete adapter_;
    adapter_ = nullptr;
    EXPECT_FALSE(Connect(""));
}

TEST_F(AviPlaybackFileTest, ScaleOneFilesPlayAtTheirRateAndConfigIsKept) {
    // ffmpeg writes scale 1 and rate 10 for 10 frames per second.
    const std::string path = folder_.path + "/rate10.avi";
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=10 -frames:v 5 -c:v mjpeg '" + path + "'");
    ASSERT_TRUE(Connect(path));
    int type;
    FrameHeader* frame;
    int capacity;
    // More than 44 means that there is a payload behind the header.
    ASSERT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 44);
    EXPECT_EQ(10, frame->FpsNum);
    EXPECT_EQ(5, frame->Resolution);
    const int64_t first = int64_t{frame->TS.seconds} * 1000000 + frame->TS.microseconds;
    ASSERT_GT(adapter_->XGetNextFrame2(&type, &frame, &capacity), 44);
    // 1000000 / 10 is 100000 microseconds between frames, so the step follows the file's rate and
    // is not fixed at the 40000 of the clips.
    EXPECT_EQ(100000, int64_t{frame->TS.seconds} * 1000000 + frame->TS.microseconds - first);

    // Mostly different values, so that fields swapped between set and get would show in the byte
    // comparison.
    VideoConfig set{1, 3, 7, 50, 51, 52, 53, 25};
    adapter_->XSetVideoConfig(&set);
    VideoConfig got{};
    adapter_->XGetVideoConfig(&got);
    EXPECT_EQ(0, std::memcmp(&set, &got, sizeof set));
    CommandRecord command{};
    // File playback has no use for an empty command and reports no begin time, so the answers are
    // false and 0.
    EXPECT_FALSE(adapter_->XSendCommand(&command));
    EXPECT_EQ(0, adapter_->XGetBeginTime());
}

}  // namespace
