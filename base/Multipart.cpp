// Multipart boundaries and delimiters (see Multipart.h).
#include "base/Multipart.h"

#include <cstring>

#include "base/HttpHead.h"
#include "base/Text.h"

namespace base {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The cast keeps bytes from 0x80 up, negative where char is signed, from counting as controls.
bool IsControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// Starts with "--" + boundary, or with the boundary itself when the peer put
// the dashes into it.
size_t DelimiterLength(const char* data, size_t length, std::string_view boundary) {
    // With an empty boundary any "--" would pass as a delimiter.
    if (boundary.empty()) return 0;
    // The length is tested before any byte is read. This longer form goes first: for the boundary
    // "--abc", "----abc" gives 7, and "--abc" gives 5 through the second test. What follows the
    // boundary is not examined, so "--abc--" gives 7 only if the boundary is "abc--", and 5 for
    // "abc".
    if (length >= boundary.size() + 2 && data[0] == '-' && data[1] == '-' &&
        std::memcmp(data + 2, boundary.data(), boundary.size()) == 0)
        return boundary.size() + 2;
    if (boundary.size() >= 2 && boundary[0] == '-' && boundary[1] == '-' && length >= boundary.size() &&
        std::memcmp(data, boundary.data(), boundary.size()) == 0)
        return boundary.size();
    return 0;
}

}  // namespace

// Walks the parameters after the first ';' and lets the first one named boundary decide, even if
// its value is unusable. The result is a view into `contentType`, so it lives no longer than that
// text.
std::optional<std::string_view> MultipartBoundary(std::string_view contentType) {
    const size_t n = contentType.size();
    size_t i = contentType.find(';');
    while (i != std::string_view::npos && i < n) {
        ++i;  // past the ';'
        while (i < n && IsBlank(contentType[i])) ++i;
        const size_t nameStart = i;
        while (i < n && contentType[i] != '=' && contentType[i] != ';' && !IsBlank(contentType[i])) ++i;
        std::string_view name = contentType.substr(nameStart, i - nameStart);
        while (i < n && IsBlank(contentType[i])) ++i;
        const bool hasValue = i < n && contentType[i] == '=';
        if (hasValue) ++i;
        while (hasValue && i < n && IsBlank(contentType[i])) ++i;
        std::string_view value;
        if (hasValue && i < n && contentType[i] == '"') {
            const size_t valueStart = ++i;
            bool closed = false;
            for (; i < n; ++i) {
                // Skips the escaped character so that \" does not end the value. The backslashes
                // stay in the returned view, since nothing is decoded.
                if (contentType[i] == '\\' && i + 1 < n) {
                    ++i;
                    continue;
                }
                if (contentType[i] == '"') {
                    closed = true;
                    break;
                }
            }
            value = contentType.substr(valueStart, i - valueStart);
            // Whatever follows an open quote is inside it: no boundary can come.
            if (!closed) return std::nullopt;
            ++i;
        } else if (hasValue) {
            const size_t valueStart = i;
            while (i < n && contentType[i] != ';' && !IsBlank(contentType[i])) ++i;
            value = contentType.substr(valueStart, i - valueStart);
        }
        // Other parameters are read in full before being passed over, so a ';' inside quotes does
        // not split them: x="a;boundary=b"; boundary=c gives c.
        if (hasValue && EqualsNoCase(name, "boundary")) {
            if (value.empty() || value.size() > kMaxBoundary) return std::nullopt;
            for (char c : value)
                if (IsControl(c)) return std::nullopt;
            return value;
        }
        i = contentType.find(';', i);
    }
    return std::nullopt;
}

// Tests only the very start of `data`, with no line break required before it; 0 means no
// delimiter.
size_t MultipartDelimiterAt(std::string_view data, std::string_view boundary) {
    return DelimiterLength(data.data(), data.size(), boundary);
}

// Returns the index of the CR that precedes the delimiter, which is also where the part's content
// ends: "ab\r\n--x" with boundary "x" gives 2. A delimiter at the start of the data without CR LF
// is not found here, nor is one cut off by the end of the data.
size_t FindMultipartDelimiter(std::string_view data, std::string_view boundary, size_t from) {
    if (boundary.empty()) return std::string_view::npos;
    const size_t length = data.size();
    // Stopping one byte early keeps data[i + 1] readable.
    for (size_t i = from; i + 1 < length; ++i) {
        const void* cr = std::memchr(data.data() + i, '\r', length - i - 1);
        if (!cr) return std::string_view::npos;
        i = static_cast<size_t>(static_cast<const char*>(cr) - data.data());
        // Advances by one byte only, so in "\r\r\n" the second CR still gets its turn.
        if (data[i + 1] != '\n') continue;
        if (DelimiterLength(data.data() + i + 2, length - i - 2, boundary) != 0) return i;
    }
    return std::string_view::npos;
}

MultipartPartHead ReadMultipartPartHead(std::string_view headerLines, uint64_t maxLength) {
    MultipartPartHead head;
    head.hasType = FindHeaderValue(headerLines, "Content-Type", head.type);
    head.hasLength = FindHeaderValue(headerLines, "Content-Length", head.lengthText);
    // The raw text is kept beside the parsed length, and `hasLength` reports the header's presence
    // separately from whether its value could be read.
    if (head.hasLength) head.length = ParseDecimal(head.lengthText, maxLength);
    return head;
}

}  // namespace base
