// RIFF AVI 1.0 files: the writer the recorder and the exporters write
// through, and the reader the AVI playback adapter reads samples with. Both
// work by stream and sample index with key flags in an idx1 index, as the
// desktop AVI file library does; nothing here knows about codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::avi {

class ByteSource;

// Four characters as the little-endian 32-bit value the file stores.
constexpr uint32_t FourCC(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
std::string FourCCText(uint32_t code);

constexpr uint32_t kStreamVideo = FourCC("vids");
constexpr uint32_t kStreamAudio = FourCC("auds");
constexpr uint32_t kSampleKey = 0x10;  // idx1 key-frame flag

// Files stay below this size (the 1.0 format's reach with the index);
// a sample that would take a file past it is refused.
constexpr uint64_t kMaxFileSize = 0x79FFFFFF;

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// What a stream header holds (type, handler, timing, sizes).
struct StreamInfo {
    uint32_t type = 0;      // kStreamVideo, kStreamAudio, ...
    uint32_t handler = 0;   // codec FourCC ("H264", ...); 0 for audio
    uint32_t flags = 0;
    uint16_t priority = 0;
    uint16_t language = 0;
    uint32_t initialFrames = 0;
    uint32_t scale = 1;     // rate / scale = samples per second
    uint32_t rate = 0;
    uint32_t start = 0;
    uint32_t length = 0;    // samples; kept up to date by the writer
    uint32_t suggestedBufferSize = 0;
    int32_t quality = -1;
    uint32_t sampleSize = 0;  // 0: one chunk per sample; else bytes per sample
    Rect frame;
    std::string name;       // strn; empty for none
};

#pragma pack(push, 1)
struct BitmapInfoHeader {
    uint32_t size = 40;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t planes = 1;
    uint16_t bitCount = 24;
    uint32_t compression = 0;
    uint32_t sizeImage = 0;
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    uint32_t clrUsed = 0;
    uint32_t clrImportant = 0;
};
struct WaveFormatEx {
    uint16_t formatTag = 0;  // 1 PCM, 6 A-law, 7 mu-law
    uint16_t channels = 1;
    uint32_t samplesPerSec = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint16_t cbSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(sizeof(WaveFormatEx) == 18);

template <class T>
std::span<const uint8_t> Bytes(const T& record) {
    return {reinterpret_cast<const uint8_t*>(&record), sizeof record};
}

// Writes one AVI file. Streams may be added at any time while writing (an
// audio stream after the first video samples); the headers are laid down in
// space kept at the front of the file when the file is closed, and the idx1
// index behind the samples. A file that is never closed is not playable.
class AviWriter {
public:
    // `maxFileSize` above kMaxFileSize is held to kMaxFileSize.
    explicit AviWriter(uint64_t maxFileSize = kMaxFileSize)
        : maxFileSize_(maxFileSize < kMaxFileSize ? maxFileSize : kMaxFileSize) {}
    ~AviWriter();
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // Creates (or truncates) the file. False when it cannot be made or a file
    // is open already.
    bool Create(const std::string& path);
    bool IsOpen() const { return file_ != nullptr; }

    // A new stream with its format block (BITMAPINFOHEADER, WAVEFORMATEX...);
    // its index, or -1 when the header space cannot take it, the format is
    // empty or too large, or no file is open.
    int CreateStream(const StreamInfo& info, std::span<const uint8_t> format);

    // Appends one sample (a whole chunk; for streams with a sample size, a
    // block of samples) and flushes it. Empty samples are allowed (a
    // repeated video frame). False when the file with its index would grow
    // past the size limit, or the write fails; the file is then as before
    // the call, and the sample may be written again.
    bool WriteSample(int stream, std::span<const uint8_t> data, uint32_t flags);

    // Writes the index and the headers and closes the file. False when any of
    // it could not be written.
    bool Close();

    const StreamInfo* Stream(int stream) const;
    int StreamCount() const { return static_cast<int>(streams_.size()); }
    // Sample bytes written so far (chunk payloads).
    uint64_t BytesWritten() const { return bytesWritten_; }
    // Current size of the file as it stands (index and headers not yet there).
    uint64_t FileSize() const { return moviEnd_; }

private:
    struct OutStream {
        StreamInfo info;
        std::vector<uint8_t> format;
        uint32_t chunkId;
    };
    struct IndexEntry {
        uint32_t chunkId;
        uint32_t flags;
        uint32_t offset;  // from the 'movi' FourCC
        uint32_t size;
    };
    size_t HeaderBytes(size_t extraFormat, size_t extraName) const;
    bool WriteHeaders();

    uint64_t maxFileSize_;
    std::FILE* file_ = nullptr;
    std::vector<OutStream> streams_;
    std::vector<IndexEntry> index_;
    uint64_t moviEnd_ = 0;  // where the next chunk goes
    uint64_t bytesWritten_ = 0;
};

// Reads one AVI file by stream and sample index. The idx1 index gives the
// samples and their key flags; a file without a usable index is walked chunk
// by chunk instead (every sample then counts as a key sample). Every size in
// the file is checked against the file before it is used.
class AviReader {
public:
    struct Sample {
        uint64_t offset;  // of the data in the file
        uint32_t size;
        uint32_t flags;
    };
    struct StreamData {
        StreamInfo info;
        std::vector<uint8_t> format;
        std::vector<Sample> chunks;
        uint64_t totalBytes = 0;
    };

    AviReader();
    ~AviReader();
    AviReader(const AviReader&) = delete;
    AviReader& operator=(const AviReader&) = delete;

    bool Open(const std::string& path);
    // Reads a file held in memory (the bytes must outlive the reader).
    bool OpenMemory(std::span<const uint8_t> bytes);
    void Close();
    bool IsOpen() const;

    int StreamCount() const { return static_cast<int>(streams_.size()); }
    // The first stream of a type, -1 when none.
    int FindStream(uint32_t type) const;
    const StreamInfo& Info(int stream) const { return streams_[stream].info; }
    std::span<const uint8_t> Format(int stream) const { return streams_[stream].format; }

    // First sample index and number of samples (chunks, or for streams with a
    // sample size their bytes / sample size).
    int64_t Start(int stream) const;
    int64_t Length(int stream) const;

    // Size of a sample of a chunk stream, -1 outside the stream.
    int64_t SampleSize(int stream, int64_t sample) const;
    bool IsKeySample(int stream, int64_t sample) const;
    // Reads a sample of a chunk stream into `buffer`; its size, or -1 when the
    // index is outside the stream, the buffer too small or the read fails.
    int64_t ReadSample(int stream, int64_t sample, std::span<uint8_t> buffer);

private:
    bool Parse();
    bool ParseHeaderList(uint64_t begin, uint64_t end);
    bool ParseStreamList(uint64_t begin, uint64_t end);
    bool ReadIndex(uint64_t begin, uint64_t end);
    void WalkMovi(uint64_t begin, uint64_t end, int depth);
    int StreamOfChunk(uint32_t chunkId) const;
    const Sample* ChunkAt(int stream, int64_t sample) const;

    std::unique_ptr<ByteSource> source_;  // a file or memory, walked as RIFF chunks
    std::vector<StreamData> streams_;
    uint64_t moviBegin_ = 0;  // the 'movi' FourCC
    uint64_t moviEnd_ = 0;
};

}  // namespace platform::avi
