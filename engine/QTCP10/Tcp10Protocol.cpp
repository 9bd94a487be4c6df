// Vendor TCP 1.0 wire formats (see Tcp10Protocol.h).
#include "engine/QTCP10/Tcp10Protocol.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ByteOrder.h"
#include "base/Codec.h"
#include "base/MediaRecords.h"
#include "platform/registry/Registry.h"

namespace engine {

namespace {

// Packs and parses command packets, fills the login record, and supplies the MPEG-4 headers that
// go in front of key frames. Those headers are computed once into a table with a row for each
// resolution code and frame rate, written bit by bit, and handed out by pointer. The remaining
// functions inspect bytes from the camera: the picture type of a frame, the model named in a
// reply, and whether a prefixed frame is a key frame.
constexpr int kCodes = 6;
constexpr int kRates = 30;
constexpr size_t kVolRowSize = 21;

struct Size {
    int width, height;
};
// The order matters: codes 0 to 2 are the 30 fps sizes and 3 to 5 the 25 fps ones, which
// BuildVolRow relies on for its rate limit.
constexpr Size kCodeSizes[kCodes] = {{720, 480}, {352, 240}, {160, 112}, {720, 576}, {352, 288}, {176, 144}};

class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : out(out) {}
    // Writes the lowest `bits` bits of value, highest first. It only sets ones, so the output must
    // be zeroed beforehand. Bit position 9, for example, is mask 0x40 in out[1].
    void Put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if ((value >> i) & 1u) out[position / 8] |= uint8_t(0x80u >> (position % 8));
            ++position;
        }
    }
    size_t Bits() const { return position; }

private:
    uint8_t* out;
    size_t position = 0;
};

// One row: video object and layer start codes, then the 13-byte layer header.
void BuildVolRow(int code, int rate, uint8_t row[kVolRowSize]) {
    static constexpr uint8_t kStarts[8] = {0, 0, 1, 0x00, 0, 0, 1, 0x20};
    std::memset(row, 0, kVolRowSize);
    std::memcpy(row, kStarts, sizeof kStarts);
    // Rates below 5 share the row of 5, and codes 3 to 5 stop at 25: code 4 at rate 30 gives a
    // resolution of 25000.
    int f = rate < 5 ? 5 : rate;
    int limit = code <= 2 ? 30 : 25;
    if (f > limit) f = limit;
    uint32_t resolution = uint32_t(f) * 1000;
    // Finds the smallest width whose range covers the resolution: 13 bits for 5000, 15 bits for
    // 30000.
    int incrementBits = 1;
    while ((1u << incrementBits) < resolution) ++incrementBits;

    BitWriter bits(row + sizeof kStarts);
    bits.Put(0, 1);           // random_accessible_vol
    bits.Put(1, 8);           // video_object_type_indication: simple
    bits.Put(1, 1);           // is_object_layer_identifier
    // A verid other than 1 changes the syntax further down: sprite_enable takes two bits, and
    // newpred_enable and reduced_resolution_vop_enable are present.
    bits.Put(2, 4);           // verid
    bits.Put(1, 3);           // priority
    bits.Put(1, 4);           // aspect_ratio_info: square
    bits.Put(0, 1);           // vol_control_parameters
    bits.Put(0, 2);           // rectangular
    bits.Put(1, 1);           // marker
    bits.Put(resolution, 16); // vop_time_increment_resolution
    bits.Put(1, 1);           // marker
    bits.Put(1, 1);           // fixed_vop_rate
    // The fixed frame duration in ticks: 1001 of 30000 per second is about 29.97 fps.
    bits.Put(1001, incrementBits);
    bits.Put(1, 1);
    bits.Put(uint32_t(kCodeSizes[code].width), 13);
    bits.Put(1, 1);
    bits.Put(uint32_t(kCodeSizes[code].height), 13);
    bits.Put(1, 1);
    bits.Put(0, 1);  // interlaced
    bits.Put(1, 1);  // obmc_disable
    bits.Put(0, 2);  // sprite_enable (two bits for verid 2)
    bits.Put(0, 1);  // not_8_bit
    bits.Put(0, 1);  // quant_type
    bits.Put(0, 1);  // quarter_sample
    bits.Put(1, 1);  // complexity_estimation_disable
    bits.Put(1, 1);  // resync_marker_disable
    bits.Put(0, 1);  // data_partitioned
    bits.Put(0, 1);  // newpred_enable
    bits.Put(0, 1);  // reduced_resolution_vop_enable
    bits.Put(0, 1);  // scalability
    // With this bit the header has 99 to 101 bits, depending on incrementBits; the ones fill it to
    // 104, the 13 bytes kVolRowSize allows for.
    bits.Put(0, 1);  // stuffing: a 0, then 1s to the byte boundary
    while (bits.Bits() % 8 != 0) bits.Put(1, 1);
}

using PrefixTable = std::array<std::array<uint8_t, kKeyFramePrefixSize>, kCodes * kRates>;

PrefixTable BuildPrefixTable() {
    static constexpr uint8_t kLead[10] = {0, 0, 1, 0xB0, 0xF5, 0, 0, 1, 0xB5, 0x09};
    PrefixTable table{};
    for (int code = 0; code < kCodes; ++code)
        for (int rate = 1; rate <= kRates; ++rate) {
            // Rates count from 1, so code 4 at rate 25 is row 4 * 30 + 24 = 144.
            auto& prefix = table[size_t(code * kRates + rate - 1)];
            std::memcpy(prefix.data(), kLead, sizeof kLead);
            BuildVolRow(code, rate, prefix.data() + sizeof kLead);
        }
    return table;
}

void PutDigest(const char* text, uint8_t* field) {
    std::string digest = Md5HexDigest(text);
    std::memcpy(field, digest.data(), digest.size());  // the field is zeroed: the NUL follows
}

}  // namespace

// Appends the payload behind what the packet already holds and rewrites the header, so the length
// field covers earlier calls too while the command is the latest one. A refused call leaves the
// packet unchanged.
bool CTCP10Packet::Build(uint32_t command, const void* payload, size_t n) {
    if (n > kTcp10PayloadLimit || (n > 0 && !payload)) return false;
    if (length + n > kTcp10HeaderSize + kTcp10PayloadLimit) return false;
    this->command = command;
    std::memcpy(buffer, kTcp10Magic, 4);
    base::WriteLe32(buffer + 4, command);
    if (n > 0) std::memcpy(buffer + length, payload, n);
    length += n;
    base::WriteLe32(buffer + 8, uint32_t(length - kTcp10HeaderSize));
    return true;
}

// Leaves both outputs untouched when the magic differs. The payload length is passed on as
// received; the caller has to limit it.
bool ParseTcp10Header(const uint8_t header[kTcp10HeaderSize], uint32_t& command, uint32_t& payloadLength) {
    if (std::memcmp(header, kTcp10Magic, 4) != 0) return false;
    command = base::ReadLe32(header + 4);
    payloadLength = base::ReadLe32(header + 8);
    return true;
}

std::string Md5HexDigest(const char* text) { return base::Md5Hex(text ? std::string_view(text) : std::string_view()); }

uint32_t DottedIPv4(const char* text) {
    if (!text) return 0;
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return 0;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255) return 0;
        bytes[i] = uint8_t(parts[i]);
    }
    uint32_t value;
    std::memcpy(&value, bytes, 4);  // network order as it lies in memory
    return value;
}

void BuildLoginRecord(const char* user, const char* password, uint32_t sessionKey, const char* host,
                      const char* group, uint8_t out[kLoginRecordSize]) {
    // Gaps between the fields stay zero, as does an address that DottedIPv4 could not read.
    std::memset(out, 0, kLoginRecordSize);
    PutDigest(user, out);
    PutDigest(password, out + 40);
    base::WriteLe32(out + 96, kTcp10LoginWord);
    base::WriteLe32(out + 104, sessionKey);
    // The addresses go in network order, their bytes as DottedIPv4 laid them.
    uint32_t hostAddress = DottedIPv4(host);
    uint32_t groupAddress = DottedIPv4(group);
    std::memcpy(out + 108, &hostAddress, 4);
    std::memcpy(out + 112, &groupAddress, 4);
}

const uint8_t* KeyFramePrefix(int resolutionCode, int frameRate) {
    // Built on the first call and kept until the program ends, so the returned pointer stays
    // valid.
    static const PrefixTable table = BuildPrefixTable();
    // Codes and rates outside the table would index past it.
    int code = resolutionCode < 0 ? 0 : resolutionCode >= kCodes ? kCodes - 1 : resolutionCode;
    int rate = frameRate < 1 ? 1 : frameRate > kRates ? kRates : frameRate;
    return table[size_t(code * kRates + rate - 1)].data();
}

char FindVopType(const uint8_t* data, size_t length, size_t window) {
    // Requires i + 4 < length because the type sits in the top two bits of the byte after the
    // start code: 0x56 gives 1, a P picture. Other types are passed over and the search goes on.
    for (size_t i = 0; i < window && i + 4 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || data[i + 3] != 0xB6) continue;
        unsigned kind = data[i + 4] >> 6;
        if (kind == 0) return 'I';
        if (kind == 1) return 'P';
    }
    return 0;
}

namespace {
constexpr std::string_view kProductionId = "Production ID = ";
constexpr size_t kModelCodeLength = 7;
}  // namespace

bool IsListedCameraModel(const char* reply, size_t length) {
    // The reply need not be terminated; the text ends at the first NUL or at length.
    std::string_view text(reply, strnlen(reply, length));
    size_t at = text.find(kProductionId);
    if (at == std::string_view::npos) return false;
    std::string_view model = text.substr(at + kProductionId.size(), kModelCodeLength);
    if (model.size() < kModelCodeLength) return false;
    std::string list = platform::Setting("Tcp10ModelCodes", "");
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string_view code = std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!code.empty() && code.front() == ' ') code.remove_prefix(1);
        while (!code.empty() && code.back() == ' ') code.remove_suffix(1);
        // Entries are compared whole and case-sensitively after trimming spaces, so one of another
        // length never matches.
        if (code.size() == kModelCodeLength && code == model) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

// Looks for the group start code right behind the frame header and the key frame prefix, so it
// suits only frames that already carry the prefix. The length test must keep covering kGovAt + 4
// bytes if the prefix size changes.
bool IsTcp10KeyFrame(const uint8_t* frame, int length) {
    static constexpr uint8_t kGov[4] = {0, 0, 1, 0xB3};
    constexpr size_t kGovAt = kFrameHeaderSize + kKeyFramePrefixSize;
    return frame && length > 80 && std::memcmp(frame + kGovAt, kGov, 4) == 0;
}

}  // namespace engine
