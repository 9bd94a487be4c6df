// JPEG depacketizer and JFIF header (see JpegDepacketizer.h). The tables
// are those of ITU-T T.81 Annex K, which RFC 2435 assumes.
#include "engine/rtsp/JpegDepacketizer.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"

namespace engine {

namespace {

// Turns RTP JPEG payloads, which leave out the usual file headers, into complete JFIF pictures.
// Take reads the payload header; offset 0 sends the packet to FirstPacket, which picks the
// quantization tables, has MakeJpegHeader build the header and starts `current`, and later
// fragments are appended in arrival order. The marker bit closes the picture: it moves to `ready`
// and gets an end-of-image marker if it has none. In the camera layout with an RTP extension, the
// extension bytes are collected as they come and no header is built.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Natural (row) order.
constexpr uint8_t kLumaQuant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaQuant[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Each codelens table counts the Huffman codes of length 1 to 16, and the counts must add up to
// the number of symbols written with it: here 1 + 5 + 6 times 1 = 12, the size of kDcSymbols.
constexpr uint8_t kLumDcCodelens[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kChmDcCodelens[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kLumAcCodelens[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kLumAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kChmAcCodelens[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kChmAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

uint8_t* PutHuffman(uint8_t* p, const uint8_t codelens[16], const uint8_t* symbols, size_t count, uint8_t classId) {
    // The segment length counts its own two bytes, the class byte, the 16 counts and the symbols,
    // but not the FF C4 marker: 12 symbols give 31. The returned pointer is the place for the next
    // segment.
    const size_t length = 3 + 16 + count;
    *p++ = 0xFF;
    *p++ = 0xC4;
    base::WriteBe16(p, static_cast<uint16_t>(length));
    p += 2;
    *p++ = classId;
    std::memcpy(p, codelens, 16);
    p += 16;
    std::memcpy(p, symbols, count);
    return p + count;
}

uint8_t* PutQuant(uint8_t* p, const uint8_t* table, size_t length, uint8_t id) {
    *p++ = 0xFF;
    *p++ = 0xDB;
    // Two length bytes and the id byte are added, so a 64-byte table is written with length 67.
    base::WriteBe16(p, static_cast<uint16_t>(length + 3));
    p += 2;
    *p++ = id;
    std::memcpy(p, table, length);
    return p + length;
}

long Find(const uint8_t* data, size_t length, size_t from, uint8_t a, uint8_t b) {
    // Writing the bound as i + 1 keeps the second byte inside the data and makes an empty or
    // one-byte range yield -1 without underflow.
    for (size_t i = from; i + 1 < length; ++i)
        if (data[i] == a && data[i + 1] == b) return static_cast<long>(i);
    return -1;
}

}  // namespace

// Scales the base tables by quality. Q 50 gives scale 100 and leaves them unchanged, 25 gives 200
// and doubles them, 75 gives 50, so the first luma value 16 becomes (800 + 50) / 100 = 8. Clamping
// q to at least 1 avoids a division by zero, and values above 99 act as 99. Luma fills the first
// 64 bytes and chroma the rest.
void MakeJpegQuantTables(int q, uint8_t out[128]) {
    const int factor = std::clamp(q, 1, 99);
    const int scale = q < 50 ? 5000 / factor : 200 - factor * 2;
    for (int i = 0; i < 64; ++i) {
        // The base tables are in row order but a DQT segment holds zigzag order, so the index is
        // mapped while scaling.
        const int luma = (kLumaQuant[kZigzag[i]] * scale + 50) / 100;
        const int chroma = (kChromaQuant[kZigzag[i]] * scale + 50) / 100;
        // A step of 0 is invalid and one above 255 does not fit a byte: 16 at scale 2 rounds to 0
        // and becomes 1, at scale 5000 it gives 800 and becomes 255.
        out[i] = static_cast<uint8_t>(std::clamp(luma, 1, 255));
        out[64 + i] = static_cast<uint8_t>(std::clamp(chroma, 1, 255));
    }
}

// Writes everything up to the entropy-coded data and returns its size. The caller must provide
// room, as nothing is checked here: with a restart interval and two full tables it is 20 + 6 + 138
// + 19 + 432 + 14 = 629 bytes.
size_t MakeJpegHeader(uint8_t* out, int type, int width, int height, const uint8_t* tables, size_t tableLength,
                      int restartInterval) {
    static constexpr uint8_t kApp0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                                        0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    tableLength = std::min<size_t>(tableLength, 128);
    uint8_t* p = out;
    std::memcpy(p, kApp0, sizeof kApp0);
    p += sizeof kApp0;
    if (restartInterval != 0) {
        uint8_t dri[] = {0xFF, 0xDD, 0x00, 0x04, 0, 0};
        base::WriteBe16(dri + 4, static_cast<uint16_t>(restartInterval));
        std::memcpy(p, dri, sizeof dri);
        p += sizeof dri;
    }
    // With 64 bytes or fewer there is one table, and the chroma components then refer to table 0
    // as well; a reference to a table 1 that was not written would make the picture undecodable.
    const bool twoTables = tableLength > 64;
    p = PutQuant(p, tables, twoTables ? 64 : tableLength, 0);
    if (twoTables) p = PutQuant(p, tables + 64, tableLength - 64, 1);
    // Baseline frame header with three components. An odd type gives luma sampling 2x2 (4:2:0), an
    // even one 2x1 (4:2:2). Height is stored before width.
    uint8_t sof[] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0, 0, 0, 0, 0x03,
                     0x01, static_cast<uint8_t>((type & 1) ? 0x22 : 0x21), 0x00,
                     0x02, 0x11, static_cast<uint8_t>(twoTables ? 1 : 0),
                     0x03, 0x11, static_cast<uint8_t>(twoTables ? 1 : 0)};
    base::WriteBe16(sof + 5, static_cast<uint16_t>(height));
    base::WriteBe16(sof + 7, static_cast<uint16_t>(width));
    std::memcpy(p, sof, sizeof sof);
    p += sizeof sof;
    // In the last argument the high digit is the class, 0 for DC and 1 for AC, and the low digit
    // the table id, 0 for luma and 1 for chroma. The scan header below selects tables by these
    // ids.
    p = PutHuffman(p, kLumDcCodelens, kDcSymbols, sizeof kDcSymbols, 0x00);
    p = PutHuffman(p, kLumAcCodelens, kLumAcSymbols, sizeof kLumAcSymbols, 0x10);
    p = PutHuffman(p, kChmDcCodelens, kDcSymbols, sizeof kDcSymbols, 0x01);
    p = PutHuffman(p, kChmAcCodelens, kChmAcSymbols, sizeof kChmAcSymbols, 0x11);
    static constexpr uint8_t kSos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    std::memcpy(p, kSos, sizeof kSos);
    p += sizeof kSos;
    return static_cast<size_t>(p - out);
}

void JpegDepacketizer::Configure(int width, int height, bool layoutFlag, bool tcp) {
    sdpWidth = width;
    sdpHeight = height;
    layout = layoutFlag;
    overTcp = tcp;
}

int JpegDepacketizer::FirstPacket(const uint8_t* p, size_t n, size_t headerLength, int type, int q, int width,
                                  int height, int restartInterval) {
    uint8_t tables[128];
    const uint8_t* tableData = tables;
    size_t tableLength = 128;
    size_t dataStart = headerLength;
    // From 128 on, a four-byte table header follows, with the table length in its last two bytes.
    // Tables are taken from the packet only if its first byte is 0 and the length is not;
    // otherwise those of quality 50 stand in.
    if (q >= 128) {
        if (n < headerLength + 4) return kDepacketBroken;
        const size_t length = base::ReadBe16(p + headerLength + 2);
        if (p[headerLength] == 0 && length != 0) {
            if (length > 128 || n < headerLength + 4 + length) return kDepacketBroken;
            tableData = p + headerLength + 4;
            tableLength = length;
        } else {
            MakeJpegQuantTables(50, tables);
        }
        // The announced length is skipped even when the tables were not used, hence the check
        // below. With an 8-byte header and 128 table bytes the scan starts at 140.
        dataStart = headerLength + 4 + length;
        if (dataStart > n) return kDepacketBroken;
    } else {
        MakeJpegQuantTables(q, tables);
    }
    uint8_t header[kMaxJpegHeader];
    size_t headerSize = MakeJpegHeader(header, type, width, height, tableData, tableLength, restartInterval);
    const uint8_t* scan = p + dataStart;
    size_t scanLength = n - dataStart;
    if (type < 64) {
        // Some cameras send their own restart and scan segments in the first
        // packet; those replace the built ones from the SOS on.
        long dri = Find(scan, scanLength, 0, 0xFF, 0xDD);
        // The search starts at the restart segment, so a scan header ahead of it is not taken.
        long sos = dri >= 0 ? Find(scan, scanLength, static_cast<size_t>(dri), 0xFF, 0xDA) : -1;
        if (dri >= 0 && sos >= 0 && static_cast<size_t>(dri) + 20 <= scanLength &&
            static_cast<size_t>(sos) + 14 <= scanLength) {
            // The 6-byte restart segment and the 14-byte scan header after it make the 20 bytes
            // copied; with them at 0 and 6, the scan data starts at 20. The net growth of 6 bytes
            // stays within the 629-byte maximum, because types below 64 come with restart interval
            // 0 and so have no built restart segment.
            headerSize -= 14;  // the built SOS
            std::memcpy(header + headerSize, scan + dri, 20);
            headerSize += 20;
            scan += sos + 14;
            scanLength -= static_cast<size_t>(sos) + 14;
        }
    }
    // A new start drops whatever was collected of a picture whose marker did not arrive.
    current.Clear();
    current.Append(header, headerSize);
    current.Append(scan, scanLength);
    return kDepacketTaken;
}

int JpegDepacketizer::Take(const RtpPacket& packet) {
    int result = kDepacketTaken;
    if (layout && packet.extension) {
        if (!current.Append(packet.extension, packet.extensionLength)) {
            current.Clear();
            return kDepacketBroken;
        }
    } else if (layout && overTcp) {
        // Over TCP such cameras put nothing outside the extension.
    } else {
        const uint8_t* p = packet.payload;
        const size_t n = packet.payloadLength;
        if (n < 8) return overTcp ? kDepacketBroken : kDepacketTaken;
        const size_t offset = base::ReadBe24(p + 1);
        const int type = p[4];
        const int q = p[5];
        // The size fields count blocks of 8 pixels, so a byte reaches only 2040; 0 is taken as
        // 2048. A size from the SDP replaces both, but only when its width and height are both
        // positive.
        int width = p[6] ? p[6] * 8 : 2048;
        int height = p[7] ? p[7] * 8 : 2048;
        if (sdpWidth > 0 && sdpHeight > 0) {
            width = sdpWidth;
            height = sdpHeight;
        }
        size_t headerLength = 8;
        int restartInterval = 0;
        // Types from 64 on carry four more header bytes, the restart interval first, which moves
        // the data from 8 to 12.
        if (type >= 64) {
            if (n < 12) return kDepacketBroken;
            restartInterval = base::ReadBe16(p + 8);
            headerLength = 12;
        }
        if (offset == 0) {
            result = FirstPacket(p, n, headerLength, type, q, width, height, restartInterval);
            if (result == kDepacketBroken) {
                current.Clear();
                return result;
            }
        } else {
            // A fragment whose picture start was lost cannot be used.
            if (current.Empty()) return kDepacketBroken;
            if (!current.Append(p + headerLength, n - headerLength)) {
                current.Clear();
                return kDepacketBroken;
            }
        }
    }
    if (!packet.marker) return result;
    // A marker with nothing collected, as after a lost start, reports no picture and leaves
    // `ready` alone.
    if (current.Empty()) return kDepacketTaken;
    ready.Swap(current);
    current.Clear();
    // Decoders want the end-of-image marker that the payload format leaves
    // out; it goes before a header the camera appended to the picture.
    size_t size = ready.Size();
    uint8_t cameraHeader[44];
    // The appended header is recognised by its first four bytes, 00 00 01 B2, exactly 44 bytes
    // before the end. The size test comes first, so the subtractions cannot underflow and some
    // picture data remains.
    const bool hasCameraHeader = size > sizeof cameraHeader && ready.Data()[size - 44] == 0 &&
                                 ready.Data()[size - 43] == 0 && ready.Data()[size - 42] == 1 &&
                                 ready.Data()[size - 41] == 0xB2;
    if (hasCameraHeader) {
        // It is saved before truncating because the end marker is written over its place. A
        // 1000-byte buffer shrinks to 956, grows to 958 with the marker and ends at 1002.
        std::memcpy(cameraHeader, ready.Data() + size - 44, sizeof cameraHeader);
        size -= sizeof cameraHeader;
        ready.Truncate(size);
    }
    if (size < 2 || ready.Data()[size - 2] != 0xFF || ready.Data()[size - 1] != 0xD9) {
        static constexpr uint8_t kEoi[] = {0xFF, 0xD9};
        ready.Append(kEoi, 2);
    }
    if (hasCameraHeader) ready.Append(cameraHeader, sizeof cameraHeader);
    return kDepacketPicture;
}

}  // namespace engine
