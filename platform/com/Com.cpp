// Identifiers: text forms and the well-known interfaces.
#include "platform/com/Com.h"

#include <cstdio>
#include <optional>

#include "base/ByteOrder.h"
#include "base/Text.h"

namespace platform::com {

// Holds the interface identifiers that queries are compared with, and turns result codes and
// identifiers into text. Guid::ToString and Guid::Parse are a pair: what the first writes the
// second reads back to an equal value. The functions keep no state between calls.
const Guid IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid IID_IPersist{0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid IID_IObjectSafety{0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};

const char* ResultMeaning(HRESULT result) {
    struct Row {
        HRESULT code;
        const char* text;
    };
    static constexpr Row rows[] = {
        {DISP_E_UNKNOWNNAME, "unknown member"},
        {DISP_E_MEMBERNOTFOUND, "no such method or readable property"},
        {DISP_E_BADPARAMCOUNT, "wrong number of arguments"},
        {DISP_E_TYPEMISMATCH, "an argument has the wrong type"},
        {DISP_E_OVERFLOW, "an argument is out of range"},
        {CTL_E_SETNOTSUPPORTED, "the property cannot be set"},
        {E_OUTOFMEMORY, "out of memory"},
    };
    // Codes not in the table, success codes among them, fall through to null. The text returned is
    // a string literal, so the caller must not free it.
    for (const Row& row : rows)
        if (row.code == result) return row.text;
    return nullptr;
}

std::string ResultNumber(HRESULT result) {
    char text[16];
    // The cast shows the bits of a negative code: -2147352570 prints as 0x80020006.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

std::string Guid::ToString() const {
    char text[40];
    // The result is 38 characters, so with the terminator it takes 39 of the 40 bytes.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return text;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
    // Braces are dropped only as a pair; with just one the length is 37 and the next check refuses
    // it. That check tests the length first, so the fixed positions after it exist.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    uint8_t bytes[16];
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        // Hyphens fall between whole bytes: after four pairs at is 8, the hyphen is skipped and
        // reading resumes at 9. Sixteen pairs and four hyphens end at 36.
        if (text[at] == '-') ++at;
        const std::optional<uint64_t> byte = base::ParseHex(text.substr(at, 2), 0xFF);
        if (!byte) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(*byte);
        at += 2;
    }
    Guid id;
    // The digits are written highest first, so the bytes are joined big-endian: 6A 3D 1F 40
    // becomes 0x6A3D1F40, which ToString prints in the same order.
    id.data1 = base::ReadBe32(bytes);
    id.data2 = base::ReadBe16(bytes + 4);
    id.data3 = base::ReadBe16(bytes + 6);
    for (int i = 0; i < 8; ++i) id.data4[i] = bytes[8 + i];
    return id;
}

}  // namespace platform::com
