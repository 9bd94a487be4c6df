// A host plays ffmpeg's test stream through the NK* path into a window
// surface, as it is and dewarped; a PNG of each is kept under build/ for a
// person to look at.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstring>

#include "pipeline/fisheye/FishEyeViews.h"
#include "platform/Window.h"
#include "tests/pipeline/audio_support.h"
#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

// Filled by the image callback and compared by the test, both under the lock. The count is atomic
// so that waiting for pictures needs no lock.
struct LatestPicture {
    std::mutex lock;
    std::vector<uint8_t> bits;
    int width = 0, height = 0;
    uint32_t sequence = 0;
    std::atomic<int> count{0};
};

// Peak signal-to-noise ratio in decibels over the first three bytes of each four-byte pixel; the
// fourth is ignored. Equal pictures give 99, which also avoids dividing by zero. A difference of 2
// in every channel means a squared error of 4 and about 42 dB, so the limit of 40 used below
// allows roughly 2.5 levels.
double Psnr(const uint8_t* a, const uint8_t* b, size_t pixels) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c, ++n) sum += double(a[i * 4 + c] - b[i * 4 + c]) * (a[i * 4 + c] - b[i * 4 + c]);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / n));
}

TEST(PlayerWindow, PlaysTheTestStreamIntoAWindowAsItIsAndDewarped) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    httptest::TempDir dir;
    const std::string clip = dir.File("clip.h264");
    const std::string frames = dir.File("frames.bgra");
    // Four seconds at 25 frames make 100 pictures. Without B-frames the coded order is the display
    // order, which lets a frame's sequence number serve as an index into the reference pictures.
    ASSERT_EQ(audiotest::Run("ffmpeg -y -f lavfi -i testsrc=size=640x480:rate=25 -t 4 -c:v libx264 -bf 0 -g 10 "
                             "-x264-params repeat-headers=1 -pix_fmt yuv420p " + clip),
              0);
    ASSERT_EQ(audiotest::Run("ffmpeg -y -i " + clip + " -f rawvideo -pix_fmt bgra " + frames), 0);
    const auto reference = audiotest::ReadFile(frames);
    const size_t frameBytes = 640 * 480 * 4;
    ASSERT_GE(reference.size(), frameBytes * 90);

    RecordingServer server(dir);
    ASSERT_TRUE(server.started);
    platform::Window window(platform::WindowOptions{.width = 640, .height = 480});
    CNVRSDK player;
    LatestPicture latest;
    // Used for both streams. A failed ASSERT in here leaves only the lambda, not the test.
    auto play = [&](int pictures) {
        // Disconnecting clears the callbacks: set for each stream.
    player.SetImageCallBack(&latest, [](void* u, const media::FrameHeader* frame,
                                            const pipeline::player::PictureInfo* info, const void* bits, int size,
                                            int width, int height) {
            if (!info || !bits) return;
            auto* self = static_cast<LatestPicture*>(u);
            std::lock_guard<std::mutex> g(self->lock);
            // Copied so that the test can compare the picture after the callback has returned.
            self->bits.assign(static_cast<const uint8_t*>(bits), static_cast<const uint8_t*>(bits) + size);
            self->width = width;
            self->height = height;
            self->sequence = frame->sequence;
            self->count++;
        });
        player.SetRenderInfo({0, &window, 0, 0, 640, 480});
        player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port,
                                              "/stream?clip=" + clip + "&pace=20&end=hold"));
        ASSERT_EQ(player.Connect(), 1);
        ASSERT_EQ(player.StartStream(), 1);
        // The count runs on across streams, so the wait is for new pictures on top of those
        // already seen.
        const int before = latest.count;
        ASSERT_TRUE(WaitFor([&] { return latest.count >= before + pictures; }, 20000));
        player.StopStream();  // the window now holds the last picture reported
    };
    // The caller must already hold latest.lock: this reads latest.bits without taking it, and
    // locking again here would deadlock. Rows are copied one at a time because the surface's
    // stride may be larger than the 2560 bytes of a row.
    auto windowPsnr = [&] {
        auto access = window.LockSurface();
        std::vector<uint8_t> shown(640 * 480 * 4);
        for (int y = 0; y < 480; ++y) std::memcpy(&shown[y * 640 * 4], access.Data() + y * access.Stride(), 640 * 4);
        return Psnr(shown.data(), latest.bits.data(), 640 * 480);
    };
    auto keepPng = [&](const char* name) {
        auto access = window.LockSurface();
        EXPECT_EQ(cairo_surface_write_to_png(access.Surface(), (std::string(DORIVAN_BINARY_DIR) + "/" + name).c_str()),
                  CAIRO_STATUS_SUCCESS);
    };

    play(20);
    {
        std::lock_guard<std::mutex> g(latest.lock);
        ASSERT_EQ(latest.width, 640);
        ASSERT_EQ(latest.height, 480);
        // Sequences count from 1 and the reference from 0. A sequence of 0 would wrap around in
        // the subtraction below; 21 picks the picture that starts at 20 * 1,228,800 bytes.
        ASSERT_GE(latest.sequence, 1u);
        const uint8_t* expected = reference.data() + (latest.sequence - 1) * frameBytes;
        EXPECT_GT(Psnr(latest.bits.data(), expected, 640 * 480), 40.0) << "frame " << latest.sequence;
        EXPECT_GT(windowPsnr(), 40.0) << "the window shows the picture";
    }
    keepPng("player_frame.png");

    // The same stream again with the fisheye view on.
    player.Disconnect();
    // Switched on before the stream starts, so the ten pictures waited for next come out dewarped.
    player.FishEye().SetMode(0);
    player.FishEye().Enable(1);
    play(10);
    {
        std::lock_guard<std::mutex> g(latest.lock);
        const auto size = pipeline::DewarpOutputSize(640, 480, 640, 480, true);
        ASSERT_EQ(latest.width, size.width);
        ASSERT_EQ(latest.height, size.height);
        // The same frame without dewarping. Below 25 dB the typical difference is more than 14
        // levels, far beyond what coding or conversion loss explains at the 40 dB asked for above.
        const uint8_t* plain = reference.data() + (latest.sequence - 1) * frameBytes;
        EXPECT_LT(Psnr(latest.bits.data(), plain, 640 * 480), 25.0) << "the picture was dewarped";
        EXPECT_GT(windowPsnr(), 40.0) << "the window shows the dewarped picture";
    }
    keepPng("player_frame_dewarped.png");

    // A snapshot while fisheye is on holds the dewarped picture, not the circle.
    const std::string name = player.Snapshot2(0, "", 0, dir.path.c_str());
    ASSERT_FALSE(name.empty());
    const auto bmp = audiotest::ReadFile(dir.File(name + ".bmp"));
    // A BMP starts with a 14-byte file header and a 40-byte info header; the rest is exactly one
    // 640 x 480 picture at four bytes a pixel. Comparing straight from byte 54 also checks that
    // the rows are in the callback's order.
    ASSERT_EQ(bmp.size(), 54u + frameBytes);
    {
        std::lock_guard<std::mutex> g(latest.lock);
        EXPECT_GT(Psnr(bmp.data() + 54, latest.bits.data(), 640 * 480), 40.0);
    }
    player.Disconnect();
}

}  // namespace
