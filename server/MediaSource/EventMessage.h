// The event texts that management clients receive on /Media/Message (a
// `Message` element with one `Event`), and the calls that raise them: each
// builds the text and queues it, whole, on the "//Message" source, which
// delivers it to every current subscriber (and drops it when there is none).
//
// Callers: the wall API after a change (RaiseScreenStatus), the inbound pipe
// after a screen update (RaiseScreenStatus), the message service's live
// check and loss reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wall {

class CMediaSourceBin;
class CScreenConfigDataSource;

// The time an event carries: UTC seconds and milliseconds, and the machine's
// time-zone bias and (while daylight time is in force) daylight bias, in
// minutes with UTC = local time + bias.
struct EventClock {
    int64_t seconds = 0;
    int milliseconds = 0;
    int bias = 0;
    int daylightBias = 0;
};
EventClock EventClockNow();
// The zone data for a given moment (the process's time zone, TZ included).
EventClock EventClockAt(int64_t seconds, int milliseconds);

// "%lld.%d": seconds, a point, milliseconds without leading zeros.
std::string EventTimeText(const EventClock& clock);

// Longest event text queued; a longer one is refused whole, never cut.
inline constexpr size_t kMaxEventText = 1u << 20;

std::string LiveCheckEventText(const EventClock& clock);
// The screen-status event holding the `Screens` element of the screen list
// (every screen without its windows).
std::string ScreenStatusEventText(const EventClock& clock, const CScreenConfigDataSource& screens);
std::string SourceNetworkLossEventText(const EventClock& clock, int32_t sourceNumber);

// Queues an event text (type 31) on "//Message", making the source when
// missing. False when there is no source, the text is empty or too long, or
// the queue refused it (no subscriber, or full).
bool RaiseEvent(CMediaSourceBin& sources, std::string_view text);
// Builds and raises the screen-status event now.
bool RaiseScreenStatus(CMediaSourceBin& sources, const CScreenConfigDataSource& screens);

}  // namespace wall
