// The pipe's commands to the page, one call at a time and in order.
#include "display/CommandDelivery.h"

#include <utility>

#include "platform/system/Debug.h"

namespace display {

void CCommandDelivery::DeliverNext() {
    // One call at a time: the next text goes to the page when the last call
    // has returned, so the page sees them in arrival order. Texts wait while
    // the view shows no loaded page of the program's own.
    if (callInFlight || unsettled || ending || !pageReady) return;
    if (!current) {
        current = inbox.Pop();
        givenAgain = false;
    }
    if (!current) return;
    callInFlight = true;
    callTaken = false;
    ++callSerial;
    page.CallDisplay(callSerial, *current);
}

bool CCommandDelivery::Delivering(uint64_t serial) {
    if (!callInFlight || serial != callSerial || callTaken) return false;
    callTaken = true;
    return true;
}

void CCommandDelivery::Answered(uint64_t serial, std::string_view outcome) {
    // A call given up when its page was lost: the commands have moved on.
    if (!callInFlight || serial != callSerial) return;
    callInFlight = false;
    const bool taken = std::exchange(callTaken, false);
    // Taken, and the call failed without the page's function returning or
    // throwing: its page went, and how (which the view tells next) says
    // whether the function had returned.
    if (taken && outcome == "failed") {
        unsettled = true;
        unsettledTicks = 0;
        return;
    }
    // The page's function returned from the command (or threw): it was
    // given. The program's page without a display function drops it, as a
    // failed call does. Any other answer (the page went while the call was
    // on its way, which a new document or the process's end tells soon)
    // gave nothing: the command waits for the program's page.
    if (!taken && outcome != "absent") return;
    current.reset();
    DeliverNext();
}

bool CCommandDelivery::KeepUnfinished() {
    // A command that ends the page's process each time it runs goes no more.
    if (givenAgain) {
        platform::DebugOutput("vantrel: the page went again before it finished a command; it is dropped\n");
        current.reset();
        return false;
    }
    platform::DebugOutput("vantrel: the page went before it finished a command; the next page gets it again\n");
    givenAgain = true;
    return true;
}

bool CCommandDelivery::GiveUp(Loss how) {
    // Its answer may never come, and the call given up can no longer hand
    // its command over (its serial is not the one on its way any more). One
    // the page did not take waits for the program's page.
    bool taken = std::exchange(unsettled, false);
    if (callInFlight) {
        callInFlight = false;
        ++callSerial;
        taken = std::exchange(callTaken, false);
    }
    if (!taken) return false;
    // Another document comes only once the page's function has returned: the
    // command was given. A process that ended may have ended under the
    // function (ended for its silence, or lost): the command goes again.
    if (how == Loss::Process) return KeepUnfinished();
    current.reset();
    return false;
}

void CCommandDelivery::Tick() {
    // The view tells a process's end right after the calls it failed: a
    // failed call with no such word for two ticks had returned.
    if (unsettled && ++unsettledTicks >= 2) {
        unsettled = false;
        current.reset();
    }
    DeliverNext();
}

}  // namespace display
