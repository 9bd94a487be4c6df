// The vendor TCP 1.0 wire formats: digests against md5sum, the login record,
// the stream header put in front of key frames, and the packet limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/QTCP10/Tcp10Protocol.h"

using namespace engine;

namespace {

std::string Md5sumOf(const std::string& text) {
    char path[] = "/tmp/dorivan-md5-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::string command = std::string("md5sum ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    char line[128] = {};
    if (pipe && std::fgets(line, sizeof line, pipe)) {}
    if (pipe) pclose(pipe);
    std::remove(path);
    return std::string(line).substr(0, 32);
}

// Reads the fields of a video object layer row after its two start codes.
struct VolFields {
    uint32_t resolution = 0, increment = 0, width = 0, height = 0;
    int incrementBits = 0;
    bool trailingOk = false;
};

VolFields ReadVol(const uint8_t* row13) {
    size_t bit = 0;
    auto get = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++bit) v = v << 1 | ((row13[bit / 8] >> (7 - bit % 8)) & 1);
        return v;
    };
    VolFields f;
    get(1);
    EXPECT_EQ(get(8), 1u);  // simple object
    EXPECT_EQ(get(1), 1u);
    EXPECT_EQ(get(4), 2u);  // verid
    get(3);
    EXPECT_EQ(get(4), 1u);  // square pixels
    EXPECT_EQ(get(1), 0u);
    EXPECT_EQ(get(2), 0u);  // rectangular
    EXPECT_EQ(get(1), 1u);
    f.resolution = get(16);
    EXPECT_EQ(get(1), 1u);
    EXPECT_EQ(get(1), 1u);  // fixed rate
    while ((1u << f.incrementBits) < f.resolution) ++f.incrementBits;
    f.increment = get(f.incrementBits);
    get(1);
    f.width = get(13);
    get(1);
    f.height = get(13);
    get(1);
    EXPECT_EQ(get(1), 0u);  // interlaced
    EXPECT_EQ(get(1), 1u);  // obmc_disable
    EXPECT_EQ(get(2), 0u);  // sprite_enable
    get(3);                 // not_8_bit, quant_type, quarter_sample
    EXPECT_EQ(get(1), 1u);  // complexity_estimation_disable
    EXPECT_EQ(get(1), 1u);  // resync_marker_disable
    get(4);                 // data_partitioned .. scalability
    f.trailingOk = get(1) == 0;
    while (bit < 104) {
        bool one = get(1) == 1;
        f.trailingOk = f.trailingOk && one;
    }
    return f;
}

}  // namespace

TEST(Tcp10Protocol, DigestsMatchMd5sum) {
    for (const char* text : {"", "admin", "p\xC3\xA4ss w\xC3\xB6rd!", "0123456789012345678901234567890123456789012345678901234567890123456789"}) {
        std::string expected = Md5sumOf(text);
        ASSERT_EQ(expected.size(), 32u);
        EXPECT_EQ(Md5HexDigest(text), expected) << text;
    }
}

TEST(Tcp10Protocol, LoginRecordLayout) {
    uint8_t record[kLoginRecordSize];
    std::memset(record, 0xEE, sizeof record);
    BuildLoginRecord("admin", "secret", 0xA1B2C3D4, "192.168.7.9", "239.1.2.3", record);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 32), Md5sumOf("admin"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 40), 32), Md5sumOf("secret"));
    for (int i = 32; i < 40; ++i) EXPECT_EQ(record[i], 0) << i;   // NUL and padding
    for (int i = 72; i < 96; ++i) EXPECT_EQ(record[i], 0) << i;
    const uint8_t tail[24] = {0x00, 0x02, 0x01, 0x00, 0, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1,
                              192, 168, 7, 9, 239, 1, 2, 3, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(record + 96, tail, sizeof tail), 0);
    // A host name is not a dotted address: 0 goes out.
    BuildLoginRecord("a", "b", 1, "camera.local", "", record);
    EXPECT_EQ(record[108] | record[109] | record[110] | record[111], 0);
}

TEST(Tcp10Protocol, KeyFramePrefixCarriesTheLayerOfCodeAndRate) {
    struct Case {
        int code, rate;
        uint32_t width, height, resolution;
    };
    const Case cases[] = {
        {3, 25, 720, 576, 25000}, {4, 30, 352, 288, 25000}, {4, 3, 352, 288, 5000},  {0, 30, 720, 480, 30000},
        {2, 12, 160, 112, 12000}, {5, 1, 176, 144, 5000},   {1, 29, 352, 240, 29000},
        // Out-of-range codes and rates are clamped, not read past the table.
        {9, 25, 176, 144, 25000}, {-1, 25, 720, 480, 25000}, {0, 0, 720, 480, 5000}, {0, 200, 720, 480, 30000},
    };
    for (const Case& c : cases) {
        const uint8_t* prefix = KeyFramePrefix(c.code, c.rate);
        const uint8_t lead[18] = {0, 0, 1, 0xB0, 0xF5, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20};
        ASSERT_EQ(std::memcmp(prefix, lead, sizeof lead), 0);
        VolFields f = ReadVol(prefix + 18);
        EXPECT_EQ(f.width, c.width) << c.code << "/" << c.rate;
        EXPECT_EQ(f.height, c.height) << c.code << "/" << c.rate;
        EXPECT_EQ(f.resolution, c.resolution) << c.code << "/" << c.rate;
        EXPECT_EQ(f.increment, 1001u);
        EXPECT_TRUE(f.trailingOk) << c.code << "/" << c.rate;
    }
}

TEST(Tcp10Protocol, PacketsAndVopSearch) {
    CTCP10Packet packet;
    uint8_t payload[kTcp10PayloadLimit + 1] = {7};
    EXPECT_FALSE(packet.Build(5, payload, sizeof payload));
    ASSERT_TRUE(packet.Build(5, payload, 4));
    EXPECT_EQ(packet.Size(), 16u);
    uint32_t code = 0, length = 0;
    ASSERT_TRUE(ParseTcp10Header(packet.Data(), code, length));
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(length, 4u);
    const uint8_t wrong[12] = {'V', 'E', 'X', 'x'};
    EXPECT_FALSE(ParseTcp10Header(wrong, code, length));

    uint8_t data[160] = {};
    EXPECT_EQ(FindVopType(data, sizeof data), 0);
    const uint8_t vop[5] = {0, 0, 1, 0xB6, 0x40};
    std::memcpy(data + 100, vop, 5);
    EXPECT_EQ(FindVopType(data, sizeof data), 'P');
    data[104] = 0x10;
    EXPECT_EQ(FindVopType(data, sizeof data), 'I');
    data[104] = 0xC0;  // neither I nor P: the search goes on
    EXPECT_EQ(FindVopType(data, sizeof data), 0);
    std::memset(data, 0, sizeof data);
    std::memcpy(data + 101, vop, 5);  // past the window
    EXPECT_EQ(FindVopType(data, sizeof data), 0);
}
