// Local sound, talk-back and the joystick through the control by name, as a
// page calls them: answers, argument counts, and a talk-back failure arriving
// as OnEventAudioTransferFail on the page's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestFolder.h"
#include "tests/utility/talk/support.h"
#include "tests/viewer/ControlHarness.h"
#include "utility/Brimsel.h"

namespace {

using namespace platform::com;
using korvane::CBrimsel;
using korvane::Note;

class PeripheryControlTest : public viewer_testing::ControlHarnessFor<CBrimsel> {
protected:
    // The variables are set before the control is made, so they are in place whenever SDL starts
    // its audio. Played sound goes to a file in the test's folder, and the microphone is a file
    // that is never written, so opening it fails; the talk-back failure test depends on that.
    CBrimsel* Make() override {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", (folder.path + "/played.raw").c_str(), 1);
        ::setenv("SDL_DISKAUDIOFILEIN", (folder.path + "/no-microphone.raw").c_str(), 1);
        return CBrimsel::Create();
    }
    testing_support::TestFolder folder;
};

TEST_F(PeripheryControlTest, MembersAnswerAsThePageExpects) {
    EXPECT_EQ(Call("GetAudioTokenStatus").Text(), "");
    EXPECT_EQ(TryCall("PlayAudioFile", {Variant::FromText(folder.path + "/a.MP3"), Variant::FromLong(1),
                                        Variant::FromLong(0), Variant::FromLong(0)}),
              S_FALSE);
    // One argument fewer than the call above, so the answer is an error about the count and no
    // longer S_FALSE.
    EXPECT_EQ(TryCall("PlayAudioFile", {Variant::FromText("a.mp3"), Variant::FromLong(1), Variant::FromLong(0)}),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(TryCall("PlaySystemSound", {Variant::FromText("0"), Variant::FromText("0"), Variant::FromText("0")}),
              S_OK);
    // The file does not exist, yet the page still gets S_OK.
    EXPECT_EQ(TryCall("PlayLocalSound", {Variant::FromText(folder.path + "/none.wav"), Variant::FromText("1")}), S_OK);
    EXPECT_EQ(TryCall("StartAudioTransfer", {}), S_OK);  // nothing queued
    EXPECT_EQ(TryCall("StopAllAudioTransfer", {}), S_OK);
    EXPECT_EQ(TryCall("ExInitJoystick", {}), S_OK);
    // One short of the seven arguments that the next test passes to the same method.
    std::vector<Variant> six(6, Variant::FromLong(1));
    EXPECT_EQ(TryCall("AddAudioTransferSource", six), DISP_E_BADPARAMCOUNT);
}

TEST_F(PeripheryControlTest, ATalkBackFailureReachesThePage) {
    talk_test::Sink sink;
    // The destinations must really accept: one that refuses the connection is dropped without an
    // event, and the wait below would then never see two.
    ASSERT_TRUE(sink.Start(folder.path));
    for (int id : {4, 11}) {
        ASSERT_EQ(TryCall("AddAudioTransferSource",
                          {Variant::FromLong(id), Variant::FromText("127.0.0.1"), Variant::FromLong(sink.port),
                           Variant::FromText("admin"), Variant::FromText("pass"),
                           Variant::FromText("/talk" + std::to_string(id)), Variant::FromLong(3)}),
                  S_OK);
    }
    // No microphone: both destinations connect, then both are reported.
    ASSERT_EQ(TryCall("StartAudioTransfer", {}), S_OK);
    const DISPID fail = korvane::EventId(Note::AudioTransferFail);
    // Events reach the page only while its thread is being served, so the test serves it while
    // waiting.
    ASSERT_TRUE(ServeUntil([&] { return Count(fail) >= 2; }));
    std::vector<int32_t> ids;
    // The event's first argument is the id given to AddAudioTransferSource.
    for (const auto& e : Fired(fail)) ids.push_back(Longs(e).at(0));
    // The destinations connect at the same time, so the order of their reports is not fixed.
    // Comparing the whole sorted list also catches one id reported twice.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int32_t>{4, 11}));
    // Both destinations have left the status by the time their failures have arrived.
    EXPECT_EQ(Call("GetAudioTokenStatus").Text(), "");
}

}  // namespace
