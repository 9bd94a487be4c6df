// What servers send the searches, through every form built from it: event
// messages, search answers in both forms, system log replies cut into
// entries and written as JSON and CSV. Every JSON text must stay balanced.
#include <pugixml.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utility/search/EventForms.h"
#include "utility/search/SystemLogForms.h"

using namespace korvane;

namespace {

// Quotes pair up and brackets nest outside strings: the text is one JSON value's shape.
void CheckBalanced(const std::string& json) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (inString) {
            if (static_cast<unsigned char>(c) < 0x20) std::abort();
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') --depth;
        if (depth < 0) std::abort();
    }
    if (inString || depth != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    TimeSettings settings;
    settings.storedFormat = size % 3;
    settings.daylight = size & 1;

    int pending = static_cast<int>(size % 1100);
    std::string fields;
    if (EventMessageToFields(text, settings, pending, fields) && !fields.empty())
        CheckBalanced("{\"log\":[{" + fields + "],\"pageCount\":\"1\",\"recordCount\":\"1\"}");

    pugi::xml_document answer;
    if (answer.load_buffer(data, size) && answer.document_element()) {
        SearchTag tag{true, "N", "u", false};
        for (pugi::xml_node event = answer.document_element().first_child(); event; event = event.next_sibling()) {
            std::string out;
            AppendPlainSearchText(event, tag, {1, 0, 1}, settings, out);
            CheckBalanced(out);
        }
        std::string converted;
        tag.converted = true;
        AppendConvertedSearchText(answer, tag, {1, 0, 1}, settings, converted);
        CheckBalanced(converted);
    }

    CSystemLogCutter cutter("--xyz--");
    size_t step = 1 + size % 97;
    for (size_t at = 0; at < size;) {
        size_t take = std::min({step, size - at, cutter.Room()});
        std::string page = "{\"log\":[{";
        bool first = true;
        cutter.Read(text.substr(at, take), [&](std::string_view entry) {
            if (!first) page += "},{";
            first = false;
            AppendSystemLogEntryJson(entry, settings, page);
            std::string line;
            AppendSystemLogLine(entry, size & 2 ? "CMS" : "NVR", settings, line);
        });
        page += "}]}";
        CheckBalanced(page);
        at += take;
    }
    return 0;
}
