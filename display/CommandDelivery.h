// The ordered delivery of the pipe's commands to the page's `display`: one
// call at a time, in arrival order, only while the view shows the program's
// page, loaded. A call whose page went on its way is given up: its command
// waits for the program's page if the page's side had not taken it. One the
// page took counts as given when another document took the view (the page's
// function runs to its end before a document can go), and goes to the next
// page once when the page's process ended before the call returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "display/CommandInbox.h"

namespace display {

// How a command reaches the page: the window's call of the page's function.
class ICommandPage {
public:
    virtual ~ICommandPage() = default;
    // Hands `text` to the page's `display`, as the call of `serial`; the
    // call's answer comes back through CCommandDelivery::Answered.
    virtual void CallDisplay(uint64_t serial, const std::string& text) = 0;
};

class CCommandDelivery {
public:
    // How the page went.
    enum class Loss {
        Document,  // another document took the view
        Process,   // the page's process ended
    };

    explicit CCommandDelivery(ICommandPage& page) : page(page) {}

    // From the pipe's thread: whether the window thread needs waking to
    // deliver (nothing waited before), or nullopt once stopped.
    std::optional<bool> Arrived(std::string_view text) { return inbox.Push(text); }
    // Releases a pipe thread that waits for room; no command is taken after.
    void Stop() { inbox.Stop(); }
    // The program ends: nothing more goes to the page.
    void End() { ending = true; }
    // Whether the view shows the program's page, loaded: commands go only then.
    void PageReady(bool ready) { pageReady = ready; }
    // Hands the next command to the page, unless a call is on its way.
    void DeliverNext();
    // Now and then: settles a call that failed with no word of its page's
    // end since (the page's function had returned), then delivers.
    void Tick();
    // The page's side is about to hand the command of this call to the
    // page's function: whether it may (once, for the call on its way).
    bool Delivering(uint64_t serial);
    // The answer to the call of `serial`: "taken" (the page's function
    // returned), "threw", "absent" (no display function: the command is
    // dropped, as a failed call does), "failed" (the call failed: a taken
    // command waits for word of how its page went), or anything else, which
    // gave nothing.
    void Answered(uint64_t serial, std::string_view outcome);
    // The page went (`how`): the call on its way will not be waited for.
    // True when its command, which the page took and did not finish, goes
    // to the next page again.
    bool GiveUp(Loss how);

private:
    // The current command went to a page that went before it finished: it
    // goes to the next page, once. Whether it does.
    bool KeepUnfinished();

    ICommandPage& page;
    CCommandInbox inbox;
    bool ending = false;
    bool pageReady = false;
    bool callInFlight = false;
    // Names the call in flight; a call given up (its page is gone) has an
    // older serial and its answer is ignored.
    uint64_t callSerial = 0;
    bool callTaken = false;  // the page's side took the call in flight
    bool givenAgain = false;  // the current command went to a page that went before it finished
    // A taken call failed: whether its command finished is told by how its
    // page went, or, with no word of that, after `unsettledTicks` ticks.
    bool unsettled = false;
    int unsettledTicks = 0;
    std::optional<std::string> current;  // the command on its way to the page, or waiting for it
};

}  // namespace display
