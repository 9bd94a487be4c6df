// Reading JSON texts (see JsonRead.h).
#include "base/JsonRead.h"

#include <charconv>
#include <cmath>

#include "base/Text.h"

namespace base {

namespace {

// A recursive reader over the bounded text: depth is bounded, so is the stack.
class JsonReader {
public:
    // Only references to the limits and `why` and a view of the text are kept, so all three must
    // outlive the reader.
    JsonReader(std::string_view text, const JsonLimits& limits, std::string& why)
        : text(text), limits(limits), why(why) {}

    // Reads one value at depth 0, then insists that only blanks remain: "1 2" fails although "1"
    // alone is a complete value.
    std::optional<JsonValue> Document() {
        JsonValue value;
        if (!Value(value, 0)) return std::nullopt;
        SkipBlanks();
        if (at != text.size()) return Fail("text after the value");
        return value;
    }

private:
    std::nullopt_t Fail(std::string_view reason) {
        // The first reason stands and later ones are dropped, which relies on `why` being empty
        // when reading starts.
        if (why.empty()) why = reason;
        return std::nullopt;
    }
    bool Failed(std::string_view reason) {
        Fail(reason);
        return false;
    }

    void SkipBlanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    // Blanks are skipped even when the wanted character is not there, so a false result may still
    // have moved `at`, but never past anything else.
    bool Take(char wanted) {
        SkipBlanks();
        if (at < text.size() && text[at] == wanted) {
            ++at;
            return true;
        }
        return false;
    }
    // Compares a prefix only: "truex" passes here as "true", and the leftover "x" then fails in
    // whoever expects a comma, a closing bracket or the end.
    bool Word(std::string_view word) {
        if (text.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }

    bool Value(JsonValue& out, int depth) {
        // Lists and objects count as values themselves, member names do not: [1,2] costs three.
        if (++values > limits.mostValues) return Failed("too many values");
        // The outermost value has depth 0, so with `deepest` at 8 nine nested empty lists pass,
        // while a number inside the ninth is at depth 9 and fails. This check is what bounds the
        // recursion through Object and List.
        if (depth > limits.deepest) return Failed("nested too deeply");
        SkipBlanks();
        if (at >= text.size()) return Failed("the text ends early");
        switch (text[at]) {
            case '{': return Object(out, depth);
            case '[': return List(out, depth);
            case '"':
                out.kind = JsonValue::Kind::Text;
                return Text(out.text);
            case 't':
            case 'f':
                out.kind = JsonValue::Kind::Bool;
                out.flag = text[at] == 't';
                return Word(out.flag ? "true" : "false") || Failed("not a value");
            case 'n':
                out.kind = JsonValue::Kind::Null;
                return Word("null") || Failed("not a value");
            default:
                out.kind = JsonValue::Kind::Number;
                return Number(out.number);
        }
    }

    bool Object(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::Object;
        ++at;
        // The empty object is settled before the loop, so each comma must be followed by a name
        // and {"a":1,} fails.
        if (Take('}')) return true;
        do {
            SkipBlanks();
            // Text steps over its opening quote without looking at it, so the quote has to be
            // checked here.
            if (at >= text.size() || text[at] != '"') return Failed("a member without a name");
            std::string name;
            if (!Text(name)) return false;
            if (!Take(':')) return Failed("a member without ':'");
            JsonValue value;
            if (!Value(value, depth + 1)) return false;
            // Name and value are added together, and only once the value is read, so `names` and
            // `items` keep equal lengths, as Member needs. Duplicate names are all stored.
            out.names.push_back(std::move(name));
            out.items.push_back(std::move(value));
        } while (Take(','));
        return Take('}') || Failed("an object without its end");
    }

    bool List(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::List;
        ++at;
        // As with objects, only a list that is empty from the start may close here; in [1,] the
        // bracket after the comma reaches Number and is refused.
        if (Take(']')) return true;
        do {
            JsonValue value;
            if (!Value(value, depth + 1)) return false;
            out.items.push_back(std::move(value));
        } while (Take(','));
        return Take(']') || Failed("a list without its end");
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, read without the locale.
    bool Number(double& out) {
        const size_t start = at;
        // Moves `at` over a run of digits and returns how many there were, so 0 means a required
        // digit is missing.
        auto digits = [&] {
            const size_t first = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            return at - first;
        };
        if (at < text.size() && text[at] == '-') ++at;
        const size_t whole = digits();
        // For "01" `whole` is 2 and the digit two back is '0', so it is refused; a single "0"
        // passes, and a bare "-" fails with `whole` at 0.
        if (whole == 0 || (whole > 1 && text[at - whole] == '0')) return Failed("not a number");
        if (at < text.size() && text[at] == '.') {
            ++at;
            if (digits() == 0) return Failed("not a number");
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            if (digits() == 0) return Failed("not a number");
        }
        // The walk above has fixed the extent by JSON's grammar, because from_chars alone would
        // also take forms such as "01" or "inf". It must now consume exactly that range; 1e400
        // fits the grammar but not a double, and fails here.
        const char* first = text.data() + start;
        const auto [end, error] = std::from_chars(first, text.data() + at, out);
        if (error != std::errc() || end != text.data() + at || !std::isfinite(out))
            return Failed("a number out of range");
        return true;
    }

    // Needs four characters at `at` and moves past them only on success. The subtraction cannot
    // wrap, since `at` never exceeds the text's size.
    bool Hex4(uint32_t& out) {
        if (text.size() - at < 4) return false;
        const std::optional<uint64_t> value = ParseHex(text.substr(at, 4), 0xFFFF);
        if (!value) return false;
        at += 4;
        out = static_cast<uint32_t>(*value);
        return true;
    }

    // A quoted text: escapes decoded, a lone surrogate (which the page's
    // strings may hold) as U+FFFD, bytes that are not UTF-8 likewise.
    bool Text(std::string& out) {
        ++at;
        // Stays true while the raw bytes are ASCII, which lets the UTF-8 pass at the end be
        // skipped. Escapes need not clear it, since surrogates are replaced before they are
        // appended.
        bool plain = true;
        while (true) {
            if (at >= text.size()) return Failed("a text without its end");
            // Where char is signed, a byte such as 0xC3 would be negative and be taken for a
            // control character, hence the cast.
            const unsigned char c = static_cast<unsigned char>(text[at]);
            if (c == '"') break;
            if (c < 0x20) return Failed("a control character in a text");
            if (c >= 0x80) plain = false;
            if (c != '\\') {
                out += static_cast<char>(c);
                ++at;
                continue;
            }
            if (++at >= text.size()) return Failed("a text without its end");
            const char escape = text[at++];
            switch (escape) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t code = 0;
                    if (!Hex4(code)) return Failed("a bad \\u escape");
                    if (code >= 0xD800 && code <= 0xDBFF && text.substr(at, 2) == "\\u") {
                        const size_t back = at;
                        at += 2;
                        uint32_t low = 0;
                        if (!Hex4(low)) return Failed("a bad \\u escape");
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            at = back;  // the next escape stands on its own
                        }
                    }
                    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
                    AppendUtf8(out, code);
                    break;
                }
                default: return Failed("a bad escape");
            }
        }
        ++at;
        if (!plain) out = ValidUtf8(out);
        return true;
    }

    const std::string_view text;
    const JsonLimits& limits;
    std::string& why;
    // Next byte to read; it never passes text.size(), which keeps the substr calls from throwing.
    size_t at = 0;
    // Runs over the whole text, not per list or object.
    size_t values = 0;
};

}  // namespace

// Searches from the back so that {"a":1,"a":2} yields 2. The pointer leads into `items` and holds
// only while this value lives and its items are unchanged.
const JsonValue* JsonValue::Member(std::string_view name) const {
    if (kind != Kind::Object) return nullptr;
    for (size_t i = names.size(); i-- > 0;)
        if (names[i] == name) return &items[i];
    return nullptr;
}

// An object gives null here even though it has items; those are reached by name.
const JsonValue* JsonValue::At(size_t index) const {
    return kind == Kind::List && index < items.size() ? &items[index] : nullptr;
}

std::optional<JsonValue> ParseJson(std::string_view text, const JsonLimits& limits, std::string& why) {
    why.clear();
    // Checked before a single byte is read; a text of exactly the limit is accepted.
    if (text.size() > limits.largestText) {
        why = "the text is too large";
        return std::nullopt;
    }
    return JsonReader(text, limits, why).Document();
}

}  // namespace base
