// Whether a text is exactly one JSON value (the grammar of RFC 8259), for
// tests of the texts that pages parse.
#pragma once

#include <string_view>

namespace korvane_test {

// Reads the text once from left to right by recursive descent, and nothing is built or decoded.
// The methods share the position `at`: each reader moves it past what it accepts, and after a
// false it is not wound back, so the first failure ends the whole check. Value picks a reader by
// the first character, and objects and arrays come back to it through List.
class JsonCheck {
public:
    static bool Valid(std::string_view text) {
        JsonCheck check(text);
        check.Blanks();
        if (!check.Value(0)) return false;
        check.Blanks();
        // Text left over fails here: "01" reads as the number 0 and stops before the 1.
        return check.at == text.size();
    }

private:
    explicit JsonCheck(std::string_view text) : s(text) {}

    // The end of the text reads as '\0', which no reader accepts, so callers need no bounds check
    // of their own.
    char Peek() const { return at < s.size() ? s[at] : '\0'; }
    bool Take(char c) {
        if (Peek() != c) return false;
        ++at;
        return true;
    }
    void Blanks() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    }
    bool Literal(std::string_view word) {
        if (s.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
    bool Digits() {
        const size_t from = at;
        while (Peek() >= '0' && Peek() <= '9') ++at;
        return at > from;
    }
    bool Number() {
        Take('-');
        // A leading 0 stands alone; digits after it are left for the caller to refuse.
        if (!Take('0') && !Digits()) return false;
        if (Take('.') && !Digits()) return false;
        if (Peek() == 'e' || Peek() == 'E') {
            ++at;
            if (!Take('+')) Take('-');
            if (!Digits()) return false;
        }
        return true;
    }
    bool String() {
        if (!Take('"')) return false;
        while (at < s.size()) {
            // Unsigned, or bytes from 0x80 up could be negative and fail the control character
            // test below.
            const unsigned char c = static_cast<unsigned char>(s[at++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            const char e = Peek();
            ++at;
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++at) {
                    const char h = Peek();
                    if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
                }
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    // Members or items up to `close`, each read by `one`.
    template <class One>
    bool List(char close, One one) {
        Blanks();
        if (Take(close)) return true;
        for (;;) {
            if (!one()) return false;
            Blanks();
            // After a comma the loop goes back to `one`, not to this test, so "[1,]" fails while
            // "[]" passes above.
            if (Take(close)) return true;
            if (!Take(',')) return false;
            Blanks();
        }
    }
    bool Value(int depth) {
        // Bounds the recursion, so deeply nested text fails instead of exhausting the stack; the
        // outermost value has depth 0.
        if (depth > 512) return false;
        switch (Peek()) {
            case '{':
                ++at;
                return List('}', [&] {
                    if (!String()) return false;
                    Blanks();
                    if (!Take(':')) return false;
                    Blanks();
                    return Value(depth + 1);
                });
            case '[': ++at; return List(']', [&] { return Value(depth + 1); });
            case '"': return String();
            case 't': return Literal("true");
            case 'f': return Literal("false");
            case 'n': return Literal("null");
            // Also takes empty text and unknown characters, which fail for want of a digit.
            default: return Number();
        }
    }

    std::string_view s;
    size_t at = 0;
};

}  // namespace korvane_test
