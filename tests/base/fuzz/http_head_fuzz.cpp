// HTTP and RTSP heads from arbitrary bytes: no crash, the end of a head is
// the same however the bytes arrive, and what the parsers hand back lies
// inside the input and obeys their contracts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/HttpHead.h"
#include "base/Multipart.h"
#include "base/Text.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// An empty part passes without a look at its pointer, since a default string_view points nowhere.
// A part may end exactly where the whole ends.
bool Inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without this, data[0] would be read from an empty input and size - 1 would wrap round.
    if (size == 0) return 0;
    // The first byte picks where the bytes are split in two arrivals.
    const size_t split = size > 1 ? data[0] % size : 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    for (bool bareLf : {false, true}) {
        const size_t whole = base::FindHeadEnd(text.data(), text.size(), 0, bareLf);
        // With 11 bytes of input and a first byte of 200, split is 200 % 11 = 2, so the first
        // arrival holds 2 of the 10 text bytes.
        const size_t cut = split < text.size() ? split : text.size();
        size_t stepped = base::FindHeadEnd(text.data(), cut, 0, bareLf);
        // The second call gets the whole text, with cut as the count already searched. An end that
        // straddles the cut must still be found.
        if (!stepped) stepped = base::FindHeadEnd(text.data(), text.size(), cut, bareLf);
        Check(whole == stepped);
        Check(whole <= text.size());
        if (whole) Check(text[whole - 1] == '\n');

        // When no end is found the line parsers get the whole text, so they also meet heads that
        // were cut short.
        std::string_view head = whole ? text.substr(0, whole) : text;
        std::string_view line, rest;
        if (base::SplitFirstLine(head, bareLf, line, rest)) {
            Check(Inside(line, head) && Inside(rest, head));
            std::string_view method, target, reason;
            int major = -1, minor = -1, status = -1;
            if (base::ParseRequestLine(line, method, target, major, minor)) {
                Check(!method.empty() && method.size() <= base::kMaxMethodLength);
                Check(!target.empty() && Inside(target, line));
                Check(major >= 0 && major <= 99 && minor >= 0 && minor <= 99);
                // The cast matters where char is signed: bytes from 0x80 up, which a target may
                // hold, would be negative and fail the comparison.
                for (char c : line) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
            }
            for (std::string_view protocol : {"HTTP", "RTSP"}) {
                if (base::ParseStatusLine(line, protocol, major, minor, status, reason)) {
                    Check(status >= 100 && status <= 999);
                    Check(Inside(reason, line));
                }
            }
            base::HeaderLines lines(rest, bareLf);
            base::HeaderLine header;
            size_t count = 0;
            while (lines.Next(header)) {
                // Each line uses up at least one byte, so more lines than bytes means Next no
                // longer moves on. This turns an endless loop into a failure.
                Check(++count <= rest.size());
                Check(!header.line.empty() && Inside(header.line, rest));
                // In strict mode a lone LF ends no line, so it can turn up inside one, which must
                // then be marked malformed.
                Check(header.line.find('\n') == std::string_view::npos || header.kind == base::HeaderLine::kMalformed);
                if (header.kind != base::HeaderLine::kField) continue;
                Check(!header.name.empty() && Inside(header.name, header.line) && Inside(header.value, header.line));
                Check(header.id == base::HttpHeaderIdOf(header.name));
                // Table names carry their colon, so one is added to the parsed name before
                // comparing.
                if (header.id >= 0) Check(base::EqualsNoCase(std::string_view(base::HttpHeaderName(header.id)),
                                                             std::string(header.name) + ":"));
                Check(header.value.empty() || (header.value.front() != ' ' && header.value.back() != ' '));
            }
            Check(Inside(lines.Remainder(), rest));
        }
    }

    if (auto boundary = base::MultipartBoundary(text)) {
        Check(!boundary->empty() && boundary->size() <= base::kMaxBoundary && Inside(*boundary, text));
        const size_t at = base::FindMultipartDelimiter(text, *boundary);
        if (at != std::string_view::npos) {
            // The position found is that of the line break before the delimiter, so the delimiter
            // itself is looked for two bytes further on.
            Check(text.substr(at, 2) == "\r\n");
            Check(base::MultipartDelimiterAt(text.substr(at + 2), *boundary) > 0);
        }
    }
    return 0;
}
