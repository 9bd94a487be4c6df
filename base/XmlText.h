// Text put into an XML document by hand: the five characters XML gives a
// meaning (& < > " ') written as their entities, so a value can never end
// its attribute or open an element.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline void AppendXmlEscaped(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
}

inline std::string XmlEscaped(std::string_view text) {
    std::string out;
    AppendXmlEscaped(text, out);
    return out;
}

}  // namespace base
