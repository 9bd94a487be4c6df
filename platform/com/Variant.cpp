// Conversions between the kinds a host passes and those a control declares.
#include "platform/com/Variant.h"

#include <cmath>
#include <cstdio>

#include "base/Json.h"
#include "base/Text.h"

namespace platform::com {

Variant Variant::FromBool(bool value) {
    Variant v;
    v.kind = Kind::Bool;
    v.integer = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

Variant Variant::FromShort(int16_t value) {
    Variant v;
    v.kind = Kind::Short;
    v.integer = value;
    return v;
}

Variant Variant::FromLong(int32_t value) {
    Variant v;
    v.kind = Kind::Long;
    v.integer = value;
    return v;
}

Variant Variant::FromULong(uint32_t value) {
    Variant v;
    v.kind = Kind::ULong;
    // The 64-bit store keeps values above 2147483647 positive, so range checks see their true
    // size.
    v.integer = value;
    return v;
}

Variant Variant::FromFloat(float value) {
    Variant v;
    v.kind = Kind::Float;
    v.real = value;
    return v;
}

Variant Variant::FromDouble(double value) {
    Variant v;
    v.kind = Kind::Double;
    v.real = value;
    return v;
}

Variant Variant::FromText(std::string_view value) {
    Variant v;
    v.kind = Kind::Text;
    v.text.assign(value);
    return v;
}

namespace {

// A number written in text: optional blanks and sign, decimal digits, an
// optional fraction and exponent. Hexadecimal and trailing garbage refused.
bool ParseNumberText(std::string_view text, double& out) {
    std::string_view trimmed = base::TrimBlanks(text);
    if (trimmed.empty()) return false;
    // strtod needs a terminated string, which a string_view does not promise.
    std::string copy(trimmed);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12abc" ends early and is refused.
    if (end != copy.c_str() + copy.size()) return false;
    // strtod itself accepts these forms: without this test "0x10" would come back as 16.
    if (copy.find_first_of("xXnNiI") != std::string::npos) return false;  // hex, nan, inf
    out = value;
    return true;
}

}  // namespace

// Both limits are inclusive, and Empty counts as 0 without a range check.
HRESULT Variant::ToInteger(int64_t low, int64_t high, int64_t& out) const {
    double value = 0;
    switch (kind) {
    case Kind::Empty:
        out = 0;
        return S_OK;
    case Kind::Bool:
    case Kind::Short:
    case Kind::Long:
    case Kind::ULong:
        if (integer < low || integer > high) return DISP_E_OVERFLOW;
        out = integer;
        return S_OK;
    case Kind::Float:
    case Kind::Double:
        value = real;
        break;
    case Kind::Text:
        // Gives -1 to match a stored boolean. Other spellings such as "TRUE" fall through to
        // number parsing and end as a type mismatch, although ToBool accepts them.
        if (text == "True" || text == "true") {
            value = -1;
            break;
        }
        if (text == "False" || text == "false") {
            value = 0;
            break;
        }
        if (!ParseNumberText(text, value)) return DISP_E_TYPEMISMATCH;
        break;
    }
    // Must come before the range test and the cast: NaN would pass both comparisons, and casting
    // it to an integer is undefined.
    if (!std::isfinite(value)) return DISP_E_OVERFLOW;
    // 2.5 gives 2 and 3.5 gives 4. Rounding before the range test lets 32767.4 fit a short, while
    // 32767.5 becomes 32768 and overflows.
    double rounded = std::nearbyint(value);  // the default mode rounds halves to even
    if (rounded < static_cast<double>(low) || rounded > static_cast<double>(high)) return DISP_E_OVERFLOW;
    out = static_cast<int64_t>(rounded);
    return S_OK;
}

HRESULT Variant::ToLong(int32_t& out) const {
    int64_t value = 0;
    // An unsigned value above the signed range keeps its bits, as a cast in
    // the host's language would.
    if (kind == Kind::ULong) {
        // For example, 4294967295 becomes -1.
        out = static_cast<int32_t>(static_cast<uint32_t>(integer));
        return S_OK;
    }
    HRESULT result = ToInteger(INT32_MIN, INT32_MAX, value);
    if (Succeeded(result)) out = static_cast<int32_t>(value);
    return result;
}

HRESULT Variant::ToULong(uint32_t& out) const {
    int64_t value = 0;
    // Signed kinds bypass ToInteger, whose lower limit of 0 would refuse negatives: a Long of -1
    // becomes 4294967295. Floating and text values still take the range check, so the text "-1"
    // overflows.
    if (kind == Kind::Long || kind == Kind::Short || kind == Kind::Bool) {
        out = static_cast<uint32_t>(static_cast<int32_t>(integer));
        return S_OK;
    }
    HRESULT result = ToInteger(0, UINT32_MAX, value);
    if (Succeeded(result)) out = static_cast<uint32_t>(value);
    return result;
}

// Has no shortcut that keeps the bits: 40000 is an overflow here, not -25536.
HRESULT Variant::ToShort(int16_t& out) const {
    int64_t value = 0;
    HRESULT result = ToInteger(INT16_MIN, INT16_MAX, value);
    if (Succeeded(result)) out = static_cast<int16_t>(value);
    return result;
}

HRESULT Variant::ToDouble(double& out) const {
    switch (kind) {
    case Kind::Empty:
        out = 0;
        return S_OK;
    case Kind::Float:
    case Kind::Double:
        out = real;
        return S_OK;
    case Kind::Text:
        // Only numbers are read here, so "True" is a type mismatch, whereas a Bool holding true
        // converts to -1.
        return ParseNumberText(text, out) ? S_OK : DISP_E_TYPEMISMATCH;
    default:
        out = static_cast<double>(integer);
        return S_OK;
    }
}

HRESULT Variant::ToFloat(float& out) const {
    double value = 0;
    HRESULT result = ToDouble(value);
    if (Failed(result)) return result;
    // The limit is the largest finite float. Infinity and NaN skip the test and pass through to
    // the cast.
    if (std::isfinite(value) && std::fabs(value) > 3.4028234663852886e38) return DISP_E_OVERFLOW;
    out = static_cast<float>(value);
    return S_OK;
}

HRESULT Variant::ToBool(bool& out) const {
    if (kind == Kind::Text) {
        if (base::EqualsNoCase(text, "true")) {
            out = true;
            return S_OK;
        }
        if (base::EqualsNoCase(text, "false")) {
            out = false;
            return S_OK;
        }
    }
    double value = 0;
    HRESULT result = ToDouble(value);
    if (Succeeded(result)) out = value != 0;
    return result;
}

HRESULT Variant::ToText(std::string& out) const {
    char number[64];
    switch (kind) {
    case Kind::Empty:
        out.clear();
        return S_OK;
    case Kind::Text:
        out = text;
        return S_OK;
    case Kind::Bool:
        out = integer ? "True" : "False";
        return S_OK;
    case Kind::Float:
        // Seven digits hide the widening to double: 0.1f is held as roughly 0.100000001 but prints
        // as 0.1.
        std::snprintf(number, sizeof number, "%.7g", real);
        out = number;
        return S_OK;
    case Kind::Double:
        std::snprintf(number, sizeof number, "%.15g", real);
        out = number;
        return S_OK;
    default:
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(integer));
        out = number;
        return S_OK;
    }
}

// Converts where it can, so the text "12" reads as 12. A failure also reads as 0; use ToLong to
// tell the two apart.
int32_t Variant::Long() const {
    int32_t value = 0;
    return Succeeded(ToLong(value)) ? value : 0;
}

std::string JsonOf(const Variant& value) {
    switch (value.GetKind()) {
        case Variant::Kind::Empty: return "null";
        case Variant::Kind::Bool: {
            bool on = false;
            value.ToBool(on);
            return on ? "true" : "false";
        }
        case Variant::Kind::Text: return base::JsonString(value.Text());
        case Variant::Kind::Float:
        case Variant::Kind::Double: {
            double number = 0;
            value.ToDouble(number);
            // JSON has no notation for infinity or NaN.
            if (!std::isfinite(number)) return "null";
            char text[40];
            // Seventeen digits let a reader recover the exact double, so 0.1 appears as
            // 0.10000000000000001, where ToText would give 0.1.
            std::snprintf(text, sizeof text, "%.17g", number);
            return text;
        }
        // The integer kinds remain, and their decimal text is already a valid JSON number.
        default: {
            std::string text;
            value.ToText(text);
            return text;
        }
    }
}

}  // namespace platform::com
