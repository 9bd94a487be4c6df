// The headers a source puts in front of the frames it builds: start code,
// type, length and source bytes, the current time, the local zone's index
// (checked under fixed TZ settings) and the stream's count of video frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "engine/bitstream/FrameHelpers.h"

using namespace engine;

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone() {
        if (previous) setenv("TZ", previous->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> previous;
};

int64_t NowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(FrameHeaderBuilder, VideoHeadersCountTheirOwnStream) {
    FrameHeaderBuilder first, second;
    FrameHeader header;
    for (uint32_t n = 1; n <= 3; ++n) {
        const int64_t before = NowSeconds();
        first.Video(header, kFrameH264, 100 * n);
        const int64_t after = NowSeconds();
        EXPECT_TRUE(HasFrameStartCode(&header, sizeof header));
        EXPECT_EQ(header.Type, kFrameH264);
        EXPECT_EQ(header.length, 32 + 100 * n);
        EXPECT_EQ(header.source17, 1);
        EXPECT_EQ(header.source18, 0);
        EXPECT_EQ(header.source19, 3);
        EXPECT_EQ(header.sequence, n);
        EXPECT_EQ(header.Resolution, 0);
        EXPECT_EQ(header.FpsNum, 0);
        EXPECT_EQ(header.daylight, 0);
        EXPECT_GE(static_cast<int64_t>(header.Time), before);
        EXPECT_LE(static_cast<int64_t>(header.Time), after);
        EXPECT_EQ(static_cast<uint32_t>(header.TS.seconds), header.Time);
        EXPECT_EQ(header.TS.microseconds % 1000, 0);  // milliseconds x 1000
        EXPECT_LT(header.TS.microseconds, 1000000);
    }
    EXPECT_EQ(first.VideoSequence(), 3u);
    second.Video(header, kFrameJpeg, 0);
    EXPECT_EQ(header.sequence, 1u);  // another stream counts apart
    EXPECT_EQ(header.length, 32u);

    AudioFrameHeader audio;
    first.Audio(audio, kFrameG711A, 160);
    EXPECT_TRUE(HasFrameStartCode(&audio, sizeof audio));
    EXPECT_EQ(audio.Type, kFrameG711A);
    EXPECT_EQ(audio.length, 16u + 160);
    EXPECT_NEAR(static_cast<double>(audio.seconds), static_cast<double>(NowSeconds()), 1.0);
    EXPECT_EQ(audio.microseconds % 1000, 0);
    EXPECT_EQ(first.VideoSequence(), 3u);  // audio frames are not counted
}

TEST(FrameHeaderBuilder, ZoneIndexIsTwelvePlusWholeHoursEast) {
    struct Case {
        const char* zone;
        int index;
    } cases[] = {
        {"UTC0", 12},
        {"CST-8", 20},
        {"EST5", 7},
        {"IST-5:30", 37},   // the row of +5:30 keeps its half hour
        {"NST3:30", 34},    // and so does -3:30
        {"LHST-10:30", 22}, // no row: whole hours east
        {"XXX-13", 25},
        {"DDD-1EEE-2,J1/0,J365/25", 14},  // on daylight time all year: its offset counts
    };
    for (const Case& c : cases) {
        ScopedZone zone(c.zone);
        FrameHeaderBuilder builder;
        FrameHeader header;
        builder.Video(header, kFrameMpeg4, 1);
        EXPECT_EQ(header.zone, c.index) << c.zone;
        EXPECT_EQ(header.daylight, 0) << c.zone;
        FrameHeader oneShot;
        InitFrameHeader(oneShot, kFrameMpeg4, 1);
        FillFrameHeaderTime(oneShot, 7);
        EXPECT_EQ(oneShot.zone, c.index) << c.zone;
        EXPECT_EQ(oneShot.sequence, 7u);
    }
}
