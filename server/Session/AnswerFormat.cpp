// Query parsing, answer framing and the XML/JSON forms (see AnswerFormat.h).
#include "server/Session/AnswerFormat.h"

#include <cstring>
#include <limits>
#include <vector>

#include "server/Session/HTTPUserClient.h"
#include "server/Session/HttpResponse.h"
#include "base/Codec.h"
#include "base/Text.h"

namespace wall {

namespace {

using base::ToLowerAscii;

// Collects pugixml's output into a string.
struct StringWriter : pugi::xml_writer {
    explicit StringWriter(std::string& out) : out(out) {}
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    std::string& out;
};

}  // namespace

void QueryList::Clear() {
    storage.clear();
    ends.clear();
}

// Items lie back to back in one string, and each entry of ends is the offset just past its item.
// Appending "ab", "" and "c" gives the storage "abc" with ends 2, 2, 3, so an empty item still
// counts and keeps its place.
void QueryList::Append(std::string_view item) {
    storage.append(item);
    ends.push_back(static_cast<uint32_t>(storage.size()));
}

// The result is a view into the list's own storage, so it holds only until the next Append or
// Clear. An index past the end gives an empty view, which looks the same as an empty item; Count
// tells them apart.
std::string_view QueryList::Item(size_t index) const {
    if (index >= ends.size()) return {};
    size_t begin = index == 0 ? 0 : ends[index - 1];
    return std::string_view(storage).substr(begin, ends[index] - begin);
}

std::optional<std::string_view> QueryList::Last(std::string_view key) const {
    // The test runs before the decrement, so an empty list ends the loop at once instead of
    // wrapping the unsigned index.
    for (size_t i = ends.size(); i-- > 0;) {
        std::string_view value;
        if (MatchQueryKey(Item(i), key, &value)) return value;
    }
    return std::nullopt;
}

std::optional<std::string_view> QueryList::First(std::string_view key) const {
    for (size_t i = 0; i < ends.size(); ++i) {
        std::string_view value;
        if (MatchQueryKey(Item(i), key, &value)) return value;
    }
    return std::nullopt;
}

// The text is split at raw "&" characters first and each piece decoded afterwards, so a "%26"
// inside a value becomes an ampersand of that value and not a separator. "?a=1&&b=2&" gives the
// four items "a=1", "", "b=2" and "".
int ParseQuery(const char* query, QueryList& list) {
    list.Clear();
    if (!query) return 0;
    std::string_view text(query);
    if (!text.empty() && text.front() == '?') text.remove_prefix(1);
    char decoded[kQueryDecodedMax + 1];
    while (!text.empty()) {
        size_t end = text.find('&');
        size_t take = end == std::string_view::npos ? text.size() : end;
        // An item of 5000 characters is cut here: the first pass stores 4096, the next one the
        // remaining 904. No "&" stands at the cut, so none may be skipped there, or a character of
        // the value would be lost.
        bool cut = take > kQueryItemMax;
        if (cut) take = kQueryItemMax;
        size_t length = 0;
        base::UrlDecodeInto(text.substr(0, take), decoded, sizeof decoded, &length, base::BadEscape::Lenient);
        list.Append(std::string_view(decoded, length));
        text.remove_prefix(take);
        // The "&" that ended the item; a final "&" still gives an empty item.
        if (!cut && !text.empty()) {
            text.remove_prefix(1);
            if (text.empty()) list.Append({});
        }
    }
    return 1;
}

// This is a prefix test, so callers pass the key with its "=": a bare "id" would also match
// "idle=1". On a mismatch the value is left untouched, and it may be null when only the answer
// matters.
bool MatchQueryKey(std::string_view item, std::string_view key, std::string_view* value) {
    if (item.size() < key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i)
        if (ToLowerAscii(item[i]) != ToLowerAscii(key[i])) return false;
    if (value) *value = item.substr(key.size());
    return true;
}

// Leading blanks and one sign are skipped, then digits are read up to the first other character: "
// -12abc" gives -12, "abc" gives 0.
int32_t QueryNumber(std::string_view value) {
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    long long number = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        number = number * 10 + (value[i] - '0');
        // Capping after each digit keeps the next multiplication far from 64-bit overflow, however
        // long the text. The cap lies beyond both 32-bit limits, so "-99999999999" stops at
        // 4294967296, is negated and then clamped to -2147483648.
        if (number > (1LL << 32)) number = 1LL << 32;  // keeps the clamp below exact
    }
    if (negative) number = -number;
    if (number > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (number < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(number);
}

bool IsJsonFormat(std::string_view responseFormat) {
    if (responseFormat.size() > kResponseFormatMax) responseFormat = responseFormat.substr(0, kResponseFormatMax);
    // The length test turns the prefix match into equality, so "JSON" is accepted and "jsonp" is
    // not.
    return responseFormat.size() == 4 && MatchQueryKey(responseFormat, "json", nullptr);
}

bool SendReasonResponse(CHTTPUserClient& client, int status, const char* reason, std::string_view why, bool close) {
    std::string text;
    text.reserve(why.size() + 1);
    text.append(why).append("\n");
    http::Response response;
    response.major = 1;
    response.minor = 1;
    response.SetHeader(base::kHttpAcceptRanges, "bytes");
    response.SetNoCache();
    client.Cork();
    // The announced length includes the added line end. The text follows only when the header was
    // accepted, and Uncork runs on both paths so that the client is never left corked.
    bool ok = client.SendAnswer(status, response, reason, "text/plain; charset=utf-8", text.size(), close);
    if (ok) ok = client.StartSend(text.data(), static_cast<uint32_t>(text.size()));
    client.Uncork();
    return ok;
}

bool SendBodyResponse(const char* contentType, CHTTPUserClient& client, const void* body, size_t length) {
    // One pooled part holds at most 4 GiB; no answer of this server comes near.
    if (length > std::numeric_limits<uint32_t>::max()) {
        client.SendSimpleResponse(500, "Internal Server Error", "text/html", 0);
        // False is returned although an error answer was attempted, so a caller must not take it
        // to mean that the client was told nothing.
        return false;
    }
    http::Response response;
    response.major = 1;
    response.minor = 1;
    response.SetHeader(base::kHttpAcceptRanges, "bytes");
    response.SetNoCache();
    // The header and the body leave together (the session's stage splits
    // what does not fit one send).
    client.Cork();
    bool ok = client.SendAnswer(200, response, "OK", contentType, length, false);
    // An empty body is complete with its header, so nothing more is sent and the header's result
    // stands.
    if (ok && length > 0) ok = client.StartSend(body, static_cast<uint32_t>(length));
    client.Uncork();
    return ok;
}

// The text is added behind whatever the string already holds; a caller who wants the document
// alone clears it first.
void AppendDocumentText(const pugi::xml_node& node, std::string& out) {
    StringWriter writer(out);
    node.print(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
}

bool SendAnswerDocument(const pugi::xml_document& document, CHTTPUserClient& client,
                        std::string_view responseFormat) {
    // Reused per worker thread: steady-state answers allocate nothing here.
    thread_local std::string text;
    // The string still holds the previous answer of this thread, and the XML branch appends, so
    // without this the old text would go out ahead of the new one.
    text.clear();
    if (IsJsonFormat(responseFormat)) {
        XmlToJson(document, text);
        return SendBodyResponse("application/octet-stream", client, text.data(), text.size());
    }
    AppendDocumentText(document, text);
    return SendBodyResponse("text/xml", client, text.data(), text.size());
}

bool SendAnswerTexts(std::string_view xmlText, std::string_view jsonText, CHTTPUserClient& client,
                     std::string_view responseFormat) {
    if (IsJsonFormat(responseFormat))
        return SendBodyResponse("application/octet-stream", client, jsonText.data(), jsonText.size());
    return SendBodyResponse("text/xml", client, xmlText.data(), xmlText.size());
}

// Each source character is looked at once, so text that is already escaped gets escaped again:
// "&lt;" becomes "&amp;lt;". The apostrophe passes unchanged, so attribute values built from this
// need double quotes. The source must not be a view into the output string, which may move as it
// grows.
void EscapeXmlText(std::string_view source, std::string& out) {
    for (char c : source) {
        switch (c) {
        case '"':
            out.append("&quot;");
            break;
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        default:
            out.push_back(c);
        }
    }
}

std::string EscapeXmlText(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    EscapeXmlText(source, out);
    return out;
}

}  // namespace wall
