// The ordered delivery of the pipe's commands to the page: one call at a
// time, in order, only to a loaded page of the program's own; a command
// whose page's process ended before the page's function returned from it
// goes to the next page once; one whose page another document replaced was
// given.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "display/CommandDelivery.h"

namespace {

using display::CCommandDelivery;
constexpr auto kProcess = CCommandDelivery::Loss::Process;
constexpr auto kDocument = CCommandDelivery::Loss::Document;

// The page's side as the window calls it: each call by its serial and text.
class RecordingPage final : public display::ICommandPage {
public:
    void CallDisplay(uint64_t serial, const std::string& text) override { calls.emplace_back(serial, text); }
    std::vector<std::pair<uint64_t, std::string>> calls;
    // The texts called, in order.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& [serial, text] : calls) texts.push_back(text);
        return texts;
    }
    uint64_t LastSerial() const { return calls.back().first; }
};

// The page's side takes the call on its way, and its function returns.
void TakeAndFinish(CCommandDelivery& delivery, const RecordingPage& page) {
    ASSERT_TRUE(delivery.Delivering(page.LastSerial()));
    delivery.Answered(page.LastSerial(), "taken");
}

TEST(CommandDelivery, CommandsGivenWhileThePageIsGoneGoToTheNextPageOnceEachInOrder) {
    RecordingPage page;
    CCommandDelivery delivery(page);
    // The page's process ended: the commands wait.
    delivery.PageReady(false);
    ASSERT_EQ(delivery.Arrived("first"), std::optional<bool>(true));
    ASSERT_EQ(delivery.Arrived("second"), std::optional<bool>(false));
    delivery.DeliverNext();
    EXPECT_TRUE(page.calls.empty());
    // The next page has loaded.
    delivery.PageReady(true);
    delivery.DeliverNext();
    delivery.DeliverNext();  // one call at a time
    ASSERT_EQ(page.Texts(), (std::vector<std::string>{"first"}));
    TakeAndFinish(delivery, page);
    ASSERT_EQ(page.Texts(), (std::vector<std::string>{"first", "second"}));
    TakeAndFinish(delivery, page);
    delivery.DeliverNext();
    EXPECT_EQ(page.Texts(), (std::vector<std::string>{"first", "second"}));
}

TEST(CommandDelivery, ACommandWhosePageWentBeforeItFinishedGoesToTheNextPageOnce) {
    RecordingPage page;
    CCommandDelivery delivery(page);
    delivery.PageReady(true);
    delivery.Arrived("SET,144 cameras");
    delivery.Arrived("after");
    delivery.DeliverNext();
    // The page took it; its process ended while the page's function ran.
    ASSERT_TRUE(delivery.Delivering(page.LastSerial()));
    delivery.PageReady(false);
    EXPECT_TRUE(delivery.GiveUp(kProcess));
    delivery.DeliverNext();
    EXPECT_EQ(page.calls.size(), 1u);
    // The next page gets it again, and finishes it; the next one follows.
    delivery.PageReady(true);
    delivery.DeliverNext();
    ASSERT_EQ(page.Texts(), (std::vector<std::string>{"SET,144 cameras", "SET,144 cameras"}));
    EXPECT_NE(page.calls[0].first, page.calls[1].first);
    // The answer of the call given up goes nowhere.
    EXPECT_FALSE(delivery.Delivering(page.calls[0].first));
    delivery.Answered(page.calls[0].first, "taken");
    EXPECT_EQ(page.calls.size(), 2u);
    TakeAndFinish(delivery, page);
    EXPECT_EQ(page.Texts(), (std::vector<std::string>{"SET,144 cameras", "SET,144 cameras", "after"}));
}

TEST(CommandDelivery, ATakenCallThatFailsLeavesItsCommandForTheNextPageOnceAndOneThatThrewIsDone) {
    RecordingPage page;
    CCommandDelivery delivery(page);
    delivery.PageReady(true);
    delivery.Arrived("unfinished");
    delivery.Arrived("throwing");
    delivery.Arrived("last");
    // The view fails the call when the page's process ends under it, before
    // it says that the process ended.
    delivery.DeliverNext();
    ASSERT_TRUE(delivery.Delivering(page.LastSerial()));
    delivery.Answered(page.LastSerial(), "failed");
    delivery.DeliverNext();
    EXPECT_EQ(page.calls.size(), 1u);
    delivery.PageReady(false);
    EXPECT_TRUE(delivery.GiveUp(kProcess));
    delivery.PageReady(true);
    delivery.DeliverNext();
    TakeAndFinish(delivery, page);
    // The page's function threw: the command was given.
    ASSERT_TRUE(delivery.Delivering(page.LastSerial()));
    delivery.Answered(page.LastSerial(), "threw");
    EXPECT_EQ(page.Texts(), (std::vector<std::string>{"unfinished", "unfinished", "throwing", "last"}));
}

TEST(CommandDelivery, ATakenCommandWhosePageAnotherDocumentReplacedWasGiven) {
    // The page's function runs to its end before another document can come,
    // though the call's answer may come after it, fail, or never come.
    for (const bool failed : {false, true}) {
        RecordingPage page;
        CCommandDelivery delivery(page);
        delivery.PageReady(true);
        delivery.Arrived("given");
        delivery.Arrived("next");
        delivery.DeliverNext();
        ASSERT_TRUE(delivery.Delivering(page.LastSerial()));
        if (failed) delivery.Answered(page.LastSerial(), "failed");
        delivery.PageReady(false);
        EXPECT_FALSE(delivery.GiveUp(kDocument));
        delivery.PageReady(true);
        delivery.DeliverNext();
        EXPECT_EQ(page.Texts(), (std::vector<std::string>{"given", "next"})) << "failed: " << failed;
    }
}

TEST(CommandDelivery, AFailedCallWithNoWordOfItsPagesEndWasGiven) {
    RecordingPage page;
    CCommandDelivery delivery(page);
    delivery.PageReady(true);
    delivery.Arrived("failing");
    delivery.Arrived("next");
    delivery.DeliverNext();
    ASSERT_TRUE(delivery.Delivering(page.LastSerial()));
    delivery.Answered(page.LastSerial(), "failed");
    // Nothing goes while the view may still tell that the process ended.
    delivery.Tick();
    EXPECT_EQ(page.calls.size(), 1u);
    delivery.Tick();
    EXPECT_EQ(page.Texts(), (std::vector<std::string>{"failing", "next"}));
}

TEST(CommandDelivery, ACommandThatEndsThePageEachTimeItRunsGoesOnlyTwice) {
    RecordingPage page;
    CCommandDelivery delivery(page);
    delivery.PageReady(true);
    delivery.Arrived("crashing");
    delivery.Arrived("next");
    for (const bool again : {true, false}) {
        delivery.DeliverNext();
        ASSERT_TRUE(delivery.Delivering(page.LastSerial()));
        EXPECT_EQ(delivery.GiveUp(kProcess), again);
    }
    delivery.DeliverNext();
    ASSERT_EQ(page.Texts(), (std::vector<std::string>{"crashing", "crashing", "next"}));
    TakeAndFinish(delivery, page);
    // A later command that its page leaves unfinished goes again, once, too.
    delivery.Arrived("later");
    delivery.DeliverNext();
    ASSERT_TRUE(delivery.Delivering(page.LastSerial()));
    EXPECT_TRUE(delivery.GiveUp(kProcess));
    delivery.DeliverNext();
    EXPECT_EQ(page.Texts(), (std::vector<std::string>{"crashing", "crashing", "next", "later", "later"}));
}

TEST(CommandDelivery, ACallThePageNeverTookWaitsForTheProgramsPage) {
    RecordingPage page;
    CCommandDelivery delivery(page);
    delivery.PageReady(true);
    delivery.Arrived("waiting");
    // Given up before the page's side took it, as often as it happens: it
    // is never dropped for it.
    for (int i = 0; i < 3; ++i) {
        delivery.DeliverNext();
        EXPECT_FALSE(delivery.GiveUp(kProcess));
    }
    // Another document answered the call ("away"): nothing was given.
    delivery.DeliverNext();
    delivery.Answered(page.LastSerial(), "away");
    delivery.DeliverNext();
    TakeAndFinish(delivery, page);
    EXPECT_EQ(page.Texts(), std::vector<std::string>(5, "waiting"));
    // The page without a display function drops the command, as a failed call does.
    delivery.Arrived("dropped");
    delivery.Arrived("last");
    delivery.DeliverNext();
    delivery.Answered(page.LastSerial(), "absent");
    EXPECT_EQ(page.calls.back().second, "last");
}

TEST(CommandDelivery, NothingGoesOnceTheProgramEnds) {
    RecordingPage page;
    CCommandDelivery delivery(page);
    delivery.PageReady(true);
    delivery.End();
    delivery.Arrived("late");
    delivery.DeliverNext();
    EXPECT_TRUE(page.calls.empty());
    delivery.Stop();
    EXPECT_FALSE(delivery.Arrived("after the stop").has_value());
}

}  // namespace
