// The player's live HTTP mode against a camera's MJPEG stream: ffmpeg's HTTP
// server, both as ffmpeg labels the answer (plain bytes) and as cameras do
// (multipart). Pictures are decoded and drawn, the size is reported once,
// every picture brings a time code, and the camera dying is a link loss.
// Below, the receiver's choice between multipart and plain bytes for
// unlabelled answers, fed from memory.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>

#include "platform/window/Window.h"
#include "tests/pipeline/audio_support.h"
#include "tests/pipeline/peers/mjpeg_camera.h"
#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

constexpr int kWidth = 704;
constexpr int kHeight = 480;

// What the player's callbacks saw, from its two threads.
struct Seen {
    std::mutex lock;
    std::vector<std::array<int, 3>> resolutions;  // code, width, height
    std::vector<std::pair<int64_t, int>> timeCodes;
    std::map<uint32_t, std::string> jpegs;  // the last few payloads by sequence
    std::vector<uint8_t> picture;           // the last picture drawn
    uint32_t pictureSequence = 0;
    int pictureWidth = 0, pictureHeight = 0;
    std::atomic<int> pictures{0};
    std::atomic<int> losses{0};

    void Attach(CNVRSDK& player) {
        player.SetResolutionChangeCallBack(this, [](void* u, int code, int width, int height) {
            auto* self = static_cast<Seen*>(u);
            std::lock_guard<std::mutex> g(self->lock);
            self->resolutions.push_back({code, width, height});
        });
        player.SetTimeCodeCallBack(this, [](void* u, int64_t seconds, int milliseconds, int, int) {
            auto* self = static_cast<Seen*>(u);
            std::lock_guard<std::mutex> g(self->lock);
            self->timeCodes.emplace_back(seconds, milliseconds);
            return 0;
        });
        player.SetRawDataCallBack(this, [](void* u, int, const media::FrameHeader* frame, int length) {
            if (frame->Type != media::kFrameJpeg || length <= 44) return;
            auto* self = static_cast<Seen*>(u);
            std::lock_guard<std::mutex> g(self->lock);
            self->jpegs[frame->sequence].assign(reinterpret_cast<const char*>(frame) + 44, length - 44);
            while (self->jpegs.size() > 64) self->jpegs.erase(self->jpegs.begin());
        });
        player.SetImageCallBack(this, [](void* u, const media::FrameHeader* frame,
                                         const pipeline::player::PictureInfo* info, const void* bits, int size,
                                         int width, int height) {
            if (!info || !bits) return;
            auto* self = static_cast<Seen*>(u);
            std::lock_guard<std::mutex> g(self->lock);
            self->picture.assign(static_cast<const uint8_t*>(bits), static_cast<const uint8_t*>(bits) + size);
            self->pictureSequence = frame->sequence;
            self->pictureWidth = width;
            self->pictureHeight = height;
            self->pictures++;
        });
        player.SetNetworkLossCallBack(this, [](void* u) {
            static_cast<Seen*>(u)->losses++;
            return 0;
        });
    }
};

double Psnr(const uint8_t* a, const uint8_t* b, size_t pixels) {
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) sum += std::pow(double(a[i * 4 + c]) - double(b[i * 4 + c]), 2);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / double(pixels * 3)));
}

class PlayerMjpeg : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }
    httptest::TempDir dir;
};

TEST_P(PlayerMjpeg, CameraPicturesAreDecodedDrawnAndTimed) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    const int port = httptest::FreePort();
    mjpegtest::MjpegCamera camera;
    ASSERT_TRUE(camera.Start(port, GetParam()));

    platform::Window window(platform::WindowOptions{.width = kWidth, .height = kHeight});
    CNVRSDK player;
    Seen seen;
    seen.Attach(player);
    player.SetRenderInfo({0, &window, 0, 0, kWidth, kHeight});
    const int64_t before = std::time(nullptr);
    player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, port, mjpegtest::MjpegCamera::Path()));
    ASSERT_EQ(player.Connect(), 1);
    ASSERT_EQ(player.StartStream(), 1);
    ASSERT_TRUE(WaitFor([&] { return seen.pictures >= 12; }, 30000)) << seen.pictures;
    player.StopStream();  // the window keeps the last picture reported
    const int64_t after = std::time(nullptr);

    std::lock_guard<std::mutex> g(seen.lock);
    // One size for the whole stream; JPEG parts carry no resolution code.
    ASSERT_EQ(seen.resolutions.size(), 1u);
    EXPECT_EQ(seen.resolutions[0], (std::array<int, 3>{0, kWidth, kHeight}));
    EXPECT_EQ(seen.pictureWidth, kWidth);
    EXPECT_EQ(seen.pictureHeight, kHeight);

    // Every picture came with a time code of the local clock, in order.
    ASSERT_GE(seen.timeCodes.size(), 12u);
    for (size_t i = 0; i < seen.timeCodes.size(); ++i) {
        const auto [seconds, milliseconds] = seen.timeCodes[i];
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, after);
        EXPECT_GE(milliseconds, 0);
        EXPECT_LT(milliseconds, 1000);
        if (i > 0) {
            const auto [lastSeconds, lastMilliseconds] = seen.timeCodes[i - 1];
            EXPECT_GE(seconds * 1000 + milliseconds, lastSeconds * 1000 + lastMilliseconds);
        }
    }

    // The picture is ffmpeg's own decoding of the JPEG the camera sent.
    ASSERT_TRUE(seen.jpegs.count(seen.pictureSequence)) << seen.pictureSequence;
    const std::string jpeg = dir.File("picture.jpg"), raw = dir.File("picture.bgra");
    std::ofstream(jpeg, std::ios::binary) << seen.jpegs[seen.pictureSequence];
    ASSERT_EQ(audiotest::Run("ffmpeg -y -i " + jpeg + " -f rawvideo -pix_fmt bgra " + raw), 0);
    const auto reference = audiotest::ReadFile(raw);
    ASSERT_EQ(reference.size(), size_t{kWidth} * kHeight * 4);
    ASSERT_EQ(seen.picture.size(), reference.size());
    EXPECT_GT(Psnr(seen.picture.data(), reference.data(), size_t{kWidth} * kHeight), 35.0);

    // ... and the window shows it. The surface is let go before the player
    // is called again: its drawing takes the surface under the picture lock.
    std::vector<uint8_t> shown(size_t{kWidth} * kHeight * 4);
    {
        auto surface = window.LockSurface();
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(&shown[size_t(y) * kWidth * 4], surface.Data() + y * surface.Stride(), kWidth * 4);
    }
    EXPECT_GT(Psnr(shown.data(), seen.picture.data(), size_t{kWidth} * kHeight), 40.0);
    EXPECT_EQ(seen.losses, 0) << "a stop is no loss";
    player.Disconnect();
}

TEST_P(PlayerMjpeg, TheCameraDyingIsOneLinkLoss) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    const int port = httptest::FreePort();
    mjpegtest::MjpegCamera camera;
    ASSERT_TRUE(camera.Start(port, GetParam()));
    CNVRSDK player;
    FakeStage::Log log;
    player.SetVideoStage(std::make_unique<FakeStage>(log));
    Seen seen;
    seen.Attach(player);
    player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, port, mjpegtest::MjpegCamera::Path()));
    ASSERT_EQ(player.Connect(), 1);
    ASSERT_EQ(player.StartStream(), 1);
    ASSERT_TRUE(WaitFor([&] { return seen.pictures >= 3; }, 30000));
    camera.Kill();
    ASSERT_TRUE(WaitFor([&] { return seen.losses >= 1 && player.Running() == 0; }, 20000));
    player.StopStream();
    EXPECT_EQ(seen.losses, 1);
    player.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(AnswerLabels, PlayerMjpeg, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("LabelledMultipart") : std::string("LabelledAsBytes");
                         });

// A text part in the stream carries no frame header: it is neither read as
// an event nor handed to the raw-data callback; the frames around it are.
TEST(PlayerLiveHttp, TextPartsAreNotReadAsFrames) {
    httptest::TempDir dir;
    httptest::PeerProcess server;
    ASSERT_TRUE(server.Start({"/usr/bin/python3", std::string(DORIVAN_SOURCE_DIR) + "/tests/pipeline/peers/text_part_server.py"}));
    const std::string line = server.ReadLine();
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    CNVRSDK player;
    FakeStage::Log log;
    player.SetVideoStage(std::make_unique<FakeStage>(log));
    Recorder recorder;
    recorder.Attach(player);
    player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, std::atoi(line.c_str() + 5), "/stream"));
    ASSERT_EQ(player.Connect(), 1);
    ASSERT_EQ(player.StartStream(), 1);
    ASSERT_TRUE(WaitFor([&] { return !recorder.Events().empty(); }));
    player.StopStream();
    EXPECT_EQ(recorder.Events(), std::vector<std::string>{"motion 3 0"});
    std::lock_guard<std::mutex> g(recorder.lock);
    EXPECT_EQ(recorder.rawTypes, std::vector<int>{0}) << "only the event frame";
    player.Disconnect();
}

}  // namespace
