// RIFF AVI 1.0 writer and reader (see AviFile.h).
#include "platform/avi/AviFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "platform/avi/Riff.h"

namespace platform::avi {

namespace {

// Writes and reads RIFF AVI files, handling only stream headers, raw sample chunks and the idx1
// index. The writer reserves the first 4096 bytes, appends each sample at moviEnd_ with an entry
// in index_, and fills in the true headers and the index at Close, so streams are added after
// Create and before Close. The reader first walks the top-level chunks to build streams_ and find
// the 'movi' list, and only then fills each stream's chunk list from idx1 or, failing that, by
// walking 'movi' itself. Its lookups by sample number then go through that list in memory, and
// only sample data is fetched from the source.
constexpr uint32_t kRiff = FourCC("RIFF");
constexpr uint32_t kList = FourCC("LIST");
constexpr uint32_t kAviForm = FourCC("AVI ");
constexpr uint32_t kHdrl = FourCC("hdrl");
constexpr uint32_t kAvih = FourCC("avih");
constexpr uint32_t kStrl = FourCC("strl");
constexpr uint32_t kStrh = FourCC("strh");
constexpr uint32_t kStrf = FourCC("strf");
constexpr uint32_t kStrn = FourCC("strn");
constexpr uint32_t kMovi = FourCC("movi");
constexpr uint32_t kRec = FourCC("rec ");
constexpr uint32_t kIdx1 = FourCC("idx1");
constexpr uint32_t kJunk = FourCC("JUNK");

// Room kept in front of the samples for the headers, which are written last
// because streams may still be added while samples are written.
constexpr uint64_t kHeaderSpace = 4096;
// Together with the name limit this bounds what one stream can take from the header space;
// CreateStream refuses anything larger.
constexpr size_t kMaxFormatSize = 1024;
constexpr size_t kMaxNameSize = 255;
constexpr int kMaxStreams = 100;  // two decimal digits in the chunk ids
// Flag in the main header that tells players an idx1 chunk follows the samples.
constexpr uint32_t kHasIndex = 0x10;

// Reader limits on what a file may claim.
constexpr uint32_t kMaxReadFormat = 65536;
// Bounds the recursion of WalkMovi, so that deeply nested 'rec ' lists in a file cannot exhaust
// the stack.
constexpr int kMaxWalkDepth = 4;

// RIFF chunks start on even offsets, so a body of 5 bytes takes 6 in the file while its size field
// still says 5.
uint64_t Even(uint64_t n) { return n + (n & 1); }

// Builds the id with the first character in the lowest byte: audio stream 12 becomes "12wb", and
// any other type gets "dc". The stream must be within 0..99, which kMaxStreams ensures;
// StreamOfChunk reverses the digits.
uint32_t ChunkIdFor(int stream, uint32_t type) {
    const char tail[2] = {type == kStreamAudio ? 'w' : 'd', type == kStreamAudio ? 'b' : 'c'};
    return static_cast<uint32_t>('0' + stream / 10) | static_cast<uint32_t>('0' + stream % 10) << 8 |
           static_cast<uint32_t>(tail[0]) << 16 | static_cast<uint32_t>(tail[1]) << 24;
}

// Leaves the file position just behind the data, which WriteSample relies on to append the payload
// right after the chunk head.
bool WriteAt(std::FILE* file, uint64_t offset, const void* data, size_t n) {
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return n == 0 || std::fwrite(data, 1, n, file) == n;
}

}  // namespace

// The inverse of FourCC: the lowest byte becomes the first character.
std::string FourCCText(uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(code >> (8 * i));
    return text;
}

// ---------------------------------------------------------------- writer

AviWriter::~AviWriter() {
    // Finishes a file the caller left open, but the result is lost here; a caller that must know
    // whether the file is complete calls Close itself.
    if (file_) Close();
}

bool AviWriter::Create(const std::string& path) {
    if (file_) return false;
    file_ = std::fopen(path.c_str(), "wb+e");
    if (!file_) return false;
    streams_.clear();
    index_.clear();
    // The first chunk goes behind the 'movi' list head of 12 bytes (LIST, size, FourCC), at offset
    // 4108. This must be set before WriteHeaders, which derives the RIFF and list sizes from it.
    moviEnd_ = kHeaderSpace + 12;
    bytesWritten_ = 0;
    // Placeholder headers, so that the space is there even if nothing follows.
    if (!WriteHeaders()) {
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

// Predicts the size of what WriteHeaders will lay down, including the 8-byte JUNK head, optionally
// with one more stream. An extraFormat of 0 means no extra stream. The two methods must change
// together, or a stream accepted here could make WriteHeaders fail at the close.
size_t AviWriter::HeaderBytes(size_t extraFormat, size_t extraName) const {
    auto streamBytes = [](size_t format, size_t name) {
        // LIST head with 'strl' (12), 'strh' with its head (64), 'strf' head (8) and padded
        // format, then an optional 'strn' whose text gains a terminating zero. A 40-byte format
        // without a name takes 124 bytes, so a file with that single stream needs 96 + 124 = 220.
        return 12 + 64 + 8 + Even(format) + (name ? 8 + Even(name + 1) : 0);
    };
    size_t bytes = 12 + 12 + 64 + 8;  // RIFF, hdrl LIST, avih, JUNK head
    for (const OutStream& s : streams_) bytes += streamBytes(s.format.size(), s.info.name.size());
    if (extraFormat) bytes += streamBytes(extraFormat, extraName);
    return bytes;
}

int AviWriter::CreateStream(const StreamInfo& info, std::span<const uint8_t> format) {
    if (!file_ || format.empty() || format.size() > kMaxFormatSize || info.name.size() > kMaxNameSize ||
        static_cast<int>(streams_.size()) >= kMaxStreams)
        return -1;
    // Refusing the stream now keeps the later header write from running out of room, when the
    // samples would already be on disk.
    if (HeaderBytes(format.size(), info.name.size()) > kHeaderSpace) return -1;
    const int id = static_cast<int>(streams_.size());
    OutStream stream{info, {format.begin(), format.end()}, ChunkIdFor(id, info.type)};
    // The length is counted from the samples actually written, so a value in the caller's info,
    // perhaps copied from another file, must not be added to.
    stream.info.length = 0;
    streams_.push_back(std::move(stream));
    return id;
}

const StreamInfo* AviWriter::Stream(int stream) const {
    if (stream < 0 || stream >= static_cast<int>(streams_.size())) return nullptr;
    return &streams_[stream].info;
}

bool AviWriter::WriteSample(int stream, std::span<const uint8_t> data, uint32_t flags) {
    if (!file_ || stream < 0 || stream >= static_cast<int>(streams_.size())) return false;
    const uint64_t chunk = 8 + Even(data.size());
    // Size the closed file would have with this sample: the chunk, the idx1 head and 16 bytes for
    // each entry including the new one. A first sample of 1000 bytes gives 4108 + 1008 + 8 + 16 =
    // 5140. Counting the index now guarantees that Close still fits within the limit.
    const uint64_t finalSize = moviEnd_ + chunk + 8 + 16 * (index_.size() + 1);
    // The sample's own size is tested separately because a huge value could wrap the sum in
    // finalSize. Passing both tests also means that sizes and offsets fit the 32-bit fields.
    if (data.size() > maxFileSize_ || finalSize > maxFileSize_) return false;
    OutStream& s = streams_[stream];
    uint8_t head[8];
    std::memcpy(head, &s.chunkId, 4);
    const uint32_t size = static_cast<uint32_t>(data.size());
    std::memcpy(head + 4, &size, 4);
    static constexpr uint8_t kPad = 0;
    // The sample is on the disk before it counts: a refusal is this
    // sample's alone (nothing of an earlier one waits in the buffer), and
    // what it left behind is overwritten by the next sample or cut off at
    // the close, so the file stays whole and the caller may try again.
    if (!WriteAt(file_, moviEnd_, head, 8) || (size && std::fwrite(data.data(), 1, size, file_) != size) ||
        ((size & 1) && std::fwrite(&kPad, 1, 1, file_) != 1) || std::fflush(file_) != 0) {
        // The stream's error indicator stays set until cleared; moviEnd_ and the index have not
        // moved, so the next attempt starts at the same offset.
        std::clearerr(file_);
        return false;
    }
    // Offsets count from the 'movi' FourCC at 4104, so the first chunk, at 4108, is recorded as 4.
    // This needs the value of moviEnd_ before it is advanced.
    index_.push_back({s.chunkId, flags, static_cast<uint32_t>(moviEnd_ - (kHeaderSpace + 8)), size});
    moviEnd_ += chunk;
    bytesWritten_ += size;
    // With no sample size each chunk is one sample, even an empty one. Otherwise whole samples are
    // counted and a remainder is dropped: 1001 bytes of 2-byte samples add 500.
    s.info.length += s.info.sampleSize ? size / s.info.sampleSize : 1;
    // A value given at CreateStream serves as a minimum and grows to the largest payload, so a
    // player can allocate one buffer for all chunks.
    s.info.suggestedBufferSize = std::max(s.info.suggestedBufferSize, size);
    return true;
}

// Builds the whole reserved area plus the 'movi' list head in memory and writes it at offset 0 in
// one go. It runs at Create with no streams and again at Close, when moviEnd_ and index_ are
// final. Inner lists are built first because each list's size precedes its content.
bool AviWriter::WriteHeaders() {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSpace);
    // The file ends behind the idx1 chunk, which starts at moviEnd_; the RIFF size leaves out its
    // own 8-byte head.
    const uint64_t fileEnd = moviEnd_ + 8 + 16 * index_.size();
    base::AppendLe32(out, kRiff);
    base::AppendLe32(out, static_cast<uint32_t>(fileEnd - 8));
    base::AppendLe32(out, kAviForm);

    std::vector<uint8_t> hdrl;
    const OutStream* video = nullptr;
    uint32_t maxBuffer = 0;
    for (const OutStream& s : streams_) {
        // The main header describes the first video stream; without one its frame interval, frame
        // count and dimensions are zero.
        if (!video && s.info.type == kStreamVideo) video = &s;
        maxBuffer = std::max(maxBuffer, s.info.suggestedBufferSize);
    }
    base::AppendLe32(hdrl, kAvih);
    base::AppendLe32(hdrl, 56);
    // Frame duration in microseconds: rate 25 and scale 1 give 40000, rate 30000 and scale 1001
    // give 33366. The product is formed in 64 bits because it can exceed 32, and a zero rate gives
    // 0 instead of a division by zero.
    const uint64_t usPerFrame =
        video && video->info.rate ? uint64_t{1000000} * video->info.scale / video->info.rate : 0;
    base::AppendLe32(hdrl, static_cast<uint32_t>(usPerFrame));
    base::AppendLe32(hdrl, 0);  // max bytes per second
    base::AppendLe32(hdrl, 0);  // padding granularity
    base::AppendLe32(hdrl, kHasIndex);
    base::AppendLe32(hdrl, video ? video->info.length : 0);
    base::AppendLe32(hdrl, 0);  // initial frames
    base::AppendLe32(hdrl, static_cast<uint32_t>(streams_.size()));
    base::AppendLe32(hdrl, maxBuffer);
    base::AppendLe32(hdrl, video ? static_cast<uint32_t>(video->info.frame.right - video->info.frame.left) : 0);
    base::AppendLe32(hdrl, video ? static_cast<uint32_t>(video->info.frame.bottom - video->info.frame.top) : 0);
    // Four reserved words complete the 56 bytes announced above.
    for (int i = 0; i < 4; ++i) base::AppendLe32(hdrl, 0);

    for (const OutStream& s : streams_) {
        std::vector<uint8_t> strl;
        base::AppendLe32(strl, kStrh);
        base::AppendLe32(strl, 56);
        base::AppendLe32(strl, s.info.type);
        base::AppendLe32(strl, s.info.handler);
        base::AppendLe32(strl, s.info.flags);
        base::AppendLe16(strl, s.info.priority);
        base::AppendLe16(strl, s.info.language);
        base::AppendLe32(strl, s.info.initialFrames);
        base::AppendLe32(strl, s.info.scale);
        base::AppendLe32(strl, s.info.rate);
        base::AppendLe32(strl, s.info.start);
        base::AppendLe32(strl, s.info.length);
        base::AppendLe32(strl, s.info.suggestedBufferSize);
        base::AppendLe32(strl, static_cast<uint32_t>(s.info.quality));
        base::AppendLe32(strl, s.info.sampleSize);
        base::AppendLe16(strl, static_cast<uint16_t>(s.info.frame.left));
        base::AppendLe16(strl, static_cast<uint16_t>(s.info.frame.top));
        base::AppendLe16(strl, static_cast<uint16_t>(s.info.frame.right));
        base::AppendLe16(strl, static_cast<uint16_t>(s.info.frame.bottom));
        base::AppendLe32(strl, kStrf);
        base::AppendLe32(strl, static_cast<uint32_t>(s.format.size()));
        strl.insert(strl.end(), s.format.begin(), s.format.end());
        // The pad byte is not part of the size written before it; without it, the next chunk would
        // start on an odd offset.
        if (s.format.size() & 1) strl.push_back(0);
        if (!s.info.name.empty()) {
            base::AppendLe32(strl, kStrn);
            // The stored size includes the terminating zero: "Cam1" is stored as 5 bytes and then
            // padded to 6.
            base::AppendLe32(strl, static_cast<uint32_t>(s.info.name.size() + 1));
            strl.insert(strl.end(), s.info.name.begin(), s.info.name.end());
            strl.push_back(0);
            if ((s.info.name.size() + 1) & 1) strl.push_back(0);
        }
        base::AppendLe32(hdrl, kList);
        // A list's size counts its type FourCC (4 bytes) but not the 8 bytes of LIST and size.
        base::AppendLe32(hdrl, static_cast<uint32_t>(strl.size() + 4));
        base::AppendLe32(hdrl, kStrl);
        hdrl.insert(hdrl.end(), strl.begin(), strl.end());
    }
    base::AppendLe32(out, kList);
    base::AppendLe32(out, static_cast<uint32_t>(hdrl.size() + 4));
    base::AppendLe32(out, kHdrl);
    out.insert(out.end(), hdrl.begin(), hdrl.end());
    // Room for the JUNK head must remain, since the filler has to end exactly at kHeaderSpace.
    // Nothing has been written to the file at this point.
    if (out.size() + 8 > kHeaderSpace) return false;
    base::AppendLe32(out, kJunk);
    // out already contains the JUNK id, so only the size field is still to be subtracted. Headers
    // of 212 bytes give 4096 - 216 - 4 = 3876, and 212 + 8 + 3876 is 4096 again.
    base::AppendLe32(out, static_cast<uint32_t>(kHeaderSpace - out.size() - 4));
    out.resize(kHeaderSpace, 0);
    base::AppendLe32(out, kList);
    // Spans from the 'movi' FourCC to the end of the last chunk; the index lies outside the list.
    base::AppendLe32(out, static_cast<uint32_t>(moviEnd_ - (kHeaderSpace + 8)));
    base::AppendLe32(out, kMovi);
    return WriteAt(file_, 0, out.data(), out.size());
}

// Writes the index behind the samples, then the final headers, and releases the file even when a
// step fails. Afterwards the writer can Create another file; BytesWritten and FileSize keep their
// values until then.
bool AviWriter::Close() {
    if (!file_) return false;
    bool ok = true;
    std::vector<uint8_t> idx;
    idx.reserve(8 + 16 * index_.size());
    base::AppendLe32(idx, kIdx1);
    base::AppendLe32(idx, static_cast<uint32_t>(16 * index_.size()));
    for (const IndexEntry& e : index_) {
        base::AppendLe32(idx, e.chunkId);
        base::AppendLe32(idx, e.flags);
        base::AppendLe32(idx, e.offset);
        base::AppendLe32(idx, e.size);
    }
    // moviEnd_ is not advanced past the index, because WriteHeaders adds the index size itself.
    // Having ok on the right lets the following writes run even after a failure.
    ok = WriteAt(file_, moviEnd_, idx.data(), idx.size()) && ok;
    ok = WriteHeaders() && ok;
    // ftruncate works on the descriptor below the stdio buffer, so buffered bytes must be out
    // before the cut.
    ok = std::fflush(file_) == 0 && ok;
    // A refused sample may have reached past the index.
    const auto end = static_cast<off_t>(moviEnd_ + idx.size());
    ok = ok && ftruncate(fileno(file_), end) == 0;
    // Runs whatever came before, so the handle is not leaked; a failure here can still mean lost
    // data and counts as one.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    streams_.clear();
    index_.clear();
    return ok;
}

// ---------------------------------------------------------------- reader

AviReader::AviReader() = default;
// Defined here because destroying the unique_ptr needs the complete ByteSource, which the header
// only declares.
AviReader::~AviReader() = default;

bool AviReader::IsOpen() const { return source_ != nullptr; }

// Also undoes a half-finished Parse. moviBegin_ must return to 0, since Parse takes 0 as "no
// 'movi' list found yet".
void AviReader::Close() {
    source_.reset();
    streams_.clear();
    moviBegin_ = moviEnd_ = 0;
}

bool AviReader::Open(const std::string& path) {
    if (source_) return false;
    source_ = OpenFileSource(path);
    if (!source_) return false;
    if (!Parse()) {
        Close();
        return false;
    }
    return true;
}

bool AviReader::OpenMemory(std::span<const uint8_t> bytes) {
    if (source_) return false;
    source_ = MemorySource(bytes);
    if (!Parse()) {
        Close();
        return false;
    }
    return true;
}

// Needs a fresh reader with source_ set. The walk only notes where 'movi' and idx1 are; the index
// is read afterwards, because its entries can be matched only once the streams and the 'movi'
// bounds are known.
bool AviReader::Parse() {
    uint64_t begin = 0, end = 0;
    if (RiffForm(*source_, begin, end) != kAviForm) return false;
    uint64_t idx1 = 0, idx1End = 0;
    bool haveHeader = false;
    WalkChunks(*source_, begin, end, [&](const RiffChunk& chunk) {
        if (chunk.listType == kHdrl && chunk.id == kList && !haveHeader) {
            haveHeader = ParseHeaderList(chunk.body + 4, chunk.end);
        } else if (chunk.listType == kMovi && chunk.id == kList && moviBegin_ == 0) {
            // Points at the 'movi' FourCC itself, not at the first chunk, because index offsets
            // count from there.
            moviBegin_ = chunk.body;
            moviEnd_ = chunk.end;
        } else if (chunk.id == kIdx1 && idx1 == 0) {
            idx1 = chunk.body;
            idx1End = chunk.end;
        }
        return true;
    });
    if (!haveHeader || moviBegin_ == 0 || streams_.empty()) return false;
    if (idx1 == 0 || !ReadIndex(idx1, idx1End)) {
        // The walk appends to these lists, so they must be empty or samples would be counted
        // twice.
        for (StreamData& s : streams_) {
            s.chunks.clear();
            s.totalBytes = 0;
        }
        // Skips the 'movi' FourCC to reach the first chunk. Finding no samples there is no error:
        // the file opens with streams of length 0.
        WalkMovi(moviBegin_ + 4, moviEnd_, 0);
    }
    return true;
}

bool AviReader::ParseHeaderList(uint64_t begin, uint64_t end) {
    bool ok = true;
    WalkChunks(*source_, begin, end, [&](const RiffChunk& chunk) {
        if (chunk.id != kList || chunk.listType != kStrl) return true;
        // Two digits cannot name a further stream. ok stays true here, so the streams parsed so
        // far are kept.
        if (static_cast<int>(streams_.size()) >= kMaxStreams) return false;
        ok = ParseStreamList(chunk.body + 4, chunk.end);
        return ok;
    });
    return ok;
}

// Collects one stream from its 'strh', 'strf' and 'strn' chunks, in whatever order they come. A
// failed read rejects the list, while a chunk of unsuitable size is skipped and leaves the
// defaults in place.
bool AviReader::ParseStreamList(uint64_t begin, uint64_t end) {
    StreamData stream;
    bool ok = true;
    WalkChunks(*source_, begin, end, [&](const RiffChunk& chunk) {
        const uint32_t id = chunk.id;
        const uint64_t available = chunk.Available();
        const uint64_t pos = chunk.begin;
        // The first 48 bytes hold everything up to the sample size; the frame rectangle in the
        // last 8 is optional and stays zero when absent.
        if (id == kStrh && available >= 48) {
            uint8_t h[56] = {};
            const size_t n = static_cast<size_t>(std::min<uint64_t>(available, 56));
            if (source_->ReadAt(pos + 8, h, n) != n) return ok = false;
            StreamInfo& info = stream.info;
            info.type = base::ReadLe32(h);
            info.handler = base::ReadLe32(h + 4);
            info.flags = base::ReadLe32(h + 8);
            info.priority = base::ReadLe16(h + 12);
            info.language = base::ReadLe16(h + 14);
            info.initialFrames = base::ReadLe32(h + 16);
            info.scale = base::ReadLe32(h + 20);
            info.rate = base::ReadLe32(h + 24);
            info.start = base::ReadLe32(h + 28);
            // The header's own claim, kept for information; Length() counts from the chunks found
            // instead.
            info.length = base::ReadLe32(h + 32);
            info.suggestedBufferSize = base::ReadLe32(h + 36);
            info.quality = static_cast<int32_t>(base::ReadLe32(h + 40));
            info.sampleSize = base::ReadLe32(h + 44);
            if (n >= 56) {
                // The file stores signed 16-bit coordinates; the cast keeps the sign, so 0xFFFF
                // reads as -1 and not 65535.
                info.frame.left = static_cast<int16_t>(base::ReadLe16(h + 48));
                info.frame.top = static_cast<int16_t>(base::ReadLe16(h + 50));
                info.frame.right = static_cast<int16_t>(base::ReadLe16(h + 52));
                info.frame.bottom = static_cast<int16_t>(base::ReadLe16(h + 54));
            }
        } else if (id == kStrf && available > 0 && available <= kMaxReadFormat) {
            stream.format.resize(static_cast<size_t>(available));
            if (source_->ReadAt(pos + 8, stream.format.data(), stream.format.size()) != stream.format.size())
                return ok = false;
        } else if (id == kStrn && available > 0 && available <= 256) {
            std::string name(static_cast<size_t>(available), '\0');
            if (source_->ReadAt(pos + 8, name.data(), name.size()) != name.size()) return ok = false;
            // Cuts the name at its first zero byte, dropping the terminator and anything after it.
            name.resize(std::strlen(name.c_str()));
            stream.info.name = name;
        }
        return true;
    });
    if (!ok) return false;
    // A stream list without a header still holds its place in the numbering.
    streams_.push_back(std::move(stream));
    return true;
}

// Only the two leading digits count, so "01wb" and "01dc" both name stream 1. Ids such as "JUNK"
// or "rec ", and numbers beyond the known streams, give -1.
int AviReader::StreamOfChunk(uint32_t chunkId) const {
    const int d0 = static_cast<int>(chunkId & 0xFF) - '0';
    const int d1 = static_cast<int>((chunkId >> 8) & 0xFF) - '0';
    if (d0 < 0 || d0 > 9 || d1 < 0 || d1 > 9) return -1;
    const int stream = d0 * 10 + d1;
    return stream < static_cast<int>(streams_.size()) ? stream : -1;
}

// Fills the chunk lists from idx1 in blocks of 4096 entries. Returns false when the offsets fit
// neither base or no entry is usable, and Parse then walks 'movi' instead.
bool AviReader::ReadIndex(uint64_t begin, uint64_t end) {
    // Offsets count from the 'movi' FourCC in most files and from the file's
    // start in some; the first entry that names a stream tells which.
    std::vector<uint8_t> block(16 * 4096);
    int64_t base = -1;
    bool any = false;
    for (uint64_t pos = begin; pos + 16 <= end;) {
        // Rounded down to whole 16-byte entries, so no entry is split between two blocks.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), (end - pos) / 16 * 16));
        const size_t got = source_->ReadAt(pos, block.data(), want) / 16 * 16;
        // A source that ends early would otherwise leave pos unchanged and the loop endless.
        if (got == 0) break;
        for (size_t i = 0; i < got; i += 16) {
            const uint8_t* e = block.data() + i;
            const uint32_t id = base::ReadLe32(e);
            const int stream = StreamOfChunk(id);
            if (stream < 0) continue;
            const uint64_t offset = base::ReadLe32(e + 8);
            const uint32_t size = base::ReadLe32(e + 12);
            if (base < 0) {
                // A base is right when the entry's own chunk id stands at the resulting place.
                // With 'movi' at 4104, a first offset of 4 leads to the chunk at 4108; a file
                // counting from its start would store 4108 itself.
                for (uint64_t candidate : {moviBegin_, uint64_t{0}}) {
                    uint8_t found[4];
                    if (source_->ReadAt(candidate + offset, found, 4) == 4 && base::ReadLe32(found) == id) {
                        base = static_cast<int64_t>(candidate);
                        break;
                    }
                }
                if (base < 0) return false;
            }
            // The entry points at the chunk head; the sample data begins 8 bytes later.
            const uint64_t data = static_cast<uint64_t>(base) + offset + 8;
            // An entry reaching outside the 'movi' list is dropped without failing the file; later
            // samples of that stream then move down by one number.
            if (data < moviBegin_ || data + size > moviEnd_) continue;
            StreamData& s = streams_[stream];
            s.chunks.push_back({data, size, base::ReadLe32(e + 4)});
            s.totalBytes += size;
            any = true;
        }
        pos += got;
    }
    return any;
}

// Rebuilds the chunk lists in file order, descending into 'rec ' lists, which group chunks of
// several streams. Other lists and ids without a stream number are passed over.
void AviReader::WalkMovi(uint64_t begin, uint64_t end, int depth) {
    WalkChunks(*source_, begin, end, [&](const RiffChunk& chunk) {
        if (chunk.id == kList) {
            if (chunk.listType == kRec && depth < kMaxWalkDepth) WalkMovi(chunk.body + 4, chunk.end, depth + 1);
        } else if (const int stream = StreamOfChunk(chunk.id); stream >= 0 && chunk.Whole()) {
            StreamData& s = streams_[stream];
            // Without an index there are no flags to read, so the key flag is assumed and
            // IsKeySample stays usable.
            s.chunks.push_back({chunk.body, static_cast<uint32_t>(chunk.declared), kSampleKey});
            s.totalBytes += chunk.declared;
        }
        return true;
    });
}

int AviReader::FindStream(uint32_t type) const {
    for (size_t i = 0; i < streams_.size(); ++i)
        if (streams_[i].info.type == type) return static_cast<int>(i);
    return -1;
}

int64_t AviReader::Start(int stream) const {
    if (stream < 0 || stream >= StreamCount()) return 0;
    return streams_[stream].info.start;
}

int64_t AviReader::Length(int stream) const {
    if (stream < 0 || stream >= StreamCount()) return 0;
    const StreamData& s = streams_[stream];
    // Bytes of all chunks together decide, not the chunk count: 8000 bytes of 2-byte samples are
    // 4000 samples, however they are split.
    if (s.info.sampleSize) return static_cast<int64_t>(s.totalBytes / s.info.sampleSize);
    return static_cast<int64_t>(s.chunks.size());
}

// Sample numbers begin at the stream's start value: with start 5, sample 7 is chunks[2]. The
// number selects a chunk even when the stream has a sample size, so there it does not match the
// count Length gives. The pointer is valid until the reader is closed.
const AviReader::Sample* AviReader::ChunkAt(int stream, int64_t sample) const {
    if (stream < 0 || stream >= StreamCount()) return nullptr;
    const StreamData& s = streams_[stream];
    const int64_t i = sample - static_cast<int64_t>(s.info.start);
    if (i < 0 || i >= static_cast<int64_t>(s.chunks.size())) return nullptr;
    return &s.chunks[static_cast<size_t>(i)];
}

int64_t AviReader::SampleSize(int stream, int64_t sample) const {
    const Sample* s = ChunkAt(stream, sample);
    // An empty sample gives 0, which is distinct from -1 for a number outside the stream.
    return s ? static_cast<int64_t>(s->size) : -1;
}

bool AviReader::IsKeySample(int stream, int64_t sample) const {
    const Sample* s = ChunkAt(stream, sample);
    return s && (s->flags & kSampleKey) != 0;
}

int64_t AviReader::ReadSample(int stream, int64_t sample, std::span<uint8_t> buffer) {
    const Sample* s = ChunkAt(stream, sample);
    // Checked before reading, so a buffer that is too small is left untouched; SampleSize tells
    // the room needed.
    if (!s || !source_ || s->size > buffer.size()) return -1;
    if (source_->ReadAt(s->offset, buffer.data(), s->size) != s->size) return -1;
    return s->size;
}

}  // namespace platform::avi
