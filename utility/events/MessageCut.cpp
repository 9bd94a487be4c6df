// A long server message cut so that it still reads as XML (see MessageCut.h).
#include "utility/events/MessageCut.h"

#include <vector>

namespace korvane::events {

namespace {

constexpr size_t kNone = std::string_view::npos;

// Where the markup that starts at `at` ('<') ends (one past its '>'), or kNone
// when it does not end inside `s`.
size_t MarkupEnd(std::string_view s, size_t at) {
    auto after = [&](std::string_view close, size_t from) {
        const size_t found = s.find(close, from);
        return found == kNone ? kNone : found + close.size();
    };
    const std::string_view rest = s.substr(at);
    if (rest.starts_with("<!--")) return after("-->", at + 4);
    if (rest.starts_with("<![CDATA[")) return after("]]>", at + 9);
    if (rest.starts_with("<?")) return after("?>", at + 2);
    // Tags and declarations: a '>' inside quotes or a declaration's brackets does not end them.
    char quote = 0;
    int brackets = 0;
    for (size_t i = at + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            if (brackets > 0) --brackets;
        } else if (c == '>' && brackets == 0) {
            return i + 1;
        }
    }
    return kNone;
}

bool NameEnds(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

}  // namespace

std::string CutMessage(std::string_view message, size_t limit) {
    if (message.size() <= limit) return std::string(message);
    const std::string_view s = message.substr(0, limit);
    std::vector<std::string_view> open;  // elements open at `at`, outermost first
    size_t closing = 0;                  // characters their end tags take
    bool element = false;                // an element has started
    size_t best = 0;
    std::vector<std::string_view> bestOpen;
    // A place between two pieces: the best so far when its end tags fit too.
    auto place = [&](size_t end) {
        if (element && end + closing <= limit && end > best) {
            best = end;
            bestOpen = open;
        }
    };
    size_t at = 0;
    while (at < s.size()) {
        if (s[at] != '<') {
            at = s.find('<', at);  // text counts only when whole
            if (at == kNone) break;
            place(at);
            continue;
        }
        const size_t end = MarkupEnd(s, at);
        if (end == kNone) break;
        if (s.substr(at).starts_with("</")) {
            if (!open.empty()) {
                closing -= open.back().size() + 3;
                open.pop_back();
            }
        } else if (at + 1 < s.size() && s[at + 1] != '!' && s[at + 1] != '?') {
            size_t nameEnd = at + 1;
            while (nameEnd < end && !NameEnds(s[nameEnd])) ++nameEnd;
            if (nameEnd == at + 1) break;  // no name: not a tag
            element = true;
            if (s[end - 2] != '/') {
                open.push_back(s.substr(at + 1, nameEnd - at - 1));
                closing += open.back().size() + 3;
            }
        }
        at = end;
        place(at);
    }
    if (best == 0) return std::string(s);
    std::string cut(s.substr(0, best));
    for (auto name = bestOpen.rbegin(); name != bestOpen.rend(); ++name) {
        cut += "</";
        cut += *name;
        cut += '>';
    }
    return cut;
}

}  // namespace korvane::events
