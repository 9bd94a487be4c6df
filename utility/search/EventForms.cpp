// The fixed JSON texts of server events and event searches (see EventForms.h).
#include "utility/search/EventForms.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "base/Json.h"
#include "base/LocalTime.h"
#include "base/ZoneRules.h"
#include "base/Xml.h"

namespace korvane {

namespace {

// Calendar years 1 to 9999 keep the four-digit form of the text.
constexpr int64_t kFirstSecond = -62135596800LL;  // 0001-01-01 00:00:00
constexpr int64_t kLastSecond = 253402300799LL;   // 9999-12-31 23:59:59

// Leading blanks, an optional sign and the digits that follow; no digits
// give 0, and a number past the calendar's range is held at its end.
int64_t ReadSeconds(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Held one past the last second, the value leaves room for a further digit: 253402300800 *
        // 10 + 9 still fits int64_t, and the same test brings it down again. A long run of digits
        // therefore cannot overflow, and the excess is left for Clamp or ReadMinutes to cut.
        if (value > kLastSecond) value = kLastSecond + 1;
    }
    return negative ? -value : value;
}

int32_t ReadMinutes(const char* text) {
    int64_t value = ReadSeconds(text);
    // Minutes beyond a few days have no meaning as a zone; kept in range.
    if (value > 100000) return 100000;
    if (value < -100000) return -100000;
    return static_cast<int32_t>(value);
}

int64_t Clamp(int64_t seconds) {
    if (seconds < kFirstSecond) return kFirstSecond;
    if (seconds > kLastSecond) return kLastSecond;
    return seconds;
}

// The calendar time of `seconds`, held inside the four-digit years.
void AppendCivil(int64_t seconds, bool timeOnly, std::string& out) {
    // Clamped again because the zone shift comes after the caller's own clamp: the last second of
    // 9999 with a bias of -60 becomes 253402304399 and is shown as 9999/12/31 23:59:59.
    const base::CivilTime c = base::CivilFromSeconds(Clamp(seconds));
    char text[64];
    int n = timeOnly ? std::snprintf(text, sizeof text, "%02d:%02d:%02d", c.hour, c.minute, c.second)
                     : std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", static_cast<int>(c.year), c.month, c.day,
                                     c.hour, c.minute, c.second);
    out.append(text, static_cast<size_t>(n));
}

// Only the value is escaped; the key goes in as it stands, so it must be a plain literal. No comma
// is written, which leaves separators to the caller.
void AppendMember(std::string& out, const char* key, std::string_view value) {
    out.push_back('"');
    out.append(key);
    out.append("\":\"");
    base::EscapeJsonText(value, out);
    out.push_back('"');
}

// The event elements of a message: its first child element whatever its
// name, then each following sibling named "Event".
pugi::xml_node NextEventElement(const pugi::xml_node& element) {
    // Starts after the given element, so the first child that EventMessageToFields took by
    // position is not tested for its name, while later siblings with another name are passed over.
    for (pugi::xml_node next = base::NextElement(element); next; next = base::NextElement(next))
        if (std::strcmp(next.name(), "Event") == 0) return next;
    return {};
}

// Attributes of a received event and the keys they are written under.
struct EventKey {
    const char* attribute;
    const char* key;
};
constexpr EventKey kEventKeys[] = {
    {"type", "EVENTCODE"},    {"src", "DEVID"},           {"id", "EVENTID"}, {"name", "EVENTNAME"},
    {"value", "EVENTVALUE"}, {"active", "EVENTACTIVE"}, {"drive", "DRIVE"},
};

const char* EventKeyOf(const char* attribute) {
    for (const EventKey& row : kEventKeys)
        if (std::strcmp(row.attribute, attribute) == 0) return row.key;
    return nullptr;
}

// Attributes of a searched event (plain form) and the keys they go under.
constexpr EventKey kSearchKeys[] = {
    {"id", "EVENTID"}, {"deviceid", "DEVID"}, {"Time", "UTCTIME"}, {"name", "EVENTNAME"},
};

const char* SearchKeyOf(const char* attribute) {
    for (const EventKey& row : kSearchKeys)
        if (std::strcmp(row.attribute, attribute) == 0) return row.key;
    return nullptr;
}

void AppendEventObject(const pugi::xml_node& event, std::string& out) {
    out.push_back('{');
    // One flag serves both loops, so a comma also falls between the last written attribute and the
    // first child, and none leads when the attributes were all skipped.
    bool first = true;
    for (const pugi::xml_attribute& attribute : event.attributes()) {
        const char* key = EventKeyOf(attribute.name());
        if (!key) continue;
        if (!first) out.push_back(',');
        first = false;
        AppendMember(out, key, attribute.value());
    }
    // A child element becomes an array named after it, with one object per grandchild holding that
    // one's attributes under their own names. Text content and deeper levels are not written. For
    // example, a child Regions holding one Region with x="1" gives "Regions":[{"x":"1"}], and a
    // child without elements gives an empty array.
    for (pugi::xml_node child = base::FirstElement(event); child; child = base::NextElement(child)) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        base::EscapeJsonText(child.name(), out);
        out.append("\":[");
        bool firstObject = true;
        for (pugi::xml_node grandchild = base::FirstElement(child); grandchild; grandchild = base::NextElement(grandchild)) {
            out.append(firstObject ? "{" : ",{");
            firstObject = false;
            bool firstMember = true;
            for (const pugi::xml_attribute& attribute : grandchild.attributes()) {
                if (!firstMember) out.push_back(',');
                firstMember = false;
                out.push_back('"');
                base::EscapeJsonText(attribute.name(), out);
                out.append("\":\"");
                base::EscapeJsonText(attribute.value(), out);
                out.push_back('"');
            }
            out.push_back('}');
        }
        out.push_back(']');
    }
    out.push_back('}');
}

// Opens the object and stops right after the data key. The caller must write exactly one JSON
// value next and then call AppendSearchTail, which closes the object.
void AppendSearchHead(const SearchTag& tag, std::string& out) {
    out.push_back('{');
    if (tag.multi) {
        AppendMember(out, "NVRID", tag.nvrId);
        out.push_back(',');
    }
    out.append("\"data\":");
}

void AppendSearchTail(const SearchTag& tag, const SearchState& state, std::string& out) {
    char numbers[160];
    // The fixed part and three integers of at most 11 characters each come to less than 100, so
    // the buffer holds whatever values come and n can serve as the length.
    int n = std::snprintf(numbers, sizeof numbers,
                          ",\"isConnect\":%d,\"isOver\":%d,\"pageCount\":1,\"recordCount\":1,\"status\":%d,",
                          state.isConnect, state.isOver, state.status);
    out.append(numbers, static_cast<size_t>(n));
    AppendMember(out, "url", tag.url);
    out.push_back('}');
}

// The "DATETIME" member of a converted-form leaf that has a "Time" attribute.
class EventTimeLeaf : public base::JsonLeafMembers {
public:
    explicit EventTimeLeaf(const TimeSettings& settings) : settings(settings) {}
    void Append(const pugi::xml_node& leaf, std::string& out) const override {
        const char* time = "";
        int32_t bias = 0;
        int32_t daylightBias = 0;
        int count = 0;
        for (const pugi::xml_attribute& attribute : leaf.attributes()) {
            if (count++ == base::kJsonAttributeLimit) break;
            if (std::strcmp(attribute.name(), "Time") == 0)
                time = attribute.value();
            else if (std::strcmp(attribute.name(), "Bias") == 0)
                bias = ReadMinutes(attribute.value());
            else if (std::strcmp(attribute.name(), "DaylightBias") == 0)
                daylightBias = ReadMinutes(attribute.value());
        }
        // A leaf without a time, or with an empty one, gets no member at all, unlike the plain
        // form, which writes a DATETIME in either case.
        if (*time == '\0') return;
        out.append("\"DATETIME\":\"");
        AppendEventTime(time, bias, daylightBias, settings.daylight, false, settings, out);
        // The comma is part of the text, so another member has to follow this one in the same
        // object.
        out.append("\",");
    }

private:
    const TimeSettings& settings;
};

}  // namespace

void AppendEventTime(std::string_view timeText, int32_t bias, int32_t daylightBias, bool daylightEnabled,
                     bool useStoredFormat, const TimeSettings& settings, std::string& out) {
    // Clamping before the arithmetic keeps the later sums small: no int32_t bias, multiplied by
    // 60, can then take int64_t over its range.
    int64_t t = Clamp(ReadSeconds(timeText));
    bool timeOnly = useStoredFormat && settings.storedFormat == 2;
    if (settings.showLocalTime) {
        // The zone as it stands at that instant; daylight time only when enabled.
        base::ZoneState zone = base::LocalZoneAt(t);
        int offset = daylightEnabled ? zone.offsetMinutes : zone.standardOffsetMinutes;
        AppendCivil(t + int64_t{offset} * 60, timeOnly, out);
        return;
    }
    // A bias that is not whole hours shifts by its whole minutes.
    int64_t shifted = t - int64_t{bias} * 60;
    // A nonzero daylight bias acts as a switch: one hour is added whatever its size or sign. Time
    // 0 with bias 300 and daylight bias -60 goes from -18000 to -14400 and shows 1969/12/31
    // 20:00:00 (GMT -05:00); the suffix is made from the bias alone.
    if (daylightBias != 0 && daylightEnabled) shifted += 3600;
    AppendCivil(shifted, timeOnly, out);
    // Widened before negating, since the lowest int32_t has no positive counterpart. A bias of
    // -330 gives 330, written as +05:30, and a bias of 0 is written as -00:00.
    int64_t magnitude = bias < 0 ? -int64_t{bias} : int64_t{bias};
    char suffix[64];
    int n = std::snprintf(suffix, sizeof suffix, " (GMT %c%02lld:%02lld)", bias < 0 ? '+' : '-',
                          static_cast<long long>(magnitude / 60), static_cast<long long>(magnitude % 60));
    out.append(suffix, static_cast<size_t>(n));
}

std::string FormatEventTime(std::string_view timeText, int32_t bias, int32_t daylightBias, bool daylightEnabled,
                            bool useStoredFormat, const TimeSettings& settings) {
    std::string out;
    AppendEventTime(timeText, bias, daylightBias, daylightEnabled, useStoredFormat, settings, out);
    return out;
}

bool EventMessageToFields(std::string_view message, const TimeSettings& settings, int& pendingCount,
                          std::string& fields) {
    fields.clear();
    pugi::xml_document document;
    if (!document.load_buffer(message.data(), message.size())) return false;
    pugi::xml_node root = document.document_element();
    if (!root) return false;
    pugi::xml_node event = base::FirstElement(root);
    if (!event) return false;

    const char* type = "";
    const char* timeCode = "";
    int32_t bias = 0;
    int32_t daylightBias = 0;
    // The attributes are gathered first because the time text needs the biases, which may stand
    // after the time. If both Time and DateTime are present, the later one wins; if neither is,
    // the empty text is read as second 0.
    for (const pugi::xml_attribute& attribute : root.attributes()) {
        const char* name = attribute.name();
        if (std::strcmp(name, "type") == 0)
            type = attribute.value();
        else if (std::strcmp(name, "Time") == 0 || std::strcmp(name, "DateTime") == 0)
            timeCode = attribute.value();
        else if (std::strcmp(name, "Bias") == 0)
            bias = ReadMinutes(attribute.value());
        else if (std::strcmp(name, "DaylightBias") == 0)
            daylightBias = ReadMinutes(attribute.value());
    }

    AppendMember(fields, "MSGTYPE", type);
    fields.append(",\"DATETIME\":\"");
    // Daylight is passed as true here, whereas searches pass settings.daylight, and this path asks
    // for the stored format, which searches do not.
    AppendEventTime(timeCode, bias, daylightBias, true, true, settings, fields);
    fields.append("\",");
    AppendMember(fields, "TIMECODE", timeCode);
    fields.append(",\"data\":[");

    const int pendingBefore = pendingCount;
    bool typedEvent = false;
    bool firstObject = true;
    for (; event; event = NextEventElement(event)) {
        if (std::strcmp(event.attribute("type").value(), "Event") == 0) typedEvent = true;
        // One undelivered event per element, whatever attributes it has.
        if (pendingCount < std::numeric_limits<int>::max()) ++pendingCount;
        // Tested at each element with a flag that stays set, so the typed event may stand before
        // or after the point where the limit is passed. With 999 pending and three elements of
        // which only the last has the type Event, the count runs 1000, 1001, 1002; the third drops
        // the whole message and the count returns to 999. Without such an element the message is
        // kept, however high the count.
        if (pendingCount > kPendingEventLimit && typedEvent) {
            pendingCount = pendingBefore;
            fields.clear();
            return true;
        }
        if (!firstObject) fields.push_back(',');
        firstObject = false;
        AppendEventObject(event, fields);
    }
    fields.append("]}");
    return true;
}

void AppendPlainSearchText(const pugi::xml_node& event, const SearchTag& tag, const SearchState& state,
                           const TimeSettings& settings, std::string& out) {
    AppendSearchHead(tag, out);
    out.append("[{");
    const char* time = "";
    int32_t bias = 0;
    int32_t daylightBias = 0;
    bool first = true;
    for (const pugi::xml_attribute& attribute : event.attributes()) {
        const char* name = attribute.name();
        if (std::strcmp(name, "Bias") == 0) {
            bias = ReadMinutes(attribute.value());
            continue;
        }
        if (std::strcmp(name, "DaylightBias") == 0) {
            daylightBias = ReadMinutes(attribute.value());
            continue;
        }
        // Time goes on to the key table too, so the raw seconds go out as UTCTIME besides feeding
        // DATETIME, while the two biases are only remembered.
        if (std::strcmp(name, "Time") == 0) time = attribute.value();
        const char* key = SearchKeyOf(name);
        if (!key) continue;
        // A server gives "id" first; a comma goes before every later member
        // in whatever order they come.
        if (!first) out.push_back(',');
        first = false;
        AppendMember(out, key, attribute.value());
    }
    if (!first) out.push_back(',');
    // Written after the loop, when both biases are known. An event with id 7, Time 0 and Bias -60
    // gives "EVENTID":"7","UTCTIME":"0","DATETIME":"1970/01/01 01:00:00 (GMT +01:00)" in server
    // time.
    out.append("\"DATETIME\":\"");
    AppendEventTime(time, bias, daylightBias, settings.daylight, false, settings, out);
    out.append("\"}]");
    AppendSearchTail(tag, state, out);
}

void AppendConvertedSearchText(const pugi::xml_document& answer, const SearchTag& tag, const SearchState& state,
                               const TimeSettings& settings, std::string& out) {
    AppendSearchHead(tag, out);
    EventTimeLeaf leaf(settings);
    base::XmlToJson(answer, out, &leaf);
    AppendSearchTail(tag, state, out);
}

void AppendSearchEndText(const SearchTag& tag, const SearchState& state, std::string& out) {
    AppendSearchHead(tag, out);
    out.append(tag.converted ? "{}" : "[]");
    AppendSearchTail(tag, state, out);
}

}  // namespace korvane
