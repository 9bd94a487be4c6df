// The fixed JSON texts that pages read from server events and event
// searches: event times as page texts, one server event message as the
// fields of a received-event object, and the plain and converted forms of
// event search results. Page scripts parse these texts, so separators, keys
// and order are part of the interface; values are escaped as JSON strings
// (ordinary values are copied byte for byte).
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// The control's time settings that shape event times, passed with each call
// rather than read from shared state.
struct TimeSettings {
    bool showLocalTime = false;  // ShowLocalTIme: the PC's local time, no zone suffix
    bool daylight = false;       // EnableDaylightSaving: searches and exports
    int storedFormat = 0;        // StartEventReceive2's time format; 2 = time of day only
};

// An event time as a page text. `timeText` is decimal seconds since 1970 UTC
// (no digits give 0); `bias` and `daylightBias` are minutes. Server time
// (showLocalTime off): time minus the bias, one hour more when the daylight
// bias is not 0 and `daylightEnabled`, then " (GMT +hh:mm)" for a negative
// bias, " (GMT -hh:mm)" otherwise. "YYYY/MM/DD hh:mm:ss", or "hh:mm:ss" when
// `useStoredFormat` and the stored format is 2. Appended to `out`.
void AppendEventTime(std::string_view timeText, int32_t bias, int32_t daylightBias, bool daylightEnabled,
                     bool useStoredFormat, const TimeSettings& settings, std::string& out);
std::string FormatEventTime(std::string_view timeText, int32_t bias, int32_t daylightBias, bool daylightEnabled,
                            bool useStoredFormat, const TimeSettings& settings);

// The most undelivered events before messages whose events have the type
// "Event" are dropped.
inline constexpr int kPendingEventLimit = 1000;

// One server event message as the fields of one received-event object:
// "MSGTYPE":"..","DATETIME":"..","TIMECODE":"..","data":[{..},{..}]}
// (the caller's envelope supplies the opening "{"). Each event element adds
// one to `pendingCount`; when the count then exceeds kPendingEventLimit and
// the message holds an event of type "Event", the whole message is dropped:
// true with `fields` empty and the count as it was. False (fields empty) for
// text that is not XML or holds no event element.
bool EventMessageToFields(std::string_view message, const TimeSettings& settings, int& pendingCount,
                          std::string& fields);

// Where a search result goes and how it is written.
struct SearchTag {
    bool multi = false;      // multi-server search: the text starts with "NVRID"
    std::string_view nvrId;  // the page's tag of a multi-server request
    std::string_view url;    // the search address as given
    bool converted = false;  // the form of SearchEvent2 / MultiSearchEvent2
};

// The three numbers every search text ends with.
struct SearchState {
    int isConnect = 0;
    int isOver = 0;
    int status = 0;
};

// The text of one plain-form result: one event element of an answer.
void AppendPlainSearchText(const pugi::xml_node& event, const SearchTag& tag, const SearchState& state,
                           const TimeSettings& settings, std::string& out);
// The text of one converted-form result: a whole answer document, leaves
// with a "Time" attribute carrying its "DATETIME" member.
void AppendConvertedSearchText(const pugi::xml_document& answer, const SearchTag& tag, const SearchState& state,
                               const TimeSettings& settings, std::string& out);
// The closing text of a search (empty data: [] plain, {} converted).
void AppendSearchEndText(const SearchTag& tag, const SearchState& state, std::string& out);

}  // namespace korvane
