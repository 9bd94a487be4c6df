// Little- and big-endian fields read and written at every alignment.
#include "base/ByteOrder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace base;

struct Field {
    std::vector<uint8_t> bytes;
    uint64_t value;
};

// Each field is read from and written at offsets 0 to 7 of a buffer, so the
// unaligned places are covered too; a write must not touch the byte after.
template <class Read, class Write>
void CheckFields(const std::vector<Field>& fields, Read read, Write write) {
    for (size_t offset = 0; offset < 8; ++offset) {
        for (const Field& f : fields) {
            const size_t width = f.bytes.size();
            uint8_t buffer[24];
            std::memset(buffer, 0xAA, sizeof buffer);
            std::memcpy(buffer + offset, f.bytes.data(), width);
            EXPECT_EQ(read(buffer + offset), f.value) << "width " << width << " offset " << offset;
            if constexpr (!std::is_same_v<Write, std::nullptr_t>) {
                std::memset(buffer, 0xAA, sizeof buffer);
                write(buffer + offset, f.value);
                EXPECT_EQ(std::memcmp(buffer + offset, f.bytes.data(), width), 0) << offset;
                EXPECT_EQ(buffer[offset + width], 0xAA) << "wrote past the field";
            }
        }
    }
}

TEST(ByteOrder, ReadersAndWritersAtEveryOffset) {
    CheckFields({{{0x34, 0x12}, 0x1234}, {{0xFF, 0x00}, 0x00FF}, {{0x00, 0x80}, 0x8000}}, ReadLe16,
                [](uint8_t* p, uint64_t v) { WriteLe16(p, static_cast<uint16_t>(v)); });
    CheckFields({{{0x78, 0x56, 0x34, 0x12}, 0x12345678},
                 {{0x00, 0x00, 0x00, 0x80}, 0x80000000},
                 {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF}},
                ReadLe32, [](uint8_t* p, uint64_t v) { WriteLe32(p, static_cast<uint32_t>(v)); });
    CheckFields({{{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81}, 0x8102030405060708ull},
                 {{0xFF, 0, 0, 0, 0, 0, 0, 0}, 0xFF}},
                ReadLe64, nullptr);
}

// The same bytes as the little-endian rows, read the other way round; the
// 24-bit row is the fragment offset of a JPEG payload header.
TEST(ByteOrder, BigEndianReadersAndWritersAtEveryOffset) {
    CheckFields({{{0x12, 0x34}, 0x1234}, {{0x00, 0xFF}, 0x00FF}, {{0x80, 0x00}, 0x8000}}, ReadBe16,
                [](uint8_t* p, uint64_t v) { WriteBe16(p, static_cast<uint16_t>(v)); });
    CheckFields({{{0x12, 0x34, 0x56}, 0x123456}, {{0x80, 0x00, 0x01}, 0x800001}, {{0xFF, 0xFF, 0xFF}, 0xFFFFFF}},
                ReadBe24, nullptr);
    CheckFields({{{0x12, 0x34, 0x56, 0x78}, 0x12345678},
                 {{0x80, 0x00, 0x00, 0x00}, 0x80000000},
                 {{0x00, 0x00, 0x00, 0x01}, 0x00000001},
                 {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF}},
                ReadBe32, [](uint8_t* p, uint64_t v) { WriteBe32(p, static_cast<uint32_t>(v)); });
}

TEST(ByteOrder, AppendToStringAndVector) {
    std::string text = "x";
    AppendLe16(text, 0xBEEF);
    AppendLe32(text, 0x01020304);
    EXPECT_EQ(text, std::string("x\xEF\xBE\x04\x03\x02\x01", 7));
    std::vector<uint8_t> bytes;
    AppendLe32(bytes, 0xFFFEFDFC);
    AppendLe16(bytes, 0x0100);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFC, 0xFD, 0xFE, 0xFF, 0x00, 0x01}));
    EXPECT_EQ(ReadLe32(bytes.data()), 0xFFFEFDFCu);
}

static_assert(ReadLe32(std::array<uint8_t, 4>{1, 0, 0, 0}.data()) == 1);
static_assert(ReadBe32(std::array<uint8_t, 4>{0, 0, 0, 1}.data()) == 1);

}  // namespace
