// Camera streams with and without B-frames through the player with the real
// decoder: ffmpeg encodes its test pattern, the recording-server peer sends
// it one picture a frame, and every picture the player draws is compared
// with ffmpeg's own decode in display order. A picture the decoder holds
// back to reorder must neither be taken for a fault (which would drop the
// rest of the group of pictures) nor come out in decode order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "platform/window/Window.h"
#include "tests/pipeline/audio_support.h"
#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

struct OrderCase {
    const char* name;
    const char* codec;  // the peer's clip reader
    const char* encoder;
    int maxHeldBack;  // pictures still in the decoder when the stream goes idle
};

// 4 s at 25 pictures/s; the encoders' own group lengths (one key frame for
// x264's default of 250).
const OrderCase kCases[] = {
    {"h264", "h264", "-c:v libx264 -bf 0 -x264-params repeat-headers=1 -pix_fmt yuv420p -f h264", 0},
    {"h264_bframes", "h264", "-c:v libx264 -bf 2 -x264-params repeat-headers=1 -pix_fmt yuv420p -f h264", 2},
    {"mpeg4", "mpeg4", "-c:v mpeg4 -q:v 3 -bf 0 -g 25 -f m4v", 0},
    {"mpeg4_bframes", "mpeg4", "-c:v mpeg4 -q:v 3 -bf 2 -g 25 -f m4v", 1},
};

constexpr int kWidth = 320, kHeight = 240;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

double Psnr(const uint8_t* a, const uint8_t* b) {
    double sum = 0;
    for (size_t i = 0; i < kFrameBytes; i += 4)
        for (int c = 0; c < 3; ++c) sum += double(a[i + c] - b[i + c]) * (a[i + c] - b[i + c]);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / (kFrameBytes / 4 * 3)));
}

struct Drawn {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> pictures;
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return pictures.size();
    }
};

class PlayerDecodeOrder : public testing::TestWithParam<OrderCase> {
protected:
    // Plays the clip from the recording-server peer, which ends the stream
    // as `end` says (hold: kept open; close: the stream closes after its
    // last picture), until `expected` pictures were drawn (or a generous
    // while has passed); checks every picture drawn
    // against ffmpeg's decode in display order, and returns how many.
    size_t PlayAndCompare(const char* end, size_t expected) {
        const OrderCase& c = GetParam();
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        httptest::TempDir dir;
        const std::string clip = dir.File("clip.es");
        const std::string frames = dir.File("frames.bgra");
        EXPECT_EQ(audiotest::Run("ffmpeg -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 4 " +
                                 std::string(c.encoder) + " " + clip),
                  0);
        EXPECT_EQ(audiotest::Run("ffmpeg -y -loglevel error -i " + clip + " -f rawvideo -pix_fmt bgra " + frames), 0);
        const auto reference = audiotest::ReadFile(frames);
        const int count = static_cast<int>(reference.size() / kFrameBytes);
        EXPECT_EQ(count, 100);
        if (count != 100) return 0;

        RecordingServer server(dir);
        EXPECT_TRUE(server.started);
        if (!server.started) return 0;
        platform::Window window(platform::WindowOptions{.width = kWidth, .height = kHeight});
        CNVRSDK player;
        Drawn drawn;
        player.SetImageCallBack(&drawn, [](void* u, const media::FrameHeader*,
                                           const pipeline::player::PictureInfo* info, const void* bits, int size,
                                           int width, int height) {
            if (!info || !bits || width != kWidth || height != kHeight || size_t(size) != kFrameBytes) return;
            auto* self = static_cast<Drawn*>(u);
            const auto* from = static_cast<const uint8_t*>(bits);
            std::lock_guard<std::mutex> g(self->lock);
            self->pictures.emplace_back(from, from + size);
        });
        std::atomic<bool> lost{false};
        player.SetNetworkLossCallBack(&lost, [](void* u) {
            static_cast<std::atomic<bool>*>(u)->store(true);
            return 0;
        });
        player.SetRenderInfo({0, &window, 0, 0, kWidth, kHeight});
        player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeServerLive, server.port,
                                              "/stream?clip=" + clip + "&codec=" + c.codec +
                                                  "&pace=10&end=" + end + "&hold=100"));
        EXPECT_EQ(player.Connect(), 1);
        EXPECT_EQ(player.StartStream(), 1);
        WaitFor([&] { return drawn.Count() >= expected; }, 90000);
        // A stream that closed was lost to the player, as ever.
        if (std::string(end) == "close") {
            EXPECT_TRUE(WaitFor([&] { return lost.load(); }, 90000));
        }
        player.StopStream();

        std::lock_guard<std::mutex> g(drawn.lock);
        EXPECT_LE(drawn.pictures.size(), size_t(count));
        // Picture k is frame k: closer to it than to any frame around it.
        int misplaced = 0;
        for (int k = 0; k < int(std::min(drawn.pictures.size(), size_t(count))); ++k) {
            const uint8_t* picture = drawn.pictures[k].data();
            const double own = Psnr(picture, reference.data() + k * kFrameBytes);
            for (int j = std::max(0, k - 3); j <= std::min(count - 1, k + 3); ++j) {
                if (j == k) continue;
                if (Psnr(picture, reference.data() + j * kFrameBytes) >= own) {
                    if (++misplaced <= 3) ADD_FAILURE() << "picture " << k << " looks like frame " << j;
                    break;
                }
            }
            EXPECT_GT(own, 35.0) << "picture " << k;
        }
        EXPECT_EQ(misplaced, 0);
        return drawn.pictures.size();
    }
};

TEST_P(PlayerDecodeOrder, EveryPictureIsDrawnInDisplayOrder) {
    // The peer holds the stream open after the last picture: what the
    // decoder still holds back then is not drawn yet.
    const size_t expected = size_t(100 - GetParam().maxHeldBack);
    EXPECT_GE(PlayAndCompare("hold", expected), expected) << "pictures lost";
}

TEST_P(PlayerDecodeOrder, TheLastPicturesAreDrawnWhenTheStreamEnds) {
    // The stream closes after its last picture: the pictures the decoder
    // held back are drawn too, after all the others.
    EXPECT_EQ(PlayAndCompare("close", 100), 100u);
}

INSTANTIATE_TEST_SUITE_P(Clips, PlayerDecodeOrder, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
