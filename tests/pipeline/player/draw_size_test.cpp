// A player whose window alone sees the picture has it converted at the size
// it is drawn: what it asks of the decoder in every case, the window against
// the renderer's drawing of the whole picture, and the whole picture kept
// for snapshots and the image callback, across a window resize and a change
// of the stream's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "pipeline/render/RenderExports.h"
#include "platform/window/Window.h"
#include "tests/pipeline/audio_support.h"
#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

using Size = FakeStage::Size;

// Streams `script` from the peer into a fake stage whose pictures are
// `pictureSize`, drawing into `window` at `target`, until `decodes` frames
// were decoded. `settings` runs before the stream starts.
struct FakeRun {
    httptest::TempDir dir;
    RecordingServer server{dir};
    FakeStage::Log log;
    platform::Window window{platform::WindowOptions{.width = 640, .height = 480}};
    CNVRSDK player;

    std::atomic<int> reportedWidth{0}, reportedHeight{0};  // the fisheye resolution-change callback's

    FakeRun(Size pictureSize, Size target, bool stretch) {
        log.pictureSize = pictureSize;
        player.SetFisheyeResolutionChangeCallBack(this, [](void* u, int width, int height) {
            static_cast<FakeRun*>(u)->reportedWidth = width;
            static_cast<FakeRun*>(u)->reportedHeight = height;
        });
        player.SetVideoStage(std::make_unique<FakeStage>(log));
        player.SetRenderInfo({0, &window, 0, 0, target.first, target.second});
        player.EnableStretchMode(stretch ? 1 : 0);
    }
    ~FakeRun() { player.Disconnect(); }
    bool Play(const std::string& query, size_t decodes) {
        if (!server.started) return false;
        player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port, "/stream?" + query));
        if (player.Connect() != 1 || player.StartStream() != 1) return false;
        return WaitFor([&] { return Decodes() >= decodes; });
    }
    size_t Decodes() {
        std::lock_guard<std::mutex> g(log.lock);
        return log.decodedLengths.size();
    }
};

void IgnoreImage(void*, const media::FrameHeader*, const pipeline::player::PictureInfo*, const void*, int, int, int) {}

TEST(PlayerDrawSize, AsksForTheDrawnSizeOnlyWhenTheWindowAloneSeesAMuchSmallerPicture) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    const Size none{0, 0};
    const Size whole{640, 480};
    const Size notDrawn{-1, -1};
    struct Case {
        const char* name;
        Size target;
        bool stretch;
        std::function<void(CNVRSDK&)> settings;
        Size requested;  // for the last picture
        Size drawn;      // {0, 0}: not looked at (dewarped)
    };
    const Case cases[] = {
        {"stretched into the window", {320, 240}, true, nullptr, {320, 240}, {320, 240}},
        {"fitted, the window taller", {320, 320}, false, nullptr, {320, 240}, {320, 240}},
        {"fitted, the window narrow", {200, 300}, false, nullptr, {200, 150}, {200, 150}},
        {"a host takes the pictures", {320, 240}, true,
         [](CNVRSDK& p) { p.SetImageCallBack(nullptr, &IgnoreImage); }, none, whole},
        {"fisheye dewarps the source", {320, 240}, true,
         [](CNVRSDK& p) {
             p.FishEye().SetMode(0);
             p.FishEye().Enable(1);
         },
         none, none},
        {"digital zoom reads the source", {320, 240}, true, [](CNVRSDK& p) { p.EnableDigitalPTZMode(1); }, none,
         whole},
        {"window not much smaller", {480, 400}, true, nullptr, none, whole},
        {"window wider than the picture", {800, 200}, true, nullptr, none, whole},
        {"nothing drawn", {320, 240}, true, [](CNVRSDK& p) { p.EnableRender(0); }, none, notDrawn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRun run(whole, c.target, c.stretch);
        if (c.settings) c.settings(run.player);
        ASSERT_TRUE(run.Play("script=I,P,P&end=hold", 3));
        std::lock_guard<std::mutex> g(run.log.lock);
        const auto& log = run.log;
        EXPECT_EQ(log.requestedSizes.back(), c.requested);
        if (c.drawn == notDrawn) {
            EXPECT_TRUE(log.drawnSizes.empty());
        } else if (c.drawn != none) {
            ASSERT_FALSE(log.drawnSizes.empty());
            EXPECT_EQ(log.drawnSizes.back(), c.drawn);
            // The size reported stays the picture's own, whatever it was drawn at.
            EXPECT_EQ((Size{run.reportedWidth, run.reportedHeight}), whole);
        }
    }
}

TEST(PlayerDrawSize, APictureAskedForAtASizeThatNoLongerFitsIsDrawnWhole) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The stream's parameter set says 320 x 240, its pictures are 640 x 360:
    // the first picture is asked for fitted to the wrong proportions.
    FakeRun run({640, 360}, {200, 200}, false);
    ASSERT_TRUE(run.Play("script=I,P&end=hold", 2));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(run.log.lock);
        return run.log.draws == 2;
    }));
    std::lock_guard<std::mutex> g(run.log.lock);
    const auto& log = run.log;
    EXPECT_EQ(log.requestedSizes, (std::vector<Size>{{200, 150}, {200, 112}}));
    EXPECT_EQ(log.drawnSizes, (std::vector<Size>{{640, 360}, {200, 112}}));
    EXPECT_EQ(log.wholeConversions, 1);
}

TEST(PlayerDrawSize, AResizedWindowIsAskedForFromTheNextPictureOn) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    FakeRun run({640, 480}, {320, 240}, true);
    std::string script = "I";
    for (int i = 0; i < 29; ++i) script += ",P";
    ASSERT_TRUE(run.Play("script=" + script + "&pace=20&end=hold", 3));
    run.player.SetRenderInfo({0, &run.window, 10, 10, 160, 120});
    ASSERT_TRUE(WaitFor([&] { return run.Decodes() == 30; }));
    std::lock_guard<std::mutex> g(run.log.lock);
    const auto& log = run.log;
    // The first picture is asked for before its size is known (the
    // parameter set says 320 x 240); from then on the old size, then the new.
    const auto& asked = log.requestedSizes;
    const auto firstNew = std::find(asked.begin() + 1, asked.end(), Size{160, 120});
    ASSERT_NE(firstNew, asked.end());
    EXPECT_GE(firstNew - asked.begin(), 3);
    EXPECT_TRUE(std::all_of(asked.begin() + 1, firstNew, [](Size s) { return s == Size{320, 240}; }));
    EXPECT_TRUE(std::all_of(firstNew, asked.end(), [](Size s) { return s == Size{160, 120}; }));
    EXPECT_EQ(log.drawnSizes.back(), (Size{160, 120}));
}

TEST(PlayerDrawSize, SnapshotsOfAPictureDrawnSmallAreWhole) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    FakeRun run({640, 480}, {160, 120}, true);
    ASSERT_TRUE(run.Play("script=I,P&end=hold", 2));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(run.log.lock);
        return run.log.draws == 2;
    }));
    {
        std::lock_guard<std::mutex> g(run.log.lock);
        ASSERT_EQ(run.log.drawnSizes.back(), (Size{160, 120}));
    }
    const int wholeBytes = 44 + 640 * 480 * 4;
    std::vector<uint8_t> small(44 + 160 * 120 * 4);
    EXPECT_EQ(run.player.Snapshot(small.data(), static_cast<int>(small.size())), 0) << "the whole picture is copied";
    std::vector<uint8_t> buffer(wholeBytes);
    ASSERT_EQ(run.player.Snapshot(buffer.data(), wholeBytes), 1);
    pipeline::player::PictureInfo info;
    std::memcpy(&info, buffer.data(), sizeof info);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, -480);
    EXPECT_EQ(info.imageSize, 640u * 480 * 4);
    EXPECT_EQ(buffer[44], 8) << "the P frame's picture";
    EXPECT_EQ(buffer[44 + 640 * 4], static_cast<uint8_t>(640 * 4 * 7 + 8)) << "of the whole picture's pattern";

    // Once the decoder is gone the kept copy is the whole picture too.
    run.player.StopStream();
    std::vector<uint8_t> kept(wholeBytes);
    ASSERT_EQ(run.player.Snapshot(kept.data(), wholeBytes), 1);
    EXPECT_EQ(kept, buffer);
}

// ---------------------------------------------------------------- the real decoder and renderer

std::vector<uint8_t> Region(platform::Window& window, int x, int y, int width, int height) {
    auto access = window.LockSurface();
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (int row = 0; row < height; ++row)
        std::memcpy(&pixels[size_t(row) * width * 4], access.Data() + (y + row) * access.Stride() + x * 4, width * 4);
    return pixels;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
        for (int c = 0; c < 3; ++c, ++n) sum += double(a[i + c] - b[i + c]) * (a[i + c] - b[i + c]);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / n));
}

// The player's last picture as a snapshot, drawn by a renderer of its own
// into a window like the player's, at the same target.
std::vector<uint8_t> RendererOfWholePicture(CNVRSDK& player, int windowWidth, int windowHeight,
                                            const RenderTarget& at, bool stretch, int& width, int& height) {
    std::vector<uint8_t> snapshot(44 + 1920 * 1080 * 4);
    if (player.Snapshot(snapshot.data(), static_cast<int>(snapshot.size())) != 1) return {};
    BitmapInfoHeader header;
    std::memcpy(&header, snapshot.data(), sizeof header);
    width = header.biWidth;
    height = -header.biHeight;
    platform::Window reference(platform::WindowOptions{.width = windowWidth, .height = windowHeight});
    RenderTarget target = at;
    target.window = &reference;
    DHandle renderer = DCreate(0);
    DSetRenderInfo(renderer, &target);
    DSetStretchMode(renderer, stretch ? 1 : 0);
    DRender3(renderer, &header, snapshot.data() + 44, 0, 0, width, height);
    DExit(renderer);
    return Region(reference, at.x, at.y, at.width, at.height);
}

TEST(PlayerDrawSize, TheWindowShowsTheWholePictureAsTheRendererDrawsItWhileSnapshotsAndCallbacksStayWhole) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    httptest::TempDir dir;
    // 640 x 480, then 960 x 540 from a key frame on: a stream whose size
    // (and proportions) change while it plays.
    const std::string first = dir.File("a.h264"), second = dir.File("b.h264"), clip = dir.File("clip.h264");
    for (const auto& [size, file] : {std::pair{"640x480", first}, std::pair{"960x540", second}})
        ASSERT_EQ(audiotest::Run(std::string("ffmpeg -y -f lavfi -i testsrc=size=") + size +
                                 ":rate=25 -t 1 -c:v libx264 -bf 0 -g 10 -x264-params repeat-headers=1 -pix_fmt "
                                 "yuv420p " + file),
                  0);
    {
        std::ofstream out(clip, std::ios::binary);
        for (const auto& file : {first, second}) {
            const auto bytes = audiotest::ReadFile(file);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    RecordingServer server(dir);
    ASSERT_TRUE(server.started);
    platform::Window window(platform::WindowOptions{.width = 320, .height = 240});
    CNVRSDK player;
    std::atomic<int> drawn{0};
    auto play = [&](const RenderTarget& target, bool stretch, auto&& whilePlaying) {
        // Disconnecting clears the callbacks: set for each stream.
        player.SetAfterRenderCallBack(&drawn, [](void* u, cairo_t*) {
            ++*static_cast<std::atomic<int>*>(u);
            return 0;
        });
        player.SetRenderInfo({0, &window, target.x, target.y, target.width, target.height});
        player.EnableStretchMode(stretch ? 1 : 0);
        player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port,
                                              "/stream?clip=" + clip + "&pace=10&end=hold"));
        drawn = 0;
        ASSERT_EQ(player.Connect(), 1);
        ASSERT_EQ(player.StartStream(), 1);
        whilePlaying();
        ASSERT_TRUE(WaitFor([&] { return drawn >= 50; }, 30000)) << drawn;  // the whole clip; idle now
    };

    // Fitted into the whole window: the last picture (960 x 540) is drawn
    // 320 x 180 between borders.
    const RenderTarget all{nullptr, 0, 0, 320, 240};
    play(all, false, [] {});
    int width = 0, height = 0;
    const auto expected = RendererOfWholePicture(player, 320, 240, all, false, width, height);
    EXPECT_EQ(width, 960) << "a snapshot holds the whole picture";
    EXPECT_EQ(height, 540);
    EXPECT_GT(Psnr(Region(window, 0, 0, 320, 240), expected), 40.0);
    // The file snapshot too: a 32-bit BMP of the whole picture.
    const std::string name = player.Snapshot2(0, "", 0, dir.path.c_str());
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(audiotest::ReadFile(dir.File(name + ".bmp")).size(), 54u + 960 * 540 * 4);
    player.Disconnect();

    // Stretched into a rectangle that shrinks while the stream plays.
    const RenderTarget shrunk{nullptr, 40, 30, 160, 120};
    play(all, true, [&] {
        ASSERT_TRUE(WaitFor([&] { return drawn >= 10; }));
        player.SetRenderInfo({0, &window, shrunk.x, shrunk.y, shrunk.width, shrunk.height});
    });
    const auto shrunkExpected = RendererOfWholePicture(player, 320, 240, shrunk, true, width, height);
    EXPECT_EQ(width, 960);
    EXPECT_GT(Psnr(Region(window, shrunk.x, shrunk.y, shrunk.width, shrunk.height), shrunkExpected), 40.0);
    player.Disconnect();

    // A host that takes the pictures gets every one whole.
    struct Taken {
        std::mutex lock;
        std::vector<Size> sizes;
        bool sizesAgree = true;
    } taken;
    player.SetImageCallBack(&taken, [](void* u, const media::FrameHeader*, const pipeline::player::PictureInfo* info,
                                       const void* bits, int size, int w, int h) {
        auto* self = static_cast<Taken*>(u);
        std::lock_guard<std::mutex> g(self->lock);
        self->sizes.push_back({w, h});
        self->sizesAgree = self->sizesAgree && bits && info && info->width == w && -info->height == h &&
                           size == w * h * 4;
    });
    // The player calls back until it is disconnected: never past the record's life.
    struct DisconnectFirst {
        CNVRSDK& player;
        ~DisconnectFirst() { player.Disconnect(); }
    } disconnectFirst{player};
    play(all, true, [] {});
    // The host's copy of a picture is handed over after it is drawn: wait for the last one.
    WaitFor([&] {
        std::lock_guard<std::mutex> g(taken.lock);
        return taken.sizes.size() >= 50u;
    });
    {
        std::lock_guard<std::mutex> g(taken.lock);
        ASSERT_GE(taken.sizes.size(), 50u);
        EXPECT_TRUE(taken.sizesAgree);
        EXPECT_EQ(std::count(taken.sizes.begin(), taken.sizes.end(), Size{640, 480}), 25);
        EXPECT_EQ(std::count(taken.sizes.begin(), taken.sizes.end(), Size{960, 540}), 25);
    }
    player.Disconnect();
}

}  // namespace
