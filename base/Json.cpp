// JSON escaping and the fixed XML-to-JSON form (see Json.h).
#include "base/Json.h"

#include "base/Text.h"
#include "base/Xml.h"

#include <cstring>
#include <vector>

namespace base {

void EscapeJsonText(std::string_view source, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    for (char c : source) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        } else {
            out.push_back(c);
        }
    }
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    EscapeJsonText(ValidUtf8(text), out);
    out += '"';
    return out;
}

namespace {

void AppendAttributeMembers(const pugi::xml_node& element, std::string& out) {
    int count = 0;
    for (const pugi::xml_attribute& attribute : element.attributes()) {
        if (count++ == kJsonAttributeLimit) break;
        out.push_back('"');
        EscapeJsonText(attribute.name(), out);
        out.append("\":\"");
        EscapeJsonText(attribute.value(), out);
        out.append("\",");
    }
}

void AppendElementText(const pugi::xml_node& element, std::string& out) {
    std::string_view text = element.text().get();
    for (char c : text) {
        char blank = (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
        EscapeJsonText(std::string_view(&blank, 1), out);
    }
}

// One element whose children are being written: the next child element to
// write, whether the children go into an array, and whether one is out yet.
struct JsonFrame {
    pugi::xml_node next;
    bool array;
    bool written;
};

// Writes what an element's value holds before its children: the whole value
// of an element without child elements, else the opening of its object (and
// array). The first child element, or null when the value is complete.
pugi::xml_node OpenJsonValue(const pugi::xml_node& element, std::string& out, bool* array,
                              const JsonLeafMembers* leaf) {
    pugi::xml_node first = FirstElement(element);
    if (!first) {
        if (element.first_attribute()) {
            out.push_back('{');
            AppendAttributeMembers(element, out);
            if (leaf) leaf->Append(element, out);
            out.append("\"_Value\":\"");
            AppendElementText(element, out);
            out.append("\"}");
        } else {
            out.push_back('"');
            AppendElementText(element, out);
            out.push_back('"');
        }
        return {};
    }
    // The array form as soon as two neighbouring children share a tag.
    const char* repeated = nullptr;
    for (pugi::xml_node child = first, next = NextElement(first); next; child = next, next = NextElement(next)) {
        if (std::strcmp(child.name(), next.name()) == 0) {
            repeated = next.name();
            break;
        }
    }
    out.push_back('{');
    AppendAttributeMembers(element, out);
    if (repeated) {
        out.push_back('"');
        EscapeJsonText(repeated, out);
        out.append("\":[");
    }
    *array = repeated != nullptr;
    return first;
}

}  // namespace

void JsonElementValue(const pugi::xml_node& element, std::string& out, const JsonLeafMembers* leaf) {
    // Stored documents may nest as deep as their files do, so the walk keeps
    // its own stack on the heap rather than one call per level.
    std::vector<JsonFrame> open;
    bool array = false;
    if (pugi::xml_node first = OpenJsonValue(element, out, &array, leaf)) open.push_back({first, array, false});
    while (!open.empty()) {
        JsonFrame& top = open.back();
        if (!top.next) {
            out.append(top.array ? "]}" : "}");
            open.pop_back();
            continue;
        }
        const pugi::xml_node child = top.next;
        top.next = NextElement(child);
        if (top.written) out.push_back(',');
        top.written = true;
        if (!top.array) {
            out.push_back('"');
            EscapeJsonText(child.name(), out);
            out.append("\":");
        }
        // `top` is not used past this point: the push may move the frames.
        if (pugi::xml_node first = OpenJsonValue(child, out, &array, leaf)) open.push_back({first, array, false});
    }
}

void XmlToJson(const pugi::xml_document& document, std::string& out, const JsonLeafMembers* leaf) {
    pugi::xml_node root = document.document_element();
    if (!root) return;
    out.append("{\"");
    EscapeJsonText(root.name(), out);
    out.append("\":");
    JsonElementValue(root, out, leaf);
    out.push_back('}');
}

}  // namespace base
