// The pipe's commands to the page, one call at a time and in order.
#include "display/CommandDelivery.h"

namespace display {

void CCommandDelivery::DeliverNext() {
    // One call at a time: the next text goes to the page when the last call
    // has returned, so the page sees them in arrival order. Texts wait while
    // the view shows no loaded page of the program's own.
    if (callInFlight || ending || !pageReady) return;
    if (!current) current = inbox.Pop();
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
    // The page's side took the command: it was given, whatever the page's
    // function then did. The program's page without a display function
    // drops it, as a failed call does. Any other answer (the page went while
    // the call was on its way, which a new document or the process's end
    // tells soon) gave nothing: the command waits for the program's page.
    if (!callTaken && outcome != "absent") return;
    callTaken = false;
    current.reset();
    DeliverNext();
}

void CCommandDelivery::GiveUp() {
    if (!callInFlight) return;
    // Its answer may never come. A command the page took is not given again,
    // even should it be what ended the page's process; one it did not take
    // waits for the program's page, and the call given up can no longer
    // hand it over (its serial is not the one on its way any more).
    callInFlight = false;
    ++callSerial;
    if (callTaken) current.reset();
    callTaken = false;
}

}  // namespace display
