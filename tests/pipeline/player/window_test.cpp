// A host plays ffmpeg's test stream through the NK* path into a window
// surface, as it is and dewarped; a PNG of each is kept under build/ for a
// person to look at.
#include <gtest/gtest.h>

#include <cairo.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "pipeline/fisheye/FishEyeViews.h"
#include "platform/window/Window.h"
#include "tests/pipeline/audio_support.h"
#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

struct LatestPicture {
    std::mutex lock;
    std::vector<uint8_t> bits;
    int width = 0, height = 0;
    uint32_t sequence = 0;
    std::atomic<int> count{0};

    // The player's image callback: keeps a copy of each picture handed out.
    static void Record(void* u, const media::FrameHeader* frame, const pipeline::player::PictureInfo* info,
                       const void* bits, int size, int width, int height) {
        if (!info || !bits) return;
        auto* self = static_cast<LatestPicture*>(u);
        std::lock_guard<std::mutex> g(self->lock);
        self->bits.assign(static_cast<const uint8_t*>(bits), static_cast<const uint8_t*>(bits) + size);
        self->width = width;
        self->height = height;
        if (frame) self->sequence = frame->sequence;
        self->count++;
    }
};

// ffmpeg's test picture at 25 a second as H.264 (a key frame every 10, no
// B-frames, the parameter sets before each key frame); the command's status.
int MakeClip(const std::string& path, const char* size, int seconds) {
    return audiotest::Run(std::string("ffmpeg -y -f lavfi -i testsrc=size=") + size + ":rate=25 -t " +
                          std::to_string(seconds) +
                          " -c:v libx264 -bf 0 -g 10 -x264-params repeat-headers=1 -pix_fmt yuv420p " + path);
}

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
    ASSERT_EQ(MakeClip(clip, "640x480", 4), 0);
    ASSERT_EQ(audiotest::Run("ffmpeg -y -i " + clip + " -f rawvideo -pix_fmt bgra " + frames), 0);
    const auto reference = audiotest::ReadFile(frames);
    const size_t frameBytes = 640 * 480 * 4;
    ASSERT_GE(reference.size(), frameBytes * 90);

    RecordingServer server(dir);
    ASSERT_TRUE(server.started);
    platform::Window window(platform::WindowOptions{.width = 640, .height = 480});
    CNVRSDK player;
    LatestPicture latest;
    auto play = [&](int pictures) {
        // Disconnecting clears the callbacks: set for each stream.
        player.SetImageCallBack(&latest, &LatestPicture::Record);
        player.SetRenderInfo({0, &window, 0, 0, 640, 480});
        player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port,
                                              "/stream?clip=" + clip + "&pace=20&end=hold"));
        ASSERT_EQ(player.Connect(), 1);
        ASSERT_EQ(player.StartStream(), 1);
        const int before = latest.count;
        ASSERT_TRUE(WaitFor([&] { return latest.count >= before + pictures; }, 20000));
        player.StopStream();  // the window now holds the last picture reported
    };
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
        ASSERT_GE(latest.sequence, 1u);
        const uint8_t* expected = reference.data() + (latest.sequence - 1) * frameBytes;
        EXPECT_GT(Psnr(latest.bits.data(), expected, 640 * 480), 40.0) << "frame " << latest.sequence;
        EXPECT_GT(windowPsnr(), 40.0) << "the window shows the picture";
    }
    keepPng("player_frame.png");

    // The same stream again with the fisheye view on.
    player.Disconnect();
    player.FishEye().SetMode(0);
    player.FishEye().Enable(1);
    play(10);
    {
        std::lock_guard<std::mutex> g(latest.lock);
        const auto size = pipeline::DewarpOutputSize(640, 480, 640, 480, true);
        ASSERT_EQ(latest.width, size.width);
        ASSERT_EQ(latest.height, size.height);
        const uint8_t* plain = reference.data() + (latest.sequence - 1) * frameBytes;
        EXPECT_LT(Psnr(latest.bits.data(), plain, 640 * 480), 25.0) << "the picture was dewarped";
        EXPECT_GT(windowPsnr(), 40.0) << "the window shows the dewarped picture";
    }
    keepPng("player_frame_dewarped.png");

    // A snapshot while fisheye is on holds the dewarped picture, not the circle.
    const std::string name = player.Snapshot2(0, "", 0, dir.path.c_str());
    ASSERT_FALSE(name.empty());
    const auto bmp = audiotest::ReadFile(dir.File(name + ".bmp"));
    ASSERT_EQ(bmp.size(), 54u + frameBytes);
    {
        std::lock_guard<std::mutex> g(latest.lock);
        EXPECT_GT(Psnr(bmp.data() + 54, latest.bits.data(), 640 * 480), 40.0);
    }
    player.Disconnect();
}

// A host shows the last picture again after every fisheye move while the
// stream is idle: the views are dewarped anew from the source picture, never
// the fisheye circle drawn as it is.
TEST(PlayerWindow, ShowingTheLastPictureAgainDewarpsItWithTheViewsAsTheyAreNow) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    httptest::TempDir dir;
    const std::string clip = dir.File("clip.h264");
    ASSERT_EQ(MakeClip(clip, "640x480", 1), 0);
    RecordingServer server(dir);
    ASSERT_TRUE(server.started);
    // A window smaller than the picture: the dewarped views are its size.
    platform::Window window(platform::WindowOptions{.width = 320, .height = 240});
    CNVRSDK player;
    LatestPicture latest;
    player.SetImageCallBack(&latest, &LatestPicture::Record);
    player.FishEye().SetMode(0);
    player.FishEye().Enable(1);
    player.SetRenderInfo({0, &window, 0, 0, 320, 240});
    player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port,
                                          "/stream?clip=" + clip + "&pace=10&end=hold&hold=100"));
    ASSERT_EQ(player.Connect(), 1);
    ASSERT_EQ(player.StartStream(), 1);
    ASSERT_TRUE(WaitFor([&] { return latest.count >= 25; }, 90000));  // the whole clip; the stream is idle now
    const auto size = pipeline::DewarpOutputSize(640, 480, 320, 240, true);
    std::vector<uint8_t> before;
    {
        std::lock_guard<std::mutex> g(latest.lock);
        ASSERT_EQ(latest.width, size.width);
        before = latest.bits;
    }

    player.FishEye().SetPanTiltZoom(0, 6000, 3000, 200);
    const int shown = latest.count;
    player.ShowLastFrame(1);
    ASSERT_TRUE(WaitFor([&] { return latest.count > shown; }, 30000));
    {
        std::lock_guard<std::mutex> g(latest.lock);
        ASSERT_EQ(latest.width, size.width) << "the circle was drawn as it is";
        ASSERT_EQ(latest.height, size.height);
        const size_t pixels = size_t(size.width) * size.height;
        ASSERT_EQ(latest.bits.size(), pixels * 4);
        EXPECT_LT(Psnr(latest.bits.data(), before.data(), pixels), 25.0) << "the view moved";
        auto access = window.LockSurface();
        std::vector<uint8_t> inWindow(pixels * 4);
        for (int y = 0; y < size.height; ++y)
            std::memcpy(&inWindow[size_t(y) * size.width * 4], access.Data() + y * access.Stride(), size.width * 4);
        EXPECT_GT(Psnr(inWindow.data(), latest.bits.data(), pixels), 40.0) << "the window shows the views";
    }
    player.Disconnect();
}

// The renderer's other drawings as the player drives them: a digital zoom
// with its picture-in-picture, and the fisheye views' outlines over the
// source picture in that picture-in-picture.
TEST(PlayerWindow, DrawsDigitalZoomAndFisheyeOutlinesThroughTheRenderer) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    httptest::TempDir dir;
    const std::string clip = dir.File("clip.h264");
    ASSERT_EQ(MakeClip(clip, "640x480", 2), 0);
    RecordingServer server(dir);
    ASSERT_TRUE(server.started);
    platform::Window window(platform::WindowOptions{.width = 640, .height = 480});
    CNVRSDK player;
    LatestPicture latest;
    constexpr int kPipX = 480, kPipY = 360, kPipWidth = 160, kPipHeight = 120;
    auto play = [&](auto&& settings) {
        player.SetImageCallBack(&latest, &LatestPicture::Record);
        player.SetRenderInfo({0, &window, 0, 0, 640, 480});
        player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port,
                                              "/stream?clip=" + clip + "&pace=20&end=hold"));
        ASSERT_EQ(player.Connect(), 1);
        settings();
        ASSERT_EQ(player.StartStream(), 1);
        const int before = latest.count;
        ASSERT_TRUE(WaitFor([&] { return latest.count >= before + 8; }, 20000));
        player.StopStream();
    };
    // PSNR of a window region against the picture sampled through a mapping.
    auto regionPsnr = [&](int x0, int y0, int x1, int y1, auto&& pictureXY) {
        auto access = window.LockSurface();
        double sum = 0;
        size_t n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const auto [px, py] = pictureXY(x, y);
                const uint8_t* want = latest.bits.data() + (size_t(py) * 640 + px) * 4;
                const uint8_t* got = access.Data() + y * access.Stride() + x * 4;
                for (int c = 0; c < 3; ++c, ++n) sum += double(want[c] - got[c]) * (want[c] - got[c]);
            }
        return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / n));
    };

    // Zoomed on the top-left quarter (the host counts from the top edge):
    // twice its size in the window, the whole picture in the inset.
    play([&] {
        player.SetSourceSizeForTesting(640, 480);
        player.EnableDigitalPTZMode(1);
        player.DigitalPTZTo(0, 0, 320, 240);
        player.DigitalPTZPIPSize(kPipX, kPipY, kPipWidth, kPipHeight);
    });
    {
        std::lock_guard<std::mutex> g(latest.lock);
        ASSERT_EQ(latest.width, 640);
        EXPECT_GT(regionPsnr(0, 0, 640, kPipY - 2, [](int x, int y) { return std::pair{x / 2, y / 2}; }), 30.0)
            << "the zoomed quarter fills the window";
        EXPECT_GT(regionPsnr(kPipX + 2, kPipY + 2, 640 - 2, 480 - 2,
                             [&](int x, int y) { return std::pair{(x - kPipX) * 4, (y - kPipY) * 4}; }),
                  20.0)
            << "the inset shows the whole picture";
    }
    player.Disconnect();

    // Fisheye with its sub-window: the dewarped picture fills the window and
    // the views' outlines are drawn in red over the source in the inset.
    player.FishEye().SetMode(0);
    player.FishEye().Enable(1);
    player.FishEye().EnableSubWindow(1);
    play([&] {
        player.EnableDigitalPTZMode(0);
        player.DigitalPTZPIPSize(kPipX, kPipY, kPipWidth, kPipHeight);
    });
    pipeline::FishEyeCoordinateRecord outline;
    player.FishEye().GetViewOutline(0, &outline);
    ASSERT_GT(outline.count, 0);
    int red = 0;
    {
        auto access = window.LockSurface();
        for (int i = 0; i < outline.count; ++i) {
            const int x = kPipX + kPipWidth * outline.points[i][0] / 640;
            const int y = kPipY + kPipHeight * outline.points[i][1] / 480;
            if (x >= 640 || y >= 480) {
                ++red;  // on the window's edge, nothing to see
                continue;
            }
            const uint8_t* p = access.Data() + y * access.Stride() + x * 4;
            red += p[2] == 255 && p[1] == 0 && p[0] == 0;
        }
    }
    EXPECT_GE(red, outline.count * 3 / 4) << "the first view's outline lies in the inset";
    player.Disconnect();
}

// A drawing held inside its after-render step, as a loaded machine holds a
// decode: the host's window thread moves the picture within the same window
// without waiting for it, and waits for it only when the picture moves to
// another window (which the host may destroy once it is told).
struct HeldDrawing {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false, inside = false, released = false;

    static int AfterRender(void* user, cairo_t*) {
        auto* self = static_cast<HeldDrawing*>(user);
        std::unique_lock<std::mutex> g(self->lock);
        if (!self->holding) return 0;
        self->holding = false;
        self->inside = true;
        self->changed.notify_all();
        // Bounded, so that a host that waits for this drawing still ends.
        self->changed.wait_for(g, std::chrono::seconds(60), [&] { return self->released; });
        self->inside = false;
        self->changed.notify_all();
        return 0;
    }
    void HoldNext() {
        std::lock_guard<std::mutex> g(lock);
        holding = true;
        released = false;
    }
    bool WaitInside() {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(60), [&] { return inside; });
    }
    bool Inside() {
        std::lock_guard<std::mutex> g(lock);
        return inside;
    }
    void Release() {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        changed.notify_all();
    }
};

}  // namespace

TEST(PlayerWindow, ANewPlaceInTheSameWindowDoesNotWaitForADrawingUnderWay) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    httptest::TempDir dir;
    const std::string clip = dir.File("clip.h264");
    ASSERT_EQ(MakeClip(clip, "320x240", 4), 0);
    RecordingServer server(dir);
    ASSERT_TRUE(server.started);
    platform::Window window(platform::WindowOptions{.width = 320, .height = 240});
    platform::Window other(platform::WindowOptions{.width = 320, .height = 240});
    CNVRSDK player;
    HeldDrawing held;
    player.SetAfterRenderCallBack(&held, &HeldDrawing::AfterRender);
    player.SetRenderInfo({0, &window, 0, 0, 320, 240});
    player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port,
                                          "/stream?clip=" + clip + "&pace=40&end=hold"));
    ASSERT_EQ(player.Connect(), 1);
    ASSERT_EQ(player.StartStream(), 1);

    held.HoldNext();
    ASSERT_TRUE(held.WaitInside());
    player.SetRenderInfo({0, &window, 10, 10, 160, 120});
    EXPECT_TRUE(held.Inside()) << "a new place in the same window waited for the drawing";
    held.Release();

    held.HoldNext();
    ASSERT_TRUE(held.WaitInside());
    std::atomic<bool> returnedInside{true};
    std::thread mover([&] {
        player.SetRenderInfo({0, &other, 0, 0, 320, 240});
        returnedInside = held.Inside();
    });
    // Released whether or not the mover has asked yet: asked before, it
    // must still be waiting; asked after, there is nothing to wait for.
    held.Release();
    mover.join();
    EXPECT_FALSE(returnedInside) << "the picture moved to another window while a drawing into the old one went on";
    player.Disconnect();
}
