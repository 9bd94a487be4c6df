// The RAW recorder through the exported F* functions, fed real coded frames;
// every file is read back by the RAW playback adapter: start at the first
// key frame, waits after a change of coding, the trailer and the summary,
// time-reset markers, folders made (never a file deleted to make one), and
// callers' frames checked against their buffers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/adapters/file/RAWADP.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/file/RawFile.h"
#include "pipeline/recorder/BasFADP.h"
#include "tests/pipeline/recorder/support.h"
#include "tests/support/TestFolder.h"

using namespace rectest;
using namespace media;

namespace {

// Drives the recorder through its exported functions and checks both what they return and the file
// that results. SetUp loads the library, creates a recorder and prepares the header that
// FStartRecord requires. A test then writes frames between FStartRecord and FStopRecord and, where
// the content matters, opens the finished file with Play and compares what PlayAll collects with
// its own list of expected frames. Play has to come after FStopRecord and before PlayAll, which
// reads from the adapter that Play connected.
class RawRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.Loaded());
        recorder_ = lib_.api.FCreate(0);
        ASSERT_NE(nullptr, recorder_);
        engine::RawFileHeader header;
        engine::InitRawFileHeader(header);
        // This value should come back as the bit rate when the file is played, which shows that
        // the caller's header reaches the file.
        header.callerValue = 5;
        std::memcpy(header_, &header, sizeof header);
    }
    void TearDown() override {
        // googletest calls TearDown even when an assertion stopped SetUp, so recorder_ can still
        // be null here. The library is closed later, when lib_ is destroyed, so FExit still has
        // its code loaded.
        if (recorder_) lib_.api.FExit(recorder_);
        if (adapter_) {
            adapter_->XDisconnect();
            delete adapter_;
        }
    }
    std::string Path(const std::string& name) const { return folder_.path + "/" + name; }
    int Write(const std::vector<uint8_t>& frame) {
        return lib_.api.FWriteData(recorder_, frame.data(), static_cast<int>(frame.size()));
    }
    // Puts a new adapter in adapter_ without releasing an earlier one, so a test may call this
    // only once; TearDown disconnects and deletes it.
    bool Play(const std::string& path) {
        adapter_ = new engine::CRAWADP;
        MediaConfig config{};
        config.mediaType = 7;
        std::snprintf(config.path, sizeof config.path, "%s", path.c_str());
        adapter_->XSetMediaConfig4(&config);
        return adapter_->XConnect();
    }
    // Every frame the RAW player hands out, as bytes.
    std::vector<std::vector<uint8_t>> PlayAll() {
        std::vector<std::vector<uint8_t>> frames;
        int type;
        FrameHeader* frame;
        int capacity;
        // A result of zero or less ends the loop. The bytes are copied out at once, so the
        // collected frames do not depend on how long the adapter keeps its buffer.
        for (int n; (n = adapter_->XGetNextFrame2(&type, &frame, &capacity)) > 0;) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
            frames.emplace_back(bytes, bytes + n);
        }
        return frames;
    }

    testing_support::TestFolder folder_;
    Library lib_;
    void* recorder_ = nullptr;
    uint8_t header_[64];
    engine::CRAWADP* adapter_ = nullptr;
};

// The clip has key frames at 0, 10 and 20. Recording is fed from frame 2, so frames 2 to 9 must
// vanish and the file must begin with frame 10.
TEST_F(RawRecorderTest, RecordingStartsAtTheFirstKeyFrameAndPlaysBack) {
    const auto clip = MakeClip(folder_.path, "h264", 320, 240, 25);
    ASSERT_EQ(25u, clip.size());
    const std::string path = Path("h264.raw");
    ASSERT_EQ(1, lib_.api.FStartRecord(recorder_, path.c_str(), header_));
    std::vector<std::vector<uint8_t>> expected;
    // From the third frame: P slices and audio before the SPS are dropped.
    int64_t ms = 0;
    for (size_t i = 2; i < clip.size(); ++i, ms += 40) {
        const auto video = Frame(kFrameH264, clip[i], ms);
        const auto audio = AudioFrame(kFrameG711U, 160, ms);
        // A frame that is dropped while waiting for a key frame still returns its full length, so
        // the result does not tell the caller whether it was stored.
        EXPECT_EQ(static_cast<int>(video.size()), Write(video));
        EXPECT_EQ(static_cast<int>(audio.size()), Write(audio));
        if (i >= 10) {
            expected.push_back(video);
            expected.push_back(audio);
        }
    }
    // Before the stop the total is the 64-byte file header plus the stored frames; the dropped
    // ones do not count.
    EXPECT_EQ(static_cast<int>(64 + [&] {
                  size_t n = 0;
                  for (const auto& f : expected) n += f.size();
                  return n;
              }()),
              lib_.api.FGetTotalFrameSize(recorder_));
    recorder::RecordSummary summary{};
    // Filling the summary with 0xEE first means that the zeros expected below must have been
    // written by FStopRecord.
    std::memset(&summary, 0xEE, sizeof summary);
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, &summary));
    // Times are whole seconds. The first stored frame is at 320 ms and the last at 880 ms, so the
    // integer divisions give 0 and both times equal kT0.
    EXPECT_EQ(kT0 + 8 * 40 / 1000, summary.firstTime);
    EXPECT_EQ(kT0 + 18 * 40 / 1000, summary.lastTime);
    EXPECT_EQ(20, summary.zoneIndex);
    EXPECT_EQ(0, summary.zone9[0]);
    // The count starts at one and each stored key frame adds one, so two key frames give 3.
    EXPECT_EQ(1 + 2, summary.keyOrMarker);  // frames 10 and 20
    // Frames 10 to 24 make 15; audio frames are not counted.
    EXPECT_EQ(15u, summary.videoFrames);
    EXPECT_EQ(0u, summary.reserved20);
    EXPECT_EQ(std::filesystem::file_size(path), summary.bytes);

    ASSERT_TRUE(Play(path));
    EXPECT_EQ(expected, PlayAll());
    engine::RawFileInfo info{};
    ASSERT_EQ(1, adapter_->XGetRawFileInfo2(&info));
    EXPECT_EQ(3, info.keyFrameCount);
    EXPECT_EQ(static_cast<int64_t>(summary.firstTime), info.beginTime);
    VideoConfig video{};
    adapter_->XGetVideoConfig(&video);
    EXPECT_EQ(25, video.frameRate);
    EXPECT_EQ(70, video.resolution);
    EXPECT_EQ(5, video.bitRate) << "the caller's header value";
}

// After the coding changes, video and G.726 wait for the next key frame, while G.711 audio is
// stored all along. The order of expected matters, because the played list is compared element by
// element.
TEST_F(RawRecorderTest, ChangeOfCodingWaitsForAKeyFrameAndKeepsG711) {
    const auto mpeg4 = MakeClip(folder_.path, "mpeg4", 352, 288, 10);
    const auto h264 = MakeClip(folder_.path, "h264", 320, 240, 12);
    const std::string path = Path("switch.raw");
    ASSERT_EQ(1, lib_.api.FStartRecord(recorder_, path.c_str(), header_));
    std::vector<std::vector<uint8_t>> expected;
    int64_t ms = 0;
    for (const auto& payload : mpeg4) {
        expected.push_back(Frame(kFrameMpeg4, payload, ms += 40, 4));
        Write(expected.back());
    }
    // H.264 begins mid-stream: frames 5 to 9 are P slices, frame 10 has the SPS.
    for (size_t i = 5; i < h264.size(); ++i) {
        const auto video = Frame(kFrameH264, h264[i], ms += 40);
        const auto alaw = AudioFrame(kFrameG711A, 160, ms);
        const auto g726 = AudioFrame(kFrameG726_32, 80, ms);
        Write(video);
        Write(alaw);
        Write(g726);
        if (i >= 10) expected.push_back(video);
        expected.push_back(alaw);
        if (i >= 10) expected.push_back(g726);
    }
    recorder::RecordSummary summary{};
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, &summary));
    // All ten MPEG-4 frames and H.264 frames 10 and 11 make twelve.
    EXPECT_EQ(12u, summary.videoFrames);
    ASSERT_TRUE(Play(path));
    EXPECT_EQ(expected, PlayAll());
    // The header took the picture size from the MPEG-4 stream header.
    std::ifstream in(path, std::ios::binary);
    engine::RawFileHeader header;
    in.read(reinterpret_cast<char*>(&header), sizeof header);
    // The H.264 frames that follow carry resolution 70 and do not change the value set at the
    // start.
    EXPECT_EQ(4u, header.resolution);
}

// With the reset made after frame 2, the marker is the fourth item played, at index 3, and six
// pictures come back as seven frames.
TEST_F(RawRecorderTest, JpegFramesAreAllKeyFramesAndMarkersPlayAsHeaders) {
    const auto clip = MakeClip(folder_.path, "mjpeg", 320, 240, 6);
    const std::string path = Path("jpeg.raw");
    ASSERT_EQ(1, lib_.api.FStartRecord(recorder_, path.c_str(), header_));
    lib_.api.FResetFrameTime(recorder_);  // nothing to mark yet
    for (size_t i = 0; i < clip.size(); ++i) {
        Write(Frame(kFrameJpeg, clip[i], static_cast<int64_t>(i) * 40));
        if (i == 2) lib_.api.FResetFrameTime(recorder_);
    }
    recorder::RecordSummary summary{};
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, &summary));
    // One plus six key frames; the marker itself adds nothing to this count.
    EXPECT_EQ(7, summary.keyOrMarker);
    ASSERT_TRUE(Play(path));
    const auto frames = PlayAll();
    ASSERT_EQ(clip.size() + 1, frames.size());
    const auto* marker = reinterpret_cast<const FrameHeader*>(frames[3].data());
    // The length field leaves out the first 12 bytes of a frame, so 32 + 12 = 44, which is a bare
    // frame header without payload.
    EXPECT_EQ(44u, frames[3].size());
    EXPECT_EQ(32u, marker->length);
    EXPECT_TRUE(marker->IsTimeReset());
    EXPECT_EQ(kFrameJpeg, marker->Type);
}

// No key frame arrives, so neither the 64-byte file header nor a frame is written, and the reset
// has nothing to mark. The file is then just the 56-byte trailer, and the count stays at its
// starting value of 1.
TEST_F(RawRecorderTest, OnlyPredictedFramesLeaveATrailerAlone) {
    const auto clip = MakeClip(folder_.path, "h264", 320, 240, 10);
    const std::string path = Path("p-only.raw");
    ASSERT_EQ(1, lib_.api.FStartRecord(recorder_, path.c_str(), header_));
    for (size_t i = 1; i < clip.size(); ++i) Write(Frame(kFrameH264, clip[i], static_cast<int64_t>(i) * 40));
    lib_.api.FResetFrameTime(recorder_);
    recorder::RecordSummary summary{};
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, &summary));
    EXPECT_EQ(56u, std::filesystem::file_size(path));
    EXPECT_EQ(1, summary.keyOrMarker);
    EXPECT_EQ(0u, summary.firstTime);
    EXPECT_EQ(56u, summary.bytes);
}

TEST_F(RawRecorderTest, DrivePathsMakeFoldersButNeverDeleteAFile) {
    // Drive D: is mapped to the folder d under this root, so the path below ends up as
    // d/rec/cam1/a.raw. The variable has to be set before the test runs.
    const std::string root = std::getenv("DORIVAN_ROOT");
    ASSERT_EQ(1, lib_.api.FStartRecord(recorder_, "D:\\rec\\cam1\\a.raw", header_));
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, nullptr));
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/d/rec/cam1/a.raw"));

    // A file where a folder should be: the start fails and the file stays.
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the recorder tries the path.
        std::ofstream(root + "/d/blocked") << "keep me";
    }
    EXPECT_EQ(0, lib_.api.FStartRecord(recorder_, "D:\\blocked\\cam2\\b.raw", header_));
    std::ifstream kept(root + "/d/blocked");
    EXPECT_EQ("keep me", std::string(std::istreambuf_iterator<char>(kept), {}));
    // Having no open file gives -1, whereas a refused frame gives 0.
    EXPECT_EQ(-1, Write(Frame(kFrameJpeg, {0xFF, 0xD8}, 0))) << "no file open";

    // The UTF-16 form makes no folders.
    const std::u16string name = u"/ümlaut-\u65e5.raw";
    // Copying char by char into UTF-16 is right only while the folder path is plain ASCII.
    std::u16string wide(folder_.path.begin(), folder_.path.end());
    wide += name;
    std::vector<uint16_t> text(wide.begin(), wide.end());
    // The range copy above brings no terminator, and the function receives no length, so the zero
    // must be added by hand.
    text.push_back(0);
    ASSERT_EQ(1, lib_.api.FStartRecord2(recorder_, text.data(), header_));
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, nullptr));
    // The UTF-16 name must appear on disk as UTF-8: U+00FC becomes C3 BC and U+65E5 becomes E6 97
    // A5.
    EXPECT_TRUE(std::filesystem::exists(folder_.path + "/\xc3\xbcmlaut-\xe6\x97\xa5.raw"));
    std::u16string missing = std::u16string(folder_.path.begin(), folder_.path.end()) + u"/none/c.raw";
    std::vector<uint16_t> text2(missing.begin(), missing.end());
    text2.push_back(0);
    EXPECT_EQ(0, lib_.api.FStartRecord2(recorder_, text2.data(), header_));
}

// A refused call must leave the recorder usable and add nothing to the file, which the file size
// at the end proves.
TEST_F(RawRecorderTest, FramesLongerThanTheCallersBufferAreRefused) {
    const std::string path = Path("checked.raw");
    EXPECT_EQ(0, lib_.api.FStartRecord(recorder_, path.c_str(), nullptr)) << "a header is required";
    ASSERT_EQ(1, lib_.api.FStartRecord(recorder_, path.c_str(), header_));
    auto frame = Frame(kFrameJpeg, std::vector<uint8_t>(100, 0x11), 0);
    struct Case {
        int length;
        int result;
    };
    // The frame is 44 + 100 = 144 bytes. One byte too few, fewer than the 12 bytes that hold the
    // length field, and a negative length are refused; the exact 144 is stored.
    for (const Case& c : {Case{static_cast<int>(frame.size()) - 1, 0}, Case{11, 0}, Case{-5, 0},
                          Case{static_cast<int>(frame.size()), static_cast<int>(frame.size())}})
        EXPECT_EQ(c.result, lib_.api.FWriteData(recorder_, frame.data(), c.length)) << c.length;
    // A buffer longer than the frame: only the frame's own bytes are written.
    frame.resize(frame.size() + 30, 0xAB);
    // The return value is the caller's 174 bytes, although only 144 are stored.
    EXPECT_EQ(static_cast<int>(frame.size()), Write(frame));
    EXPECT_EQ(0, lib_.api.FWriteData(recorder_, nullptr, 100));
    auto noStart = frame;
    noStart[3] = 0xB3;
    EXPECT_EQ(0, Write(noStart)) << "no frame start code";
    auto bareHead = Frame(kFrameEvent, {}, 0);
    bareHead[8] = 0;  // length 0: a head with nothing behind it
    EXPECT_EQ(0, lib_.api.FWriteData(recorder_, bareHead.data(), 12));
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, nullptr));
    // Header 64, two stored frames of 144 and trailer 56 give 408 bytes; a refused frame that left
    // bytes behind would change the sum.
    EXPECT_EQ(64u + 2 * 144 + 56, std::filesystem::file_size(path));
    EXPECT_EQ(0, lib_.api.FWriteData(nullptr, frame.data(), 100));
    EXPECT_EQ(nullptr, lib_.api.FCreate(2));
}

}  // namespace
