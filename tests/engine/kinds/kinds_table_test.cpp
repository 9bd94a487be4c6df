// The source kinds' tables against the lists written apart from them: each
// trait names exactly the media types it should, and a viewer MediaType
// reaches the player mode and the engine media type it should.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine/kinds/SourceKinds.h"

using namespace engine::kinds;

namespace {

// Every number a table could be asked about, rows and gaps alike.
std::set<int> Where(const std::function<bool(int)>& holds) {
    std::set<int> found;
    // The range runs past the highest row, 111, and below zero, so the lookups must have an answer
    // for numbers without a row as well. A number that wrongly gains a trait shows up just as one
    // that loses it.
    for (int n = -2; n <= 200; ++n)
        if (holds(n)) found.insert(n);
    return found;
}

// One trait with the complete set of media types it holds for; a type missing from the set is a
// claim that the trait does not hold there.
struct TraitCase {
    const char* trait;
    std::function<bool(const SourceKind&)> holds;
    std::set<int> mediaTypes;
};

}  // namespace

TEST(KindsTable, EachEngineTraitNamesItsMediaTypes) {
    using A = Adapter;
    // A new media type has to be added to "known" and to each set whose trait it has. The sets
    // also show relations to keep: 8 and 9 are known but have no adapter of their own; 9 still
    // counts as a file; 101 and 102 have a control link and no video, yet are not "control only";
    // 21 is a file but not a relay file; 60 is a relay file but not a RAW one.
    const TraitCase cases[] = {
        {"known", [](const SourceKind& k) { return k.mediaType != 0; },
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 23, 60, 101, 102, 103, 110, 111}},
        {"own adapter", [](const SourceKind& k) { return k.adapter != A::kNone; },
         {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 23, 60, 101, 102, 103, 110, 111}},
        {"vendor TCP", [](const SourceKind& k) { return k.adapter == A::kVendorTcp; }, {1, 4, 5}},
        {"multicast", [](const SourceKind& k) { return k.adapter == A::kMulticast; }, {2, 6}},
        {"HTTP multipart", [](const SourceKind& k) { return k.adapter == A::kHttpMultipart; }, {12, 17, 18, 23}},
        {"message channel", [](const SourceKind& k) { return k.adapter == A::kMessageChannel; }, {20, 110, 111}},
        {"camera control", [](const SourceKind& k) { return k.adapter == A::kCameraControl; }, {101}},
        {"camera audio control", [](const SourceKind& k) { return k.adapter == A::kCameraAudioControl; }, {102}},
        {"audio upload", [](const SourceKind& k) { return k.adapter == A::kAudioUpload; }, {103}},
        {"RTSP", [](const SourceKind& k) { return IsRtsp(k); }, {3, 10, 11, 13, 14, 15, 16}},
        {"file", [](const SourceKind& k) { return IsFile(k); }, {7, 9, 21, 60}},
        {"video", [](const SourceKind& k) { return k.video; },
         {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 21, 23, 60}},
        {"control link", [](const SourceKind& k) { return k.control; }, {3, 4, 5, 6, 11, 13, 15, 18, 101, 102}},
        {"control only", [](const SourceKind& k) { return ControlOnly(k); }, {4}},
        {"sends", [](const SourceKind& k) { return k.sends; }, {102, 103, 110}},
        {"command link opened", [](const SourceKind& k) { return k.commandLink == CommandLink::kOpened; },
         {3, 5, 11, 13, 15, 18}},
        {"command link not needed", [](const SourceKind& k) { return k.commandLink == CommandLink::kWithout; },
         {1, 10, 14, 16, 17, 23}},
        {"relay stream only", [](const SourceKind& k) { return k.relay.links == RelayLinks::kStream; },
         {1, 2, 7, 8, 9, 10, 12, 14, 17, 60}},
        {"relay control and stream",
         [](const SourceKind& k) { return k.relay.links == RelayLinks::kControlAndStream; }, {3, 5, 6, 11, 13}},
        {"relay control only", [](const SourceKind& k) { return k.relay.links == RelayLinks::kControl; }, {4}},
        {"relay long open", [](const SourceKind& k) { return k.relay.openLong; }, {9}},
        {"relay commands by code", [](const SourceKind& k) { return k.relay.commands == RelayRoute::kByCode; },
         {1, 2, 3, 4, 5, 6, 10, 11, 13, 14, 17}},
        {"relay commands to stream", [](const SourceKind& k) { return k.relay.commands == RelayRoute::kStream; },
         {7, 9, 60}},
        {"relay settings on stream", [](const SourceKind& k) { return k.relay.settings == RelayRoute::kStream; },
         {1, 2, 7, 8, 9, 10, 14, 17, 60}},
        {"relay settings on control", [](const SourceKind& k) { return k.relay.settings == RelayRoute::kControl; },
         {3, 4, 5, 6, 11, 13}},
        {"relay motion on stream", [](const SourceKind& k) { return k.relay.motion == RelayRoute::kStream; },
         {1, 2, 14}},
        {"relay motion on control", [](const SourceKind& k) { return k.relay.motion == RelayRoute::kControl; },
         {3, 4, 5, 6, 11, 13}},
        {"relay file", [](const SourceKind& k) { return IsRelayFile(k); }, {7, 9, 60}},
        {"relay RAW file", [](const SourceKind& k) { return IsRelayRawFile(k); }, {7, 9}},
    };
    // A mismatch does not stop the loop, so one run reports each trait that is off, by its name.
    for (const TraitCase& c : cases)
        EXPECT_EQ(Where([&](int n) { return c.holds(KindOf(n)); }), c.mediaTypes) << c.trait;
}

TEST(KindsTable, ViewerMediaTypeReachesItsPlayerModeAndEngineType) {
    // The numbers the viewer uses are not the engine's media types: 23 is an engine type below but
    // selects nothing as a viewer type.
    struct Case {
        int viewerType;
        int playerMode;
        int engineType;  // 0: the player makes no adapter
        bool streamId, rtspPort, path;
    };
    // Two viewer types may share a goal: 7 and 12 both reach RTSP and engine type 3, while 2 and 8
    // reach engine type 23 through different modes. Type 3 has a mode of its own that makes no
    // adapter; the last four rows must fall to kModeNone.
    const Case cases[] = {
        {2, kModeServerPlayback, 23, false, false, true},
        {3, kModeNoAdapter, 0, true, false, false},
        {7, kModeRtsp, 3, true, true, true},
        {8, kModeServerLive, 23, true, false, true},
        {12, kModeRtsp, 3, true, true, true},
        {0, kModeNone, 0, false, false, false},
        {1, kModeNone, 0, false, false, false},
        {23, kModeNone, 0, false, false, false},
        {-1, kModeNone, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewerType);
        // The chain goes from viewer type to player mode to engine type to adapter. For 7 that is
        // kModeRtsp, then 3, which is an RTSP kind.
        const ViewerKind& viewer = ViewerKindOf(c.viewerType);
        EXPECT_EQ(viewer.playerMode, c.playerMode);
        const PlayerModeRow& mode = PlayerModeOf(viewer.playerMode);
        // Whether a mode makes an adapter must agree with its engine type being other than 0.
        EXPECT_EQ(MakesAdapter(mode), c.engineType != 0);
        EXPECT_EQ(mode.mediaType, c.engineType);
        // An engine type that is reached must also have an adapter to make; 8 or 9 in a mode's row
        // would pass the comparisons above only if listed here too, and fail at this point.
        if (c.engineType != 0) {
            EXPECT_NE(KindOf(mode.mediaType).adapter, Adapter::kNone);
        }
        EXPECT_EQ(viewer.streamId, c.streamId);
        EXPECT_EQ(viewer.rtspPort, c.rtspPort);
        EXPECT_EQ(viewer.path, c.path);
    }
    // The upload mode, which no MediaType selects, reaches the audio upload adapter.
    EXPECT_EQ(PlayerModeOf(kModeAudioUpload).mediaType, 103);
    // Checked apart from the rows above, since no viewer type leads to this mode.
    EXPECT_EQ(KindOf(PlayerModeOf(kModeAudioUpload).mediaType).adapter, Adapter::kAudioUpload);
}

TEST(KindsTable, PlayerAndViewerTraitsNameTheirNumbers) {
    // Here the numbers asked about are player modes, not media types. Modes 2 to 5 make an
    // adapter, of these all but 3 have threads set, and only 5 is playback.
    EXPECT_EQ(Where([](int n) { return MakesAdapter(PlayerModeOf(n)); }), (std::set<int>{2, 3, 4, 5}));
    EXPECT_EQ(Where([](int n) { return PlayerModeOf(n).threads; }), (std::set<int>{2, 4, 5}));
    EXPECT_EQ(Where([](int n) { return PlayerModeOf(n).playback; }), (std::set<int>{5}));
    // Only the RTSP mode's adapter stamps the picture size beside its frames.
    EXPECT_EQ(Where([](int n) { return IsRtsp(KindOf(PlayerModeOf(n).mediaType)); }), (std::set<int>{4}));

    // From here on the numbers are viewer types; 2 is the one that the table above sends to
    // kModeServerPlayback.
    EXPECT_EQ(Where([](int n) { return ViewerKindOf(n).serverPlayback; }), (std::set<int>{2}));
    EXPECT_EQ(Where([](int n) { return ViewerKindOf(n).motionSetup; }), (std::set<int>{7, 8, 12}));
    // Asked the other way round because the trait also holds for numbers without a row: a positive
    // question would list 202 of the 203 numbers tried.
    std::set<int> withoutPlaybackMethods = Where([](int n) { return !ViewerKindOf(n).playbackMethods; });
    EXPECT_EQ(withoutPlaybackMethods, (std::set<int>{3}));
}
