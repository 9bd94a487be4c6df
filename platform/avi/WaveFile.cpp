// WAV reading (see WaveFile.h). An extensible format record (40 bytes) is
// read for its sub-format, whose first two bytes are the plain format tag.
#include "platform/avi/WaveFile.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "platform/avi/Riff.h"

namespace platform::avi {

namespace {
// Turns a WAVE form into a format record and a buffer of samples. The path version only opens a
// source and passes it to ReadWave, which finds both chunks in one walk, checks their sizes, and
// only then decodes the record and loads the data. A failure at any step gives nullopt, never a
// partly filled result.
constexpr uint32_t kWave = FourCC("WAVE");
constexpr uint32_t kFmt = FourCC("fmt ");
constexpr uint32_t kData = FourCC("data");
constexpr size_t kExtensibleBytes = 40;
}  // namespace

std::optional<WaveData> ReadWaveFile(const std::string& path, uint64_t maxData) {
    std::unique_ptr<ByteSource> source = OpenFileSource(path);
    if (!source) return std::nullopt;
    return ReadWave(*source, maxData);
}

std::optional<WaveData> ReadWave(ByteSource& bytes, uint64_t maxData) {
    ByteSource* source = &bytes;
    uint64_t begin = 0, end = 0;
    if (RiffForm(*source, begin, end) != kWave) return std::nullopt;
    std::optional<RiffChunk> format, data;
    WalkChunks(*source, begin, end, [&](const RiffChunk& chunk) {
        // The first chunk of each kind wins and later duplicates are ignored. The two may come in
        // either order, and the walk stops once both are found.
        if (chunk.id == kFmt && !format) format = chunk;
        if (chunk.id == kData && !data) data = chunk;
        return !(format && data);
    });
    // These checks must come before the samples are sized, since the stated data size becomes the
    // allocation. The 16 bytes are the fields up to bitsPerSample.
    if (!format || !data || !format->Whole() || format->declared < 16 || !data->Whole() ||
        data->declared > maxData)
        return std::nullopt;
    WaveData wave;
    uint8_t record[kExtensibleBytes] = {};
    // Older records are shorter and longer ones are cut to 40 bytes. With 18 stated, 18 are read
    // and cbSize comes from the last two; with 16, cbSize is 0.
    const size_t recordBytes = static_cast<size_t>(std::min<uint64_t>(format->declared, kExtensibleBytes));
    if (source->ReadAt(format->body, record, recordBytes) != recordBytes) return std::nullopt;
    wave.format.formatTag = base::ReadLe16(record);
    wave.format.channels = base::ReadLe16(record + 2);
    wave.format.samplesPerSec = base::ReadLe32(record + 4);
    wave.format.avgBytesPerSec = base::ReadLe32(record + 8);
    wave.format.blockAlign = base::ReadLe16(record + 12);
    wave.format.bitsPerSample = base::ReadLe16(record + 14);
    wave.format.cbSize = recordBytes >= 18 ? base::ReadLe16(record + 16) : 0;
    wave.sampleFormat = wave.format.formatTag;
    if (wave.format.formatTag == kWaveFormatExtensible) {
        if (recordBytes < kExtensibleBytes) return std::nullopt;
        // The sub-format identifier starts at byte 24, so its leading two bytes can stand in for
        // the tag only when the full 40 were read.
        wave.sampleFormat = base::ReadLe16(record + 24);
    }
    wave.samples.resize(static_cast<size_t>(data->declared));
    // An empty data chunk is a valid file with no samples, so no read is made for it.
    if (!wave.samples.empty() && source->ReadAt(data->body, wave.samples.data(), wave.samples.size()) != wave.samples.size())
        return std::nullopt;
    return wave;
}

}  // namespace platform::avi
