// The value a dispatch call carries: the kinds the controls' interfaces use
// (integers of three widths, the two floating-point widths, the automation
// boolean, text) and the conversions a host expects when it passes one kind
// where another is declared. Text is UTF-8 on this system, both where the
// interfaces speak of 8-bit text and where they speak of wide text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/Com.h"

namespace platform::com {

// The automation boolean: true is -1, false 0.
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

class Variant {
public:
    enum class Kind : uint8_t { Empty, Bool, Short, Long, ULong, Float, Double, Text };

    Variant() = default;
    static Variant FromBool(bool value);
    static Variant FromShort(int16_t value);
    static Variant FromLong(int32_t value);
    static Variant FromULong(uint32_t value);
    static Variant FromFloat(float value);
    static Variant FromDouble(double value);
    static Variant FromText(std::string_view value);

    Kind GetKind() const { return kind; }
    bool IsEmpty() const { return kind == Kind::Empty; }

    // Conversions to a declared parameter type: S_OK, DISP_E_TYPEMISMATCH
    // (text that is not a number, an empty value where one is needed) or
    // DISP_E_OVERFLOW (out of the target's range). Floating values round to
    // the nearest integer, halves to even, as automation hosts do.
    HRESULT ToLong(int32_t& out) const;
    HRESULT ToULong(uint32_t& out) const;
    HRESULT ToShort(int16_t& out) const;
    HRESULT ToFloat(float& out) const;
    HRESULT ToDouble(double& out) const;
    // Any non-zero number, or the texts "true"/"-1"/a non-zero number, is true.
    HRESULT ToBool(bool& out) const;
    // Numbers in decimal, booleans as "True"/"False", Empty as "".
    HRESULT ToText(std::string& out) const;

    // Direct reads of a known kind (0 or empty for another kind).
    int32_t Long() const;
    const std::string& Text() const { return text; }

    friend bool operator==(const Variant&, const Variant&) = default;

private:
    HRESULT ToInteger(int64_t low, int64_t high, int64_t& out) const;

    Kind kind = Kind::Empty;
    int64_t integer = 0;  // Bool (0/-1), Short, Long, ULong
    double real = 0;      // Float, Double
    std::string text;
};

// The value as JSON: numbers as numbers (null for one that is not finite),
// booleans, texts as strings, nothing as null.
std::string JsonOf(const Variant& value);

}  // namespace platform::com
