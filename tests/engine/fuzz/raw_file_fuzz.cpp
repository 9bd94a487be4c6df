// Fuzzes the RAW file walker: the input becomes a file held in memory (either
// the bytes as they are, or frames built from them so that the walks get
// deep), which the reader opens and then steps, seeks and reads through as
// the first bytes direct.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/MediaRecords.h"
#include "engine/file/RawFile.h"
#include "engine/file/RawFileReader.h"

using namespace engine;

namespace {

// Frames from records of 4 bytes: type, payload length / 4, time step, and a
// byte that may damage the frame's head.
std::vector<uint8_t> BuildFrames(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file;
    if (size && (data[0] & 1)) {
        RawFileHeader header;
        InitRawFileHeader(header);
        file.resize(sizeof header);
        std::memcpy(file.data(), &header, sizeof header);
    }
    uint32_t time = 1700000000;
    for (size_t i = 1; i + 4 <= size; i += 4) {
        const uint8_t type = data[i] % 11;
        const size_t payload = size_t{data[i + 1]} * 4;
        time += data[i + 2] % 3;
        FrameHeader header;
        InitFrameHeader(header, type, static_cast<uint32_t>(payload));
        header.Time = time;
        header.zone = data[i + 3];
        const size_t at = file.size();
        file.resize(at + sizeof header + payload, 0x5A);
        std::memcpy(file.data() + at, &header, sizeof header);
        if (type == kFrameH264 && payload >= 5 && (data[i + 3] & 1)) {
            const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0xF4, 0x05, 0x01, 0xE4};
            std::memcpy(file.data() + at + sizeof header, sps, payload < sizeof sps ? payload : sizeof sps);
        }
        if ((data[i + 3] & 0xF0) == 0xF0) file[at + (data[i + 3] & 7)] ^= data[i + 2];  // damage the head
    }
    if (size && (data[0] & 2)) {
        RawFileTrailer trailer{};
        trailer.startCode = kFrameStartCodeValue;
        trailer.tag = kRawTrailerTag;
        trailer.version = kRawTrailerVersion;
        trailer.keyFrameCount = 3;
        const size_t at = file.size();
        file.resize(at + sizeof trailer);
        std::memcpy(file.data() + at, &trailer, sizeof trailer);
    }
    if (size && (data[0] & 4) && !file.empty()) file.resize(file.size() - (data[0] >> 3) % file.size());  // cut
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    const uint8_t* script = data;
    std::vector<uint8_t> file = (data[8] & 0x80) ? std::vector<uint8_t>(data + 9, data + size)
                                                 : BuildFrames(data + 8, size - 8);
    if (file.empty()) return 0;
    std::FILE* stream = fmemopen(file.data(), file.size(), "rb");
    if (!stream) return 0;
    CRawFileReader reader;
    if (!reader.OpenStream(stream)) return 0;
    std::vector<uint8_t> buffer(4096);
    int type;
    FrameHeader* frame;
    int capacity;
    for (int step = 0; step < 64; ++step) {
        const uint8_t op = static_cast<uint8_t>(script[step % 8] >> ((step / 8) % 4 * 2));
        switch (op & 7) {
            case 0: reader.NextFrameInPlace(&type, &frame, &capacity); break;
            case 1: reader.PrevFrameInPlace(&type, &frame, &capacity); break;
            case 2: reader.NextKeyFrameInPlace(&frame, &capacity); break;
            case 3: reader.PrevKeyFrameInPlace(&frame, &capacity); break;
            case 4: reader.NextFrame(&type, buffer.data(), static_cast<int>(buffer.size())); break;
            case 5: reader.PrevFrame(&type, buffer.data(), static_cast<int>(buffer.size())); break;
            case 6: reader.SeekLocal(reader.BeginTimeLocal() + (op >> 3)); break;
            default: reader.SeekUtc(reader.EndTimeUtc() - (op >> 3)); break;
        }
    }
    return 0;
}
