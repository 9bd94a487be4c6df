// One row rule for BGR pictures from the decoder to the window: 24-bit rows
// are padded to four bytes wherever a picture crosses (decoder output, the
// player's picture header, the dewarper, the renderer, snapshots), and 32-bit
// rows never need it. Played through the NK* path at widths whose 24-bit rows
// need padding, in both depths, as decoded and dewarped; ffmpeg's decode of
// the clip is the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/fisheye/FishEyeViews.h"
#include "platform/window/Window.h"
#include "tests/pipeline/audio_support.h"
#include "tests/pipeline/dib_rows.h"
#include "tests/pipeline/player_support.h"

using namespace playertest;
using dibtest::RowBytes;

namespace {

// The picture size that each RowRule test is run with.
struct Size {
    int width, height;
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter in its
// messages.
void PrintTo(const Size& size, std::ostream* out) { *out << size.width << " x " << size.height; }

// 24-bit rows of these widths are 2 bytes short of a multiple of four.
const Size kSizes[] = {{358, 270}, {854, 480}, {1918, 1080}};

// What the image callback last handed out: the picture the player drew.
struct Shown {
    // Guards the picture fields. The count is atomic, so that Play can poll it without taking the
    // lock.
    std::mutex lock;
    std::vector<uint8_t> bits;
    int width = 0, height = 0, bitCount = 0;
    uint32_t imageSize = 0;
    std::atomic<int> count{0};
};

// The colour bytes of a picture with rows of `stride` bytes, as B, G, R, X.
std::vector<uint8_t> AsBgrx(const uint8_t* bits, int width, int height, int bytesPerPixel, size_t stride) {
    // The fourth byte stays 0xFF for each pixel, since only three colour bytes are copied. Row
    // padding is skipped because each source row starts at y * stride.
    std::vector<uint8_t> out(size_t(width) * height * 4, 0xFF);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) std::memcpy(&out[(size_t(y) * width + x) * 4], bits + y * stride + x * bytesPerPixel, 3);
    return out;
}

// Peak signal-to-noise ratio in dB over B, G and R, skipping every fourth byte. Pictures of
// different sizes, or empty ones, score 0, and identical ones exactly 99. An error of one level in
// every byte gives about 48. A single such error in a large picture can score above 99, so
// identity is tested with equality and not with a lower bound.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 4)
        for (int c = 0; c < 3; ++c, ++n) sum += (double(a[i + c]) - b[i + c]) * (double(a[i + c]) - b[i + c]);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// Makes a clip and its reference picture for one size, and has a server ready to stream the clip
// to a player.
class RowRule : public ::testing::TestWithParam<Size> {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        const Size size = GetParam();
        // One still picture, coded without loss: every decoded picture is the same.
        const std::string still = dir.File("still.png");
        const std::string dimensions = std::to_string(size.width) + "x" + std::to_string(size.height);
        ASSERT_EQ(audiotest::Run("ffmpeg -y -f lavfi -i testsrc=size=" + dimensions + ":rate=25 -frames:v 1 " + still), 0);
        clip = dir.File("clip.h264");
        // The quantiser of 0 makes x264 lossless, and without B-frames pictures come out in coding
        // order. A keyframe every five pictures with repeated headers gives a decoder frequent
        // points to start from.
        ASSERT_EQ(audiotest::Run("ffmpeg -y -loop 1 -i " + still + " -frames:v 40 -c:v libx264 -preset ultrafast -qp 0 "
                                 "-bf 0 -g 5 -x264-params repeat-headers=1 -pix_fmt yuv420p " + clip),
                  0);
        const std::string raw = dir.File("reference.bgra");
        // The reference is decoded from the clip and not taken from the PNG, because the
        // conversion to yuv420p has already reduced the chroma. Its rows are four bytes a pixel
        // without padding.
        ASSERT_EQ(audiotest::Run("ffmpeg -y -i " + clip + " -frames:v 1 -f rawvideo -pix_fmt bgra " + raw), 0);
        reference = audiotest::ReadFile(raw);
        ASSERT_EQ(reference.size(), size_t(size.width) * size.height * 4);
        ASSERT_TRUE(server.started);
    }

    // Plays the clip in the given depth until a few pictures were drawn; the
    // window then holds the last one.
    void Play(CNVRSDK& player, platform::Window& window, int codecFormat, Shown& shown) {
        const Size size = GetParam();
        // The lambda captures nothing, so the Shown object travels through the user pointer. The
        // bytes are copied under the lock, and the count goes up only after the other fields are
        // filled.
        player.SetImageCallBack(&shown, [](void* u, const media::FrameHeader*, const pipeline::player::PictureInfo* info,
                                           const void* bits, int bytes, int width, int height) {
            if (!info || !bits) return;
            auto* self = static_cast<Shown*>(u);
            std::lock_guard<std::mutex> g(self->lock);
            self->bits.assign(static_cast<const uint8_t*>(bits), static_cast<const uint8_t*>(bits) + bytes);
            self->width = width;
            self->height = height;
            self->bitCount = info->bitCount;
            self->imageSize = info->imageSize;
            self->count++;
        });
        // The target area has the clip's own size, so a picture of that size is drawn without
        // scaling and can be compared pixel by pixel.
        player.SetRenderInfo({0, &window, 0, 0, size.width, size.height});
        player.SetCodecFmt(codecFormat);
        player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port,
                                              "/stream?clip=" + clip + "&pace=20&end=hold"));
        ASSERT_EQ(player.Connect(), 1);
        ASSERT_EQ(player.StartStream(), 1);
        // Any picture will do for the comparison, since the clip repeats one still image. The wait
        // ends after four, or fails after 60 seconds.
        ASSERT_TRUE(WaitFor([&] { return shown.count >= 4; }, 60000)) << shown.count;
        // Stopping before the return keeps the window and the Shown fields from changing while the
        // test reads them.
        player.StopStream();
    }

    // Walks the surface by its own stride, which need not be width * 4, and returns tightly packed
    // rows that can be compared with the reference.
    static std::vector<uint8_t> WindowPixels(platform::Window& window) {
        auto access = window.LockSurface();
        return AsBgrx(access.Data(), access.Width(), access.Height(), 4, size_t(access.Stride()));
    }

    httptest::TempDir dir;
    RecordingServer server{dir};
    std::string clip;
    std::vector<uint8_t> reference;
};

TEST_P(RowRule, DecodedPicturesReachTheWindowAndSnapshotsInBothDepths) {
    const Size size = GetParam();
    // Format 2 gives 32-bit pictures and format 1 gives 24-bit ones. Each depth gets a new window
    // and player, so nothing drawn in one pass can satisfy the next.
    for (int codecFormat : {2, 1}) {
        const int bytesPerPixel = codecFormat == 1 ? 3 : 4;
        SCOPED_TRACE(std::to_string(bytesPerPixel * 8) + " bits");
        platform::Window window(platform::WindowOptions{.width = size.width, .height = size.height});
        CNVRSDK player;
        Shown shown;
        Play(player, window, codecFormat, shown);

        // 38 dB is a root mean square error of about 3.2 levels. That leaves room for two decoders
        // rounding their colour conversion differently, but not for rows that slip sideways.
        EXPECT_GT(Psnr(WindowPixels(window), reference), 38.0) << "the window shows the clip's picture";
        std::lock_guard<std::mutex> g(shown.lock);
        // For width 358 in 24 bits a row holds 1074 bytes and takes 1076, so 270 rows make 290520
        // bytes. In 32 bits the row is 1432 bytes and needs no padding.
        const size_t stride = RowBytes(size.width, bytesPerPixel);
        ASSERT_EQ(shown.width, size.width);
        ASSERT_EQ(shown.height, size.height);
        ASSERT_EQ(shown.bitCount, bytesPerPixel * 8);
        ASSERT_EQ(shown.imageSize, stride * size.height) << "the header counts the padded rows";
        ASSERT_EQ(shown.bits.size(), shown.imageSize);
        const auto picture = AsBgrx(shown.bits.data(), size.width, size.height, bytesPerPixel, stride);
        EXPECT_GT(Psnr(picture, reference), 38.0) << "the decoded picture";
        EXPECT_EQ(Psnr(WindowPixels(window), picture), 99.0) << "the window shows the picture as decoded";

        // The host's copy: the header, then the rows as the header describes them.
        std::vector<uint8_t> copy(44 + shown.imageSize);
        // A buffer one byte too small is refused with 0, and the exact size is enough. The pixels
        // start at byte 44, after the header.
        ASSERT_EQ(player.Snapshot(copy.data(), int(copy.size()) - 1), 0);
        ASSERT_EQ(player.Snapshot(copy.data(), int(copy.size())), 1);
        pipeline::player::PictureInfo info;
        std::memcpy(&info, copy.data(), sizeof info);
        EXPECT_EQ(info.imageSize, shown.imageSize);
        EXPECT_EQ(Psnr(AsBgrx(copy.data() + 44, size.width, size.height, bytesPerPixel, stride), picture), 99.0);

        // The snapshot file, read by ffmpeg.
        const std::string name = player.Snapshot2(0, "", 0, dir.path.c_str());
        ASSERT_FALSE(name.empty());
        const std::string bmp = dir.File(name + ".bmp"), raw = dir.File(name + ".bgra");
        ASSERT_EQ(audiotest::Run("ffmpeg -y -i " + bmp + " -f rawvideo -pix_fmt bgra " + raw), 0);
        auto file = audiotest::ReadFile(raw);
        for (size_t i = 3; i < file.size(); i += 4) file[i] = 0xFF;
        EXPECT_EQ(Psnr(file, picture), 99.0) << "the BMP file holds the picture";
        player.Disconnect();
    }
}

TEST_P(RowRule, DewarpedPicturesLookTheSameInBothDepths) {
    const Size size = GetParam();
    // The dewarped size may differ from the clip's, so the checks on the drawn picture use this
    // size and not the parameter.
    const auto output = pipeline::DewarpOutputSize(size.width, size.height, size.width, size.height, true);
    // Indexed by codecFormat - 1: the 24-bit window goes to element 0 and the 32-bit one to
    // element 1.
    std::vector<uint8_t> windows[2];
    for (int codecFormat : {2, 1}) {
        const int bytesPerPixel = codecFormat == 1 ? 3 : 4;
        SCOPED_TRACE(std::to_string(bytesPerPixel * 8) + " bits");
        platform::Window window(platform::WindowOptions{.width = size.width, .height = size.height});
        CNVRSDK player;
        // The mode is set and dewarping enabled before Play connects, so that the first picture
        // counted is already dewarped.
        player.FishEye().SetMode(0);
        player.FishEye().Enable(1);
        Shown shown;
        Play(player, window, codecFormat, shown);
        windows[codecFormat - 1] = WindowPixels(window);
        {
            std::lock_guard<std::mutex> g(shown.lock);
            ASSERT_EQ(shown.width, output.width);
            ASSERT_EQ(shown.height, output.height);
            const size_t stride = RowBytes(output.width, bytesPerPixel);
            EXPECT_EQ(shown.imageSize, stride * output.height) << "the header counts the padded rows";
            // The EXPECT above does not stop the test, so this check keeps AsBgrx from reading
            // past the end of a buffer of another size.
            if (shown.bits.size() == stride * output.height) {
                const auto picture = AsBgrx(shown.bits.data(), output.width, output.height, bytesPerPixel, stride);
                // A flat picture would score above 38 against the reference. Below 25 dB the root
                // mean square error is over 14 levels, and a differing output size scores 0.
                EXPECT_LT(Psnr(picture, reference), 25.0) << "the picture was dewarped";
                // Only at equal sizes is the picture drawn unscaled, so only then must the window
                // match it exactly.
                if (output.width == size.width && output.height == size.height) {
                    EXPECT_EQ(Psnr(windows[codecFormat - 1], picture), 99.0) << "the window shows the dewarped picture";
                }
            }
        }
        player.Disconnect();
    }
    // Compared after the loop, when both depths have been played. 50 dB allows a root mean square
    // error of about 0.8 levels.
    EXPECT_GT(Psnr(windows[0], windows[1]), 50.0) << "24 bits show what 32 bits show";
}

// Names the tests by size, such as 358x270, in place of a running index.
INSTANTIATE_TEST_SUITE_P(OddRows, RowRule, ::testing::ValuesIn(kSizes), [](const auto& info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
});

}  // namespace
