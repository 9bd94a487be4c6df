// The system log's entries as page texts: one `SystemLog` element as a JSON
// member for the search pages, and as one CSV line for the export files; and
// the cutting of entries out of the reply as it arrives.
#pragma once

#include <string>
#include <string_view>

#include "utility/search/EventForms.h"

namespace korvane {

// The name of a log type for an export product ("NVR", "CMS" or another).
const char* SystemLogTypeName(int type, std::string_view product);

// The CSV header of a product: empty for a product without one.
std::string_view SystemLogHeader(std::string_view product);

// The JSON of one entry, "\"SystemLog\":{...}"; empty when the entry is not
// parseable (the page then reads an empty object in its place).
void AppendSystemLogEntryJson(std::string_view entry, const TimeSettings& settings, std::string& out);

// One CSV line (without line end) of an entry for a product; every column is
// followed by ",". False (nothing appended) when the entry is not parseable.
bool AppendSystemLogLine(std::string_view entry, std::string_view product, const TimeSettings& settings,
                         std::string& out);

// Cuts complete `SystemLog` entries out of the reply as it arrives. Each
// read sees the text carried over from the previous one followed by the new
// bytes, at most kReadSize bytes together.
class CSystemLogCutter {
public:
    static constexpr size_t kReadSize = 10239;

    explicit CSystemLogCutter(std::string endMarker) : endMarker(std::move(endMarker)) {}

    // Room for new bytes in the next read (0 never: a carry that fills the
    // whole buffer cannot hold a complete entry and is dropped first).
    size_t Room();
    // One read: `bytes` (at most Room()) after the carried text. `entry` is
    // called with each complete entry in order. True when the reply's end
    // marker stands in this read.
    template <class OnEntry>
    bool Read(std::string_view bytes, OnEntry&& entry) {
        buffer.assign(carry);
        buffer.append(bytes);
        size_t from = 0;
        size_t last = 0;
        for (;;) {
            size_t start = buffer.find("<SystemLog", from);
            if (start == std::string::npos) break;
            size_t close = buffer.find("</SystemLog>", start);
            if (close == std::string::npos) break;
            size_t end = close + sizeof "</SystemLog>" - 1;
            entry(std::string_view(buffer).substr(start, end - start));
            from = last = end;
        }
        bool over = !endMarker.empty() && buffer.find(endMarker) != std::string::npos;
        carry.assign(over ? std::string_view{} : std::string_view(buffer).substr(last));
        return over;
    }

private:
    std::string endMarker;
    std::string carry;
    std::string buffer;
};

}  // namespace korvane
