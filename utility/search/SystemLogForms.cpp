// System log entries as JSON members and CSV lines (see SystemLogForms.h).
#include "utility/search/SystemLogForms.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/Csv.h"
#include "base/Json.h"
#include "base/Xml.h"

namespace korvane {

namespace {

// Entries nest a few levels; a deeper one is taken as not parseable rather
// than walked level by level on the stack.
constexpr int kMaxEntryDepth = 32;

// One log type whose name is the same for each product. Type 3 is not in the table because its
// name depends on the product.
struct TypeName {
    int type;
    const char* name;
};
constexpr TypeName kTypeNames[] = {
    {1, "Request Log"},          {2, "Setup System"},         {4, "Setup Users"},
    {5, "Setup Schedule"},       {6, "Setup Event"},          {7, "System Status"},
    {8, "User Operation"},       {9, "Setup Source Basic"},   {10, "Setup Source User"},
    {11, "Setup Source System"}, {12, "Setup Source Schedule"}, {13, "Setup Source Event"},
};

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Text without a leading number gives 0. The limits make the narrowing to 32 bits lossless:
// "999999" becomes 100000.
int32_t ReadNumber(const char* text) {
    // The same reading as event times, kept to minutes that mean something.
    long long value = std::strtoll(text, nullptr, 10);
    if (value > 100000) return 100000;
    if (value < -100000) return -100000;
    return static_cast<int32_t>(value);
}

// Values of log entries: backslashes doubled, quotes and apostrophes as
// entity references; control characters as JSON escapes.
void AppendLogEscaped(std::string_view text, std::string& out) {
    // Quotes become entity references, so they cannot end the JSON string they stand in: a\b"c is
    // written as a\\b&quot;c.
    for (char c : text) {
        if (c == '\\')
            out.append("\\\\");
        else if (c == '"')
            out.append("&quot;");
        else if (c == '\'')
            out.append("&apos;");
        else if (static_cast<unsigned char>(c) < 0x20)
            base::EscapeJsonText(std::string_view(&c, 1), out);
        else
            out.push_back(c);
    }
}

// Names get plain JSON escaping, not the entity references used for values.
void AppendName(const char* name, std::string& out) {
    out.push_back('"');
    base::EscapeJsonText(name, out);
    out.append("\":");
}

// One `first` flag is passed along through an object's attributes, its _Value and its children, so
// commas stay right whichever of them are absent.
void Separate(bool& first, std::string& out) {
    if (!first) out.push_back(',');
    first = false;
}

// Attributes other than the two biases become members (DateTime as a time).
bool HasAttributeMembers(const pugi::xml_node& element) {
    // An element carrying only biases counts as having none, and is written as a plain value
    // rather than an object.
    for (const pugi::xml_attribute& a : element.attributes())
        if (!Is(a.name(), "Bias") && !Is(a.name(), "DaylightBias")) return true;
    return false;
}

void AppendPlainMember(const char* name, std::string_view value, std::string& out) {
    AppendName(name, out);
    out.push_back('"');
    AppendLogEscaped(value, out);
    out.push_back('"');
}

// The element's attribute members; `plain` writes every attribute as it is.
void AppendAttributeMembers(const pugi::xml_node& element, bool plain, const TimeSettings& settings,
                            bool& first, std::string& out) {
    // The time is held back until the loop ends, because the biases it needs may follow it in the
    // element. It therefore comes after the other attributes, and an empty one gives no member.
    const char* time = "";
    int32_t bias = 0;
    int32_t daylightBias = 0;
    for (const pugi::xml_attribute& a : element.attributes()) {
        if (!plain) {
            if (Is(a.name(), "DateTime")) {
                time = a.value();
                continue;
            }
            if (Is(a.name(), "Bias")) {
                bias = ReadNumber(a.value());
                continue;
            }
            if (Is(a.name(), "DaylightBias")) {
                daylightBias = ReadNumber(a.value());
                continue;
            }
        }
        Separate(first, out);
        AppendPlainMember(a.name(), a.value(), out);
    }
    if (*time != '\0') {
        Separate(first, out);
        out.append("\"DateTime\":\"");
        AppendEventTime(time, bias, daylightBias, true, false, settings, out);
        out.push_back('"');
    }
}

void AppendValue(const pugi::xml_node& element, const TimeSettings& settings, std::string& out);

// The members of an element chain, a run of same-named siblings with
// attributes as one list.
void AppendChildMembers(const pugi::xml_node& parent, const TimeSettings& settings, bool& first,
                        std::string& out) {
    // The loop header has no step: the list branch moves `child` itself and continues, the other
    // branch takes the saved `next`.
    for (pugi::xml_node child = base::FirstElement(parent); child;) {
        Separate(first, out);
        AppendName(child.name(), out);
        pugi::xml_node next = base::NextElement(child);
        // Only the first element of a run is tested for attributes; the ones after it join the
        // list by name alone.
        if (HasAttributeMembers(child) && next && Is(next.name(), child.name())) {
            out.push_back('[');
            bool later = false;
            // `next` stays on the second sibling and only supplies the name. When the loop ends,
            // `child` is the first element with another name, or none, which is where the outer
            // loop goes on.
            for (; child && Is(child.name(), next.name()); child = base::NextElement(child)) {
                if (later) out.push_back(',');
                out.push_back('{');
                bool firstMember = true;
                // `later` doubles as `plain`: the first item gets its time converted, while those
                // after it keep DateTime and the biases as written.
                AppendAttributeMembers(child, later, settings, firstMember, out);
                const char* text = child.child_value();
                if (*text != '\0') {
                    Separate(firstMember, out);
                    AppendPlainMember("_Value", text, out);
                }
                out.push_back('}');
                later = true;
            }
            out.push_back(']');
            continue;
        }
        AppendValue(child, settings, out);
        child = next;
    }
}

// Picks the shape by content. Text x alone gives "x", an empty element "", and one with only child
// elements an object. With attribute k=2 and text x it gives {"k":"2","_Value":"x"}. Without
// attribute members, text wins and child elements are not written. It and AppendChildMembers call
// each other, so the stack use follows the entry's depth.
void AppendValue(const pugi::xml_node& element, const TimeSettings& settings, std::string& out) {
    const char* text = element.child_value();
    if (!HasAttributeMembers(element)) {
        if (*text != '\0') {
            out.push_back('"');
            AppendLogEscaped(text, out);
            out.push_back('"');
        } else if (base::FirstElement(element)) {
            out.push_back('{');
            bool first = true;
            AppendChildMembers(element, settings, first, out);
            out.push_back('}');
        } else {
            out.append("\"\"");
        }
        return;
    }
    out.push_back('{');
    bool first = true;
    AppendAttributeMembers(element, false, settings, first, out);
    if (*text != '\0') {
        Separate(first, out);
        AppendPlainMember("_Value", text, out);
    }
    AppendChildMembers(element, settings, first, out);
    out.push_back('}');
}

// The depth is tested before anything recurses into the entry, so callers must go through here
// first. Nodes and the strings taken from them belong to `document`, which has to outlive them.
bool LoadEntry(std::string_view entry, pugi::xml_document& document) {
    if (!document.load_buffer(entry.data(), entry.size())) return false;
    pugi::xml_node root = document.document_element();
    return root && base::XmlNestsWithin(root, kMaxEntryDepth);
}

// The comma is written even for an empty value, which keeps the later columns in their places.
void Column(std::string_view value, std::string& out) {
    base::AppendCsvField(value, out);
    out.push_back(',');
}

bool OneOf(int type, std::initializer_list<int> types) {
    for (int t : types)
        if (t == type) return true;
    return false;
}

// A Data element as its text column: its XML text with the quote and
// apostrophe references and doubled backslashes undone, and line breaks,
// tabs and "(null)" removed.
std::string DataText(const pugi::xml_node& data) {
    std::string printed = base::XmlToText(data, false);
    std::string text;
    text.reserve(printed.size());
    // One pass from left to right, so restored characters are not looked at again: four
    // backslashes become two, not one. A single backslash is kept.
    for (size_t i = 0; i < printed.size();) {
        std::string_view rest = std::string_view(printed).substr(i);
        if (rest.starts_with("&quot;")) {
            text.push_back('"');
            i += 6;
        } else if (rest.starts_with("&apos;")) {
            text.push_back('\'');
            i += 6;
        } else if (rest.starts_with("\\\\")) {
            text.push_back('\\');
            i += 2;
        } else if (rest.starts_with("(null)")) {
            i += 6;
        } else {
            if (rest[0] != '\n' && rest[0] != '\r' && rest[0] != '\t') text.push_back(rest[0]);
            ++i;
        }
    }
    return text;
}

}  // namespace

const char* SystemLogTypeName(int type, std::string_view product) {
    // For a product other than these two the name is empty, which still yields a column in the
    // export. Results are literals, so callers may keep the pointer.
    if (type == 3) return product == "NVR" ? "Setup Device" : product == "CMS" ? "Setup Source Device" : "";
    for (const TypeName& row : kTypeNames)
        if (row.type == type) return row.name;
    return "";
}

// No line end is included: the export puts a line break in front of each entry instead. An unknown
// product's file thus starts with an empty first line.
std::string_view SystemLogHeader(std::string_view product) {
    if (product == "NVR") return "Type,Userid,Deviceid,DateTime,Data";
    if (product == "CMS") return "Type,Userid,Sourceid,Deviceid,DateTime,Data";
    return {};
}

void AppendSystemLogEntryJson(std::string_view entry, const TimeSettings& settings, std::string& out) {
    pugi::xml_document document;
    // Returns before touching `out`, so the braces that the caller has already opened stay a valid
    // empty object.
    if (!LoadEntry(entry, document)) return;
    pugi::xml_node root = document.document_element();
    AppendName(root.name(), out);
    AppendValue(root, settings, out);
}

// Writes columns in the order of the entry's attributes, not by looking them up from the header,
// then the Data texts. The product decides which id columns exist, the type which of them are
// blanked.
bool AppendSystemLogLine(std::string_view entry, std::string_view product, const TimeSettings& settings,
                         std::string& out) {
    pugi::xml_document document;
    if (!LoadEntry(entry, document)) return false;
    pugi::xml_node root = document.document_element();
    const bool nvr = product == "NVR";
    const bool cms = product == "CMS";
    // Blanking by type works only for ids that follow the type attribute; until it is read, the
    // type counts as 0, which is in none of the lists.
    int type = 0;
    bool sawSource = false;
    bool sawSourceDevice = false;
    for (const pugi::xml_attribute& a : root.attributes()) {
        const char* name = a.name();
        std::string_view value = a.value();
        if (Is(name, "type")) {
            type = static_cast<int>(std::strtol(a.value(), nullptr, 10));
            Column(SystemLogTypeName(type, product), out);
        } else if (Is(name, "userid")) {
            // A type 7 entry keeps the column but not the user id.
            Column(type == 7 ? std::string_view{} : value, out);
        } else if (Is(name, "deviceid")) {
            // Other products get no column here. For "NVR", type 5 with id "0" gives an empty
            // column, with id "3" the column 3.
            if (nvr) Column(OneOf(type, {1, 2, 4, 7}) || value == "0" ? std::string_view{} : value, out);
        } else if (Is(name, "sourceid")) {
            sawSource = true;
            // The flag is set for any product, but only "CMS" has this column and tests the flag.
            if (cms) Column(OneOf(type, {1, 2, 4, 7, 8}) || value == "0" ? std::string_view{} : value, out);
        } else if (Is(name, "sourcedeviceid")) {
            sawSourceDevice = true;
            if (cms)
                Column(OneOf(type, {1, 2, 4, 7, 9, 10, 11}) || value == "0" ? std::string_view{} : value, out);
            else
                Column({}, out);
        } else if (Is(name, "DateTime") || Is(name, "Time")) {
            // The "CMS" header has two id columns before the time, so absent ones are filled in
            // here. An entry of type 1 by user admin with neither id starts Request Log,admin,,,
            // and then the time.
            if (cms && !sawSource) Column({}, out);
            if (cms && !sawSourceDevice) Column({}, out);
            // Both biases are passed as 0; unlike the JSON form, this one does not read them from
            // the entry.
            Column(FormatEventTime(value, 0, 0, true, false, settings), out);
        } else {
            // An attribute not named above gets a column of its own, where it stands in the entry.
            Column(value, out);
        }
    }
    // Only direct children of the entry count, each adding one column behind those of the
    // attributes.
    for (pugi::xml_node data = root.child("Data"); data; data = data.next_sibling("Data")) Column(DataText(data), out);
    return true;
}

// Has to be called before each Read, since dropping a full carry happens here: 10239 carried bytes
// are cleared and the full 10239 offered. A shorter carry is kept, so an entry or end marker split
// between two reads is found whole in the second.
size_t CSystemLogCutter::Room() {
    if (carry.size() >= kReadSize) carry.clear();
    return kReadSize - carry.size();
}

}  // namespace korvane
