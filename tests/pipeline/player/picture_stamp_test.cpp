// The size of an H.264 picture as the RTSP depacketizer stamped it beside
// the frame is what the player reports; a frame without a stamp has its
// SPS read. The engine table is bound to a stand-in source that hands out
// one key frame, with or without a stamp behind it, as an RTSP adapter would.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bitstream/BitstreamProbes.h"
#include "engine/rtsp/Sdp.h"
#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

// The one source: a frame buffer as an adapter's frame bin item holds it.
struct Source {
    // Held by the test while it refills the source and by StandInNextFrame while it reads it,
    // because the player fetches frames while the test thread goes on.
    std::mutex lock;
    // StandInNextFrame hands out a pointer into this vector, not a copy, so it may only be
    // reassigned once the previous case's player is gone.
    std::vector<uint8_t> item;
    // Counts the header and payload only. The item itself is longer, and the bytes past this
    // length are where a stamp lies.
    int length = 0;
    bool served = false;
};
Source source;
// Only its address matters: it is the non-null handle that StandInCreate returns.
int theAdapter;

// Lays out a frame header followed by the Annex B payload: the parameter sets, then a start code
// and a tiny IDR slice (0x65 is NAL type 5). The literal needs its explicit length of 9, since a
// plain C string would end at its first zero byte.
std::vector<uint8_t> KeyFrame(const std::string& annexBSets) {
    std::string payload = annexBSets + std::string("\0\0\0\1\x65\x88\x84\x00\x33", 9);
    media::FrameHeader header;
    media::InitFrameHeader(header, media::kFrameH264, static_cast<uint32_t>(payload.size()));
    header.sequence = 1;
    std::vector<uint8_t> frame(sizeof header + payload.size());
    std::memcpy(frame.data(), &header, sizeof header);
    std::memcpy(frame.data() + sizeof header, payload.data(), payload.size());
    return frame;
}

void* StandInCreate(int, int, int) { return &theAdapter; }
void StandInSetMediaConfig4(void*, const media::MediaConfig*) {}
bool StandInConnect(void*) { return true; }
bool StandInStartStreaming(void*) { return true; }
void StandInStop(void*) {}
// Serves the item once, then answers "nothing" on each call until the test clears served. The
// three out-parameters are written only when a frame is handed out. The return value is the
// frame's length, while capacity also covers the tail behind it.
int StandInNextFrame(void*, int* type, media::FrameHeader** frame, int* capacity) {
    {
        std::lock_guard<std::mutex> g(source.lock);
        if (!source.served) {
            source.served = true;
            *type = media::kFrameH264;
            *frame = reinterpret_cast<media::FrameHeader*>(source.item.data());
            *capacity = static_cast<int>(source.item.size());
            return source.length;
        }
    }
    // Sleeps outside the lock, so that an idle poll neither spins nor keeps the test from
    // refilling the source.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 12;  // a bare packet header: nothing this time
}

void* Lookup(const char* name) {
    static const struct {
        const char* name;
        void* function;
    } kRows[] = {
        {"XCreate", reinterpret_cast<void*>(&StandInCreate)},
        {"XSetMediaConfig4", reinterpret_cast<void*>(&StandInSetMediaConfig4)},
        {"XConnect", reinterpret_cast<void*>(&StandInConnect)},
        {"XStartStreaming", reinterpret_cast<void*>(&StandInStartStreaming)},
        {"XStopStreaming", reinterpret_cast<void*>(&StandInStop)},
        {"XGetNextFrame2", reinterpret_cast<void*>(&StandInNextFrame)},
        {"XDisconnect", reinterpret_cast<void*>(&StandInStop)},
        {"XExit", reinterpret_cast<void*>(&StandInStop)},
    };
    for (const auto& row : kRows)
        if (std::strcmp(row.name, name) == 0) return row.function;
    return nullptr;
}

}  // namespace

TEST(PlayerPictureStamp, TheStampedSizeIsReportedAndTheSpsReadOnlyWithoutOne) {
    // An SPS of 640 x 480 with its PPS.
    const std::string sets = engine::DecodeParameterSets("Z0IAHpWoKA9puAgICBA=,aM48gA==");
    engine::H264SpsResult sps;
    engine::ParseH264SPS(sets.size(), reinterpret_cast<const uint8_t*>(sets.data()), sps);
    // The second case expects whatever the parser found, so a failed parse has to end the test
    // here.
    ASSERT_GT(sps.width, 0);
    // The stamped size differs from the 640 x 480 of the SPS on purpose: a player that ignored the
    // stamp would report the wrong pair.
    const struct {
        const char* name;
        bool stamped;
        int width, height;  // what the player must report
    } kCases[] = {
        {"stamp beside the frame", true, 704, 576},
        {"no stamp: the SPS", false, sps.width, sps.height},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(source.lock);
            source.item = KeyFrame(sets);
            source.length = static_cast<int>(source.item.size());
            // Comes after length is taken: the 64 added bytes count as capacity but not as frame.
            source.item.resize(source.item.size() + 64, 0);
            const engine::PictureStamp stamp{c.width, c.height, engine::H264ResolutionCode(c.width, c.height), 25};
            ASSERT_TRUE(engine::PutPictureStamp(source.item.data(), static_cast<size_t>(source.length),
                                                source.item.size(), c.stamped ? &stamp : nullptr));
            source.served = false;
        }
        // Everything the callbacks write to is declared outside the player's block and so outlives
        // it.
        FakeStage::Log log;
        std::mutex seenLock;
        std::vector<std::array<int, 3>> seen;  // code, width, height
        struct Target {
            std::mutex* lock;
            std::vector<std::array<int, 3>>* seen;
        } target{&seenLock, &seen};
        {
            CNVRSDK player;
            player.SetTableLookup(&Lookup);
            player.SetVideoStage(std::make_unique<FakeStage>(log));
            player.SetResolutionChangeCallBack(&target, [](void* u, int code, int width, int height) {
                auto* t = static_cast<Target*>(u);
                std::lock_guard<std::mutex> g(*t->lock);
                t->seen->push_back({code, width, height});
            });
            NvrMediaConfig config{};
            config.playerMode = pipeline::player::kModeRtsp;
            player.SetNVRMediaConfig(config);
            ASSERT_EQ(player.Connect(), 1);
            ASSERT_EQ(player.StartStream(), 1);
            EXPECT_TRUE(WaitFor([&] {
                std::lock_guard<std::mutex> g(seenLock);
                return !seen.empty();
            }));
            player.Disconnect();
        }
        std::lock_guard<std::mutex> g(seenLock);
        // One key frame must give exactly one report. Fatal on failure, because seen[0] is read
        // next.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], (std::array<int, 3>{engine::H264ResolutionCode(c.width, c.height), c.width, c.height}));
    }
}
