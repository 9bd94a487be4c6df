// Snapshots of the last drawn picture: the host's buffer, BMP files read back
// by Python, the encoded formats read by ffprobe, and the dewarped picture.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

// Each test begins with a key frame and a P frame already drawn and the stream held open, so the
// last picture is the P frame's.
class PlayerSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(server.started);
        player.SetVideoStage(std::make_unique<FakeStage>(stageLog));
        player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port,
                                              "/stream?script=I,P&end=hold"));
        ASSERT_EQ(player.Connect(), 1);
        ASSERT_EQ(player.StartStream(), 1);
        // Counts drawings rather than decodes, because a snapshot shows the last picture drawn.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> g(stageLog.lock);
            return stageLog.draws == 2;
        }));
    }
    void TearDown() override { player.Disconnect(); }

    // Four bytes a pixel: 6 x 3 x 4 = 72.
    static constexpr int kImageSize = FakeStage::kWidth * FakeStage::kHeight * 4;
    httptest::TempDir dir;
    RecordingServer server{dir};
    FakeStage::Log stageLog;
    CNVRSDK player;
};

// The picture starts at byte 44, so the smallest buffer is 44 + 72 = 116 bytes. With 115 the call
// returns 0.
TEST_F(PlayerSnapshot, BufferMustHoldTheHeaderAndThePicture) {
    std::vector<uint8_t> buffer(44 + kImageSize);
    EXPECT_EQ(player.Snapshot(buffer.data(), static_cast<int>(buffer.size()) - 1), 0);
    ASSERT_EQ(player.Snapshot(buffer.data(), static_cast<int>(buffer.size())), 1);
    pipeline::player::PictureInfo info;
    std::memcpy(&info, buffer.data(), sizeof info);
    EXPECT_EQ(info.headerSize, 40u);
    EXPECT_EQ(info.width, FakeStage::kWidth);
    // A negative height means that the rows run from the top down, as in a Windows bitmap header.
    EXPECT_EQ(info.height, -FakeStage::kHeight);
    EXPECT_EQ(info.bitCount, 32);
    EXPECT_EQ(info.imageSize, static_cast<uint32_t>(kImageSize));
    // The stand-in decoder marks each picture with its payload length: the
    // last picture is the P frame's (8 bytes).
    EXPECT_EQ(buffer[44], 8);
}

// The picture must come from memory that the player keeps for itself; one read from the decoder's
// buffer would no longer hold these bytes after the stop.
TEST_F(PlayerSnapshot, LastPictureOutlivesTheDecoder) {
    player.StopStream();  // the decoder is released and its buffer overwritten
    std::vector<uint8_t> buffer(44 + kImageSize);
    ASSERT_EQ(player.Snapshot(buffer.data(), static_cast<int>(buffer.size())), 1);
    EXPECT_EQ(buffer[44], 8);
    EXPECT_EQ(buffer[45], 15);
}

// Built without the fixture, whose SetUp has already drawn both frames by the time a test body
// could set a callback.
TEST(PlayerSnapshotLock, PicturesDecodedButNotDrawnLeaveTheLastPictureAlone) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    httptest::TempDir dir;
    RecordingServer server(dir);
    ASSERT_TRUE(server.started);
    FakeStage::Log stageLog;
    CNVRSDK player;
    // The log is declared before the player, so it is still there when the player and its stage
    // are destroyed.
    player.SetVideoStage(std::make_unique<FakeStage>(stageLog));
    // Drawing stops after the first picture; the P frames are still decoded
    // (into the decoder's same buffer) but not drawn.
    player.SetImageCallBack(&player, [](void* u, const media::FrameHeader*, const pipeline::player::PictureInfo*,
                                        const void*, int, int, int) { static_cast<CNVRSDK*>(u)->EnableRender(0); });
    player.SetNVRMediaConfig(
        ServerSource(pipeline::player::kModeServerLive, server.port, "/stream?script=I,P,P&end=hold"));
    ASSERT_EQ(player.Connect(), 1);
    ASSERT_EQ(player.StartStream(), 1);
    // Waits on decodes here, since the number of drawings stays at 1. Once all three are through,
    // the decoder's buffer holds a P frame, and a snapshot that shared it would show 8 instead of
    // 30.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(stageLog.lock);
        return stageLog.decodedLengths.size() == 3;
    }));
    std::vector<uint8_t> buffer(44 + FakeStage::kWidth * FakeStage::kHeight * 4);
    ASSERT_EQ(player.Snapshot(buffer.data(), static_cast<int>(buffer.size())), 1);
    EXPECT_EQ(buffer[44], 30);  // the key frame's payload: SPS, PPS and IDR
    {
        std::lock_guard<std::mutex> g(stageLog.lock);
        // The first frame is decoded with format 2. The two that follow the callback's
        // EnableRender(0) get 0 and are never drawn.
        EXPECT_EQ(stageLog.decodedFormats, (std::vector<int>{2, 0, 0}));
        EXPECT_EQ(stageLog.draws, 1);
    }
    player.Disconnect();
}

// Snapshot2 returns the bare name, with neither directory nor extension, so the test adds both to
// find the file.
TEST_F(PlayerSnapshot, BmpFileAsPythonReadsIt) {
    const std::string name = player.Snapshot2(0, "", 0, dir.path.c_str());
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(player.Snapshot2(0, "", 0, (dir.path + "/").c_str()), name);  // one path either way
    const std::string file = dir.File(name + ".bmp");
    const std::string check = dir.File("check.py");
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // script is complete before Python starts. For this picture the file must be 54 + 72 = 126
    // bytes long.
    std::ofstream(check) << "import struct, sys\n"
                            "d = open(sys.argv[1], 'rb').read()\n"
                            "assert d[:2] == b'BM', d[:2]\n"
                            "size, r1, r2, offset = struct.unpack('<IHHI', d[2:14])\n"
                            "hs, w, h, planes, bits, comp, image = struct.unpack('<IiiHHII', d[14:38])\n"
                            "assert size == len(d) == 54 + image, (size, len(d), image)\n"
                            "assert (offset, hs, planes, comp) == (54, 40, 1, 0)\n"
                            "assert (w, h, bits) == (6, -3, 32), (w, h, bits)\n"
                            "assert image == 6 * 3 * 4\n";
    // A failed assert makes Python exit with a non-zero status, which is all that is checked here.
    EXPECT_EQ(std::system(("/usr/bin/python3 " + check + " " + file).c_str()), 0);
}

TEST_F(PlayerSnapshot, EncodedFormatsAreWhatTheirNamesSay) {
    const struct {
        int format;
        const char* extension;
        const char* codec;
    } cases[] = {{1, ".jpg", "mjpeg"}, {2, ".gif", "gif"}, {3, ".tiff", "tiff"}, {4, ".png", "png"}};
    for (const auto& c : cases) {
        const std::string name = player.Snapshot2(c.format, "caption", 1, dir.path.c_str());
        // An empty name means that no file was written, so the loop stops before it probes a path
        // that doesn't exist.
        ASSERT_FALSE(name.empty()) << c.extension;
        const std::string file = dir.File(name + c.extension);
        const std::string probe = dir.File("probe.txt");
        ASSERT_EQ(std::system(("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + file +
                               " > " + probe)
                                  .c_str()),
                  0);
        std::ifstream in(probe);
        std::string line;
        std::getline(in, line);
        // ffprobe prints codec, width and height as one line, for example "png,6,3".
        EXPECT_EQ(line, std::string(c.codec) + ",6,3") << c.extension;
    }
}

// This player has never connected, so there is no last picture: the file form answers with an
// empty name and the buffer form with 0.
TEST(PlayerSnapshotEmpty, NoPictureNoFile) {
    httptest::TempDir dir;
    CNVRSDK player;
    EXPECT_EQ(player.Snapshot2(0, "", 0, dir.path.c_str()), "");
    char buffer[64];
    EXPECT_EQ(player.Snapshot(buffer, sizeof buffer), 0);
}

}  // namespace
