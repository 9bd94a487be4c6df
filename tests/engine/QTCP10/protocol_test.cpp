// The vendor TCP 1.0 wire formats: digests against md5sum, the login record,
// the stream header put in front of key frames, the packet limit, and the
// video link keeping step through receive time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/QTCP10/Tcp10Protocol.h"
#include "engine/QTCP10/VideoStream10.h"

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

// A peer in memory that stalls (one receive time-out) at chosen offsets of
// its bytes and never closes.
class StallingLink : public CTCPConnection {
public:
    StallingLink(std::vector<uint8_t> bytes, std::set<size_t> stalls) : bytes(std::move(bytes)), stalls(std::move(stalls)) {}
    int ReceiveFor(void* buffer, int size, uint32_t) override {
        if (!buffer || size < 1) return kReceiveClosed;
        if (stalls.erase(offset) > 0 || offset >= bytes.size()) return kReceiveTimedOut;
        size_t piece = std::min(size_t(size), bytes.size() - offset);
        auto next = stalls.upper_bound(offset);
        if (next != stalls.end()) piece = std::min(piece, *next - offset);
        std::memcpy(buffer, bytes.data() + offset, piece);
        offset += piece;
        return int(piece);
    }
    bool Send(const void*, size_t) override { return true; }
    bool IsConnected() const override { return true; }

private:
    std::vector<uint8_t> bytes;
    std::set<size_t> stalls;
    size_t offset = 0;
};

// A video packet: header, 16-byte sub-header carrying `time`, a P-VOP and
// filler up to `payloadLength` bytes.
std::vector<uint8_t> VideoPacket(uint8_t time, size_t payloadLength) {
    std::vector<uint8_t> payload(payloadLength, 0x55);
    std::fill(payload.begin(), payload.begin() + long(kTcp10SubHeaderSize), 0);
    payload[5] = time;
    const uint8_t vop[5] = {0, 0, 1, 0xB6, 0x40};
    std::memcpy(payload.data() + kTcp10SubHeaderSize, vop, sizeof vop);
    // Built by hand: the packet builder stops at 4096 payload bytes.
    CTCP10Packet head;
    head.Build(1, nullptr, 0);
    std::vector<uint8_t> packet(head.Data(), head.Data() + kTcp10HeaderSize);
    const uint32_t length = uint32_t(payloadLength);
    std::memcpy(packet.data() + 8, &length, 4);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

}  // namespace

// A stall at any point of a packet gives -2; the packet it cut is dropped
// and the next read carries on at the next packet, in step.
TEST(Tcp10VideoLink, AStallAnywhereInAPacketKeepsTheLinkInStep) {
    constexpr size_t kPayload = 300;  // longer than the lead: a rest follows it
    const size_t packetSize = kTcp10HeaderSize + kPayload;
    const size_t lead = kTcp10VideoLead - kTcp10HeaderSize;
    struct Row {
        const char* where;
        size_t offsetInSecond;
        std::vector<int> times;  // frames read, -2 for the time-out
    };
    const Row rows[] = {
        {"before the header", 0, {1, -2, 2, 3}},
        {"inside the header", 5, {1, -2, 2, 3}},
        {"before the payload", kTcp10HeaderSize, {1, -2, 3}},
        {"inside the lead", kTcp10HeaderSize + 50, {1, -2, 3}},
        {"before the rest", kTcp10HeaderSize + lead, {1, -2, 3}},
        {"inside the rest", kTcp10HeaderSize + lead + 10, {1, -2, 3}},
    };
    std::vector<uint8_t> bytes;
    for (uint8_t t = 1; t <= 3; ++t) {
        auto packet = VideoPacket(t, kPayload);
        bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        CVideoStream stream;
        stream.UseConnection(std::make_unique<StallingLink>(bytes, std::set<size_t>{packetSize + row.offsetInSecond}));
        std::vector<uint8_t> buffer(4096);
        std::vector<int> seen;
        for (size_t k = 0; k < row.times.size(); ++k) {
            int got = stream.ReadFrame(buffer.data(), buffer.size());
            seen.push_back(got > 0 ? int(reinterpret_cast<FrameHeader*>(buffer.data())->Time) : got);
        }
        EXPECT_EQ(seen, row.times);
        EXPECT_EQ(stream.ReadFrame(buffer.data(), buffer.size()), -2);  // nothing more: waiting, not lost
    }
}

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
