// Event texts and their raising (see EventMessage.h).
#include "server/MediaSource/EventMessage.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "server/DataSource/ScreenConfigDataSource.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/MediaSource/MessageSource.h"
#include "server/Utility/FileDbgLog.h"
#include "base/LocalTime.h"

namespace wall {

namespace {

// Builds the XML texts of server events and queues them on the source named by kMessageSourceName.
// An EventClock is filled once per event and handed to a text builder, which prints its time and
// biases as attributes. RaiseEvent takes a finished text, holds a reference to the source while
// pushing it, and returns true only when the queue stored it.
struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

void SetClockAttributes(pugi::xml_node message, const EventClock& clock) {
    message.append_attribute("Time") = EventTimeText(clock).c_str();
    message.append_attribute("Bias") = clock.bias;
    message.append_attribute("DaylightBias") = clock.daylightBias;
}

}  // namespace

EventClock EventClockAt(int64_t seconds, int milliseconds) {
    EventClock clock;
    clock.seconds = seconds;
    clock.milliseconds = milliseconds;
    // Bias and daylight bias are minutes west of UTC, as the clients expect.
    const base::ZoneState zone = base::LocalZoneAt(seconds);
    // The sign is turned round: a standardOffsetMinutes of 60 gives a bias of -60. Outside
    // daylight time daylightBias keeps its default of 0.
    clock.bias = -zone.standardOffsetMinutes;
    if (zone.daylight) clock.daylightBias = -zone.daylightBiasMinutes;
    return clock;
}

EventClock EventClockNow() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return EventClockAt(ms / 1000, static_cast<int>(ms % 1000));
}

std::string EventTimeText(const EventClock& clock) {
    char text[48];
    // The part after the point is a count of milliseconds, not a decimal fraction: 5 ms gives
    // "1700000000.5", 500 ms gives "1700000000.500".
    std::snprintf(text, sizeof text, "%lld.%d", static_cast<long long>(clock.seconds), clock.milliseconds);
    return text;
}

std::string LiveCheckEventText(const EventClock& clock) {
    char text[256];
    // snprintf would cut a longer text, but the markup takes 101 characters and the numbers at
    // most 54, so 256 is enough. Recheck this sum when adding attributes.
    std::snprintf(text, sizeof text,
                  "<Message type=\"Event\" Time=\"%s\" Bias=\"%d\" DaylightBias=\"%d\">%s</Message>",
                  EventTimeText(clock).c_str(), clock.bias, clock.daylightBias,
                  "<Event type=\"Status\" id=\"LiveCheck\"/>");
    return text;
}

std::string ScreenStatusEventText(const EventClock& clock, const CScreenConfigDataSource& screens) {
    // Holding the shared pointer keeps the document behind `list` alive until the copy is made.
    const std::shared_ptr<const ScreenViews> views = screens.Views();
    const pugi::xml_document& list = views->documents[ScreenViews::kScreenList];
    pugi::xml_document doc;
    pugi::xml_node message = doc.append_child("Message");
    message.append_attribute("type") = "Event";
    SetClockAttributes(message, clock);
    pugi::xml_node event = message.append_child("Event");
    event.append_attribute("type") = "Status";
    event.append_attribute("id") = "Dorivan:ScreenStatus";
    // append_copy takes the whole subtree. Without a `Screens` element the event is still built,
    // only empty.
    if (pugi::xml_node found = list.document_element().child("Screens")) event.append_copy(found);
    StringWriter writer;
    doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    // The text is a member of a local, so without the move it would be copied.
    return std::move(writer.text);
}

std::string SourceNetworkLossEventText(const EventClock& clock, int32_t sourceNumber) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "<Message Time=\"%s\" Bias=\"%d\" DaylightBias=\"%d\" type=\"Event\">"
                  "<Event type=\"Event\" id=\"SourceNetworkLoss\" src=\"%d\"/></Message>",
                  EventTimeText(clock).c_str(), clock.bias, clock.daylightBias, sourceNumber);
    return text;
}

bool RaiseEvent(CMediaSourceBin& sources, std::string_view text) {
    if (text.empty()) return false;
    if (text.size() > kMaxEventText) {
        // Cutting it would hand out broken XML: it is not sent at all.
        WALL_TRACE("event of %zu bytes not sent", text.size());
        return false;
    }
    CMediaSourceOperator message(sources, kMessageSourceName, true);
    if (!message.Get()) return false;
    // The size limit above also keeps this cast to 32 bits from losing anything.
    return message.Get()->PushFrame(CMessageSource::kTypeEvent, text.data(), static_cast<uint32_t>(text.size())) ==
           PushResult::Stored;
}

bool RaiseScreenStatus(CMediaSourceBin& sources, const CScreenConfigDataSource& screens) {
    return RaiseEvent(sources, ScreenStatusEventText(EventClockNow(), screens));
}

}  // namespace wall
