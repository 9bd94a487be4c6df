// Little-endian fields read and written at every alignment.
#include "base/ByteOrder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace base;

struct Field {
    std::vector<uint8_t> bytes;
    uint64_t value;
};

// Each field is placed at offsets 0 to 7 of a buffer so that the unaligned
// reads are exercised too.
TEST(ByteOrder, ReadersAndWritersAtEveryOffset) {
    const Field fields16[] = {{{0x34, 0x12}, 0x1234}, {{0xFF, 0x00}, 0x00FF}, {{0x00, 0x80}, 0x8000}};
    const Field fields32[] = {{{0x78, 0x56, 0x34, 0x12}, 0x12345678},
                              {{0x00, 0x00, 0x00, 0x80}, 0x80000000},
                              {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF}};
    const Field fields64[] = {{{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81}, 0x8102030405060708ull},
                              {{0xFF, 0, 0, 0, 0, 0, 0, 0}, 0xFF}};
    for (size_t offset = 0; offset < 8; ++offset) {
        uint8_t buffer[24];
        for (const Field& f : fields16) {
            std::memset(buffer, 0xAA, sizeof buffer);
            std::memcpy(buffer + offset, f.bytes.data(), 2);
            EXPECT_EQ(ReadLe16(buffer + offset), f.value) << offset;
            std::memset(buffer, 0xAA, sizeof buffer);
            WriteLe16(buffer + offset, static_cast<uint16_t>(f.value));
            EXPECT_EQ(std::memcmp(buffer + offset, f.bytes.data(), 2), 0) << offset;
            EXPECT_EQ(buffer[offset + 2], 0xAA) << "wrote past the field";
        }
        for (const Field& f : fields32) {
            std::memset(buffer, 0xAA, sizeof buffer);
            std::memcpy(buffer + offset, f.bytes.data(), 4);
            EXPECT_EQ(ReadLe32(buffer + offset), f.value) << offset;
            std::memset(buffer, 0xAA, sizeof buffer);
            WriteLe32(buffer + offset, static_cast<uint32_t>(f.value));
            EXPECT_EQ(std::memcmp(buffer + offset, f.bytes.data(), 4), 0) << offset;
            EXPECT_EQ(buffer[offset + 4], 0xAA) << "wrote past the field";
        }
        for (const Field& f : fields64) {
            std::memset(buffer, 0xAA, sizeof buffer);
            std::memcpy(buffer + offset, f.bytes.data(), 8);
            EXPECT_EQ(ReadLe64(buffer + offset), f.value) << offset;
        }
    }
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

}  // namespace
