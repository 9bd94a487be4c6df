// WAV files (RIFF form "WAVE"): the format record of the "fmt " chunk and
// the whole sample data of the "data" chunk, read through the RIFF walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/avi/AviFile.h"

namespace platform::avi {

constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
// Sample data beyond this is refused rather than held in memory.
constexpr uint64_t kMaxWaveData = uint64_t{256} << 20;

struct WaveData {
    WaveFormatEx format;       // the basic record (cbSize 0 when the chunk had 16 bytes)
    uint16_t sampleFormat = 0; // the format tag, or an extensible record's sub-format
    std::vector<uint8_t> samples;
};

class ByteSource;

// The file's format and samples; nothing when it is no WAVE form, its
// "fmt " or "data" chunk is missing or cut, or the data is too large.
std::optional<WaveData> ReadWaveFile(const std::string& path, uint64_t maxData = kMaxWaveData);
std::optional<WaveData> ReadWave(ByteSource& source, uint64_t maxData = kMaxWaveData);

}  // namespace platform::avi
