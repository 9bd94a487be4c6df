// Reading JSON texts (RFC 8259, as a page's JSON.stringify writes them) into
// a tree of values, bounded in size, depth and count before anything is made
// of them: what a page or peer sends is read here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// One value of a JSON text.
struct JsonValue {
    enum class Kind : uint8_t { Null, Bool, Number, Text, List, Object };
    Kind kind = Kind::Null;
    bool flag = false;
    double number = 0;
    std::string text;  // valid UTF-8
    std::vector<JsonValue> items;  // a list's values, or an object's in order
    std::vector<std::string> names;  // an object's member names, one per value

    // The last member of that name (as JSON.parse keeps it), or null.
    const JsonValue* Member(std::string_view name) const;
    // The list's value at `index`, or null.
    const JsonValue* At(size_t index) const;
    bool IsText() const { return kind == Kind::Text; }
    bool IsNumber() const { return kind == Kind::Number; }
    bool IsList() const { return kind == Kind::List; }
};

// What one text may hold: its length in bytes, its values, its nesting.
struct JsonLimits {
    size_t largestText = 1 << 20;
    size_t mostValues = 1 << 16;
    int deepest = 8;
};

// Reads one JSON text; nullopt, with the reason in `why`, for anything else
// or anything past the limits. A lone surrogate escape (which script strings
// may hold) and bytes that are not UTF-8 become U+FFFD.
std::optional<JsonValue> ParseJson(std::string_view text, const JsonLimits& limits, std::string& why);

}  // namespace base
