// The text conventions every wall API handler shares: query strings into
// parameter lists, parameter lookups (key prefix ignoring case), the 200
// answer with a body, XML answers sent as XML or in the fixed JSON form, and
// escaping for XML texts (JSON escaping lives in base/Json.h).
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"

namespace wall {

class CHTTPUserClient;

// Raw characters of one query item; a longer item is cut and its rest becomes
// the next item.
constexpr size_t kQueryItemMax = 4096;
// Decoded bytes kept of one item.
constexpr size_t kQueryDecodedMax = 4095;
// Characters of the response_format value that are looked at.
constexpr size_t kResponseFormatMax = 127;

// The ordered, percent-decoded items of a query string. Clear keeps the
// storage, so a list reused from request to request allocates nothing.
class QueryList {
public:
    void Clear();
    void Append(std::string_view item);
    size_t Count() const { return ends.size(); }
    std::string_view Item(size_t index) const;

    // The value of the last (or first) item that begins with `key` (such as
    // "screenid="), compared ignoring case; nullopt when no item does.
    std::optional<std::string_view> Last(std::string_view key) const;
    std::optional<std::string_view> First(std::string_view key) const;

private:
    std::string storage;
    std::vector<uint32_t> ends;
};

// Fills `list` from a query text ("?" first or not). 0 when there is no
// query text at all (null), 1 otherwise; any text gives a list.
int ParseQuery(const char* query, QueryList& list);

// True when `item` begins with `key` ignoring case; `value` is the rest.
bool MatchQueryKey(std::string_view item, std::string_view key, std::string_view* value);

// A decimal number with optional sign as far as digits go; no digits give 0.
// Clamped to the 32-bit range.
int32_t QueryNumber(std::string_view value);

// True when a response_format value selects JSON ("json", any case).
bool IsJsonFormat(std::string_view responseFormat);

// Sends a 200 "OK" answer with the body, `contentType` and its length.
bool SendBodyResponse(const char* contentType, CHTTPUserClient& client, const void* body, size_t length);

// Sends an error answer whose body says why in one short line of plain text
// ("text/plain", the text and a line end), so that a client learns what to
// mend; `close` ends the connection after it.
bool SendReasonResponse(CHTTPUserClient& client, int status, const char* reason, std::string_view why,
                        bool close = false);

// Sends the document as the 200 answer: its XML text as "text/xml", or, when
// `responseFormat` selects JSON, the JSON form as "application/octet-stream".
bool SendAnswerDocument(const pugi::xml_document& document, CHTTPUserClient& client,
                        std::string_view responseFormat);

// The same for a document already written as both texts.
bool SendAnswerTexts(std::string_view xmlText, std::string_view jsonText, CHTTPUserClient& client,
                     std::string_view responseFormat);

// The document's XML text as answers and commands carry it (no declaration,
// no added white space), appended to `out`.
void AppendDocumentText(const pugi::xml_node& node, std::string& out);

// The fixed JSON form of a document and JSON escaping have one home in base/.
using base::EscapeJsonText;
using base::JsonElementValue;
using base::XmlToJson;

// "&", "<", ">" and the double quote as "&amp;", "&lt;", "&gt;", "&quot;".
void EscapeXmlText(std::string_view source, std::string& out);
std::string EscapeXmlText(std::string_view source);

}  // namespace wall
