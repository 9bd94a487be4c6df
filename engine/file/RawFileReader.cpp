// RAW recording file reading: bounded scans for the begin and the end, frame
// walks forward and backward, and the per-second key-frame index.
#include "engine/file/RawFileReader.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/bitstream/ResolutionTable.h"

namespace engine {

namespace {

// Reads a recording frame by frame in both directions and seeks in it by time. OpenStream finds
// where the data start and end, the first key frame and the end time, and the other calls rely on
// that state. Next calls read at pos_ and move past the frame; previous calls walk forward from an
// earlier point and leave pos_ on the frame they return. The index keeps one key-frame position
// per second, filled while opening, reading and seeking, and serves as a shortcut: an empty slot
// means a longer walk.
constexpr size_t kScanBlock = 1024;
// Key frames are recognised from at most this many leading bytes, so a large picture is not read
// whole just to classify it.
constexpr size_t kKeyProbeBytes = 512;
constexpr size_t kBufferStep = 262144;
// How far a backward search jumps when the index does not help: 1 MiB for calls that copy, 3 MiB
// for calls that work in place.
constexpr int64_t kPrevStepCopy = 1048576;
constexpr int64_t kPrevStepInPlace = 3145728;
constexpr int64_t kSeekProbeGap = 1048576;
// One slot per second; 4 Mi slots (32 MiB, some 48 days) bounds the index
// even when a damaged file claims an absurd time span.
constexpr int64_t kMaxIndexSlots = int64_t{1} << 22;

bool IsVideo(int type) { return IsVideoFrameType(type); }

}  // namespace

CRawFileReader::~CRawFileReader() { Close(); }

void CRawFileReader::Close() {
    // Also runs when opening fails halfway. Setting file_ to null keeps a second call from closing
    // the stream twice, and config_ is kept, so Open can be called again.
    if (file_) std::fclose(file_);
    file_ = nullptr;
    frameBuffer_.reset();
    frameCapacity_ = 0;
    firstKey_ = FrameHeader{};
    videoSummary_ = RawVideoSummary{};
    summary_ = RawFileTrailer{};
    info_ = RawFileInfoBlock{};
    std::memset(fileHead_, 0, sizeof fileHead_);
    dataStart_ = dataEnd_ = fileSize_ = 0;
    lastKeyPosition_ = -1;
    pos_ = 0;
    currentTime_ = 0;
    localOffset_ = endLocalOffset_ = 0;
}

// Returns the bytes actually read, 0 on a failed seek, so callers compare the result with the
// amount they need.
size_t CRawFileReader::ReadAt(int64_t pos, void* buffer, size_t n) {
    if (!file_ || pos < 0 || fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0) return 0;
    return std::fread(buffer, 1, n, file_);
}

bool CRawFileReader::ReadHead(int64_t pos, Head& head) {
    uint8_t bytes[12];
    // Failing within 12 bytes of dataEnd_ is what ends the loops that run on ReadHead.
    if (pos < 0 || pos + 12 > dataEnd_ || ReadAt(pos, bytes, 12) != 12) return false;
    head.startCode = base::ReadLe32(bytes);
    head.typeWord = base::ReadLe32(bytes + 4);
    head.length = base::ReadLe32(bytes + 8);
    return true;
}

bool CRawFileReader::FrameFits(int64_t pos, const Head& head) const {
    // The length counts the bytes behind the 12-byte head: a frame at 64 with length 1000 ends at
    // 1076, which may equal dataEnd_ but not pass it.
    return head.startCode == kFrameStartCodeValue && head.length <= kMaxFrameSize &&
           pos + 12 + static_cast<int64_t>(head.length) <= dataEnd_;
}

// When asked for, the header is filled in before the key test, so it can be valid even though the
// result is false.
bool CRawFileReader::IsKeyAt(int64_t pos, const Head& head, FrameHeader* header) {
    uint8_t bytes[kKeyProbeBytes];
    const size_t want = std::min<size_t>(kKeyProbeBytes, 12 + size_t{head.length});
    if (ReadAt(pos, bytes, want) != want) return false;
    if (header) {
        if (want < kFrameHeaderSize) return false;
        std::memcpy(header, bytes, kFrameHeaderSize);
    }
    return IsKeyFrame(bytes, want);
}

// Finds a frame start from an arbitrary byte position by looking for the start code and then
// checking the type word, which weeds out chance matches in picture data. Positions before the
// data start are raised to it; -1 means none was found.
int64_t CRawFileReader::FindFrameStart(int64_t from) {
    uint8_t block[kScanBlock];
    int64_t pos = std::max(from, dataStart_);
    // A match needs 8 bytes. The last block moves pos to 7 bytes before the end, which stops the
    // loop.
    while (pos + 8 <= dataEnd_) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kScanBlock, dataEnd_ - pos));
        const size_t got = ReadAt(pos, block, want);
        if (got < 8) return -1;
        for (size_t i = 0; i + 8 <= got; ++i) {
            if (block[i] != 0 || block[i + 1] != 0 || block[i + 2] != 1 || block[i + 3] != 0xB2) continue;
            const uint32_t typeWord = base::ReadLe32(block + i + 4);
            // The top two bytes must be 0 and the low byte at most 15. A file header fails with
            // its first marker, 34, and a trailer with its tag 0x3D5E9B26.
            if (typeWord <= 0xFFFFFF && (typeWord & 0xFF0000) == 0 && (typeWord & 0xFF) <= 15)
                return pos + static_cast<int64_t>(i);
        }
        // Consecutive blocks overlap so a start code across the seam is seen.
        pos += static_cast<int64_t>(got) - 7;
        if (got < want) return -1;
    }
    return -1;
}

// Needs an exact frame start, since it steps from head to head by length. A break in that chain
// gives -1 and not a new search; FindFrameStart is the call that finds a start to resume from.
int64_t CRawFileReader::SeekNextKeyFrame(int64_t from) {
    int64_t pos = from;
    if (pos < dataStart_) return -1;
    Head head;
    while (ReadHead(pos, head)) {
        if (head.startCode != kFrameStartCodeValue || head.length <= 12 || !FrameFits(pos, head)) return -1;
        const int type = head.type();
        // Stricter than FindFrameStart, which lets types 10 to 15 and a nonzero second byte
        // through, so a chance match can still be turned down here.
        if (type > 9 || (head.typeWord >> 8) != 0) return -1;
        if (IsVideo(type) && IsKeyAt(pos, head)) return pos;
        // Audio and event frames are stepped over; events carry no picture.
        pos += 12 + static_cast<int64_t>(head.length);
    }
    return -1;
}

// A head gives its own frame's length but nothing about the frame before it, so the last frame
// before limit is found by walking forward and remembering the latest match. The cost grows with
// the distance, which is why callers choose a close starting point.
int64_t CRawFileReader::LastFrameBefore(int64_t from, int64_t limit, bool keyOnly) {
    int64_t best = -1;
    int64_t pos = from;
    Head head;
    while (pos < limit && ReadHead(pos, head)) {
        if (!FrameFits(pos, head) || head.length == 12) break;
        const int type = head.type();
        if (type > 9) break;
        if (IsVideo(type) && (!keyOnly || IsKeyAt(pos, head))) best = pos;
        pos += 12 + static_cast<int64_t>(head.length);
    }
    return best;
}

bool CRawFileReader::EnsureBuffer(size_t bytes) {
    if (bytes <= frameCapacity_) return true;
    // Rounds up past the request in steps of 262144: 300000 bytes get 524288. The old contents are
    // not carried over, so pointers from earlier in-place reads end here.
    const size_t capacity = (bytes / kBufferStep + 1) * kBufferStep;
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
    if (!grown) return false;
    frameBuffer_ = std::move(grown);
    frameCapacity_ = capacity;
    return true;
}

// Delivers one frame for the next and previous calls. A null dest selects the internal buffer. A
// failure returns -1 and leaves pos_ and currentTime_ as they were; success returns the whole
// size, the 12-byte head included.
int CRawFileReader::ReadFrameAt(int64_t pos, int* type, void* dest, int size, FrameHeader** frame, int* capacity,
                                bool advance) {
    Head head;
    if (!file_ || !ReadHead(pos, head) || !FrameFits(pos, head)) return -1;
    const size_t total = 12 + size_t{head.length};
    uint8_t* target;
    if (dest) {
        // The caller's buffer must hold the whole frame; a short one is a
        // failure, never an overflow.
        if (size < 0 || static_cast<size_t>(size) < total) return -1;
        target = static_cast<uint8_t*>(dest);
    } else {
        if (!EnsureBuffer(total)) return -1;
        target = frameBuffer_.get();
    }
    if (ReadAt(pos, target, total) != total) return -1;
    const int frameType = head.type();
    // Only video moves the current time, so after an audio frame it is still that of the last
    // video frame. Key frames met on the way also go into the index.
    if (IsVideo(frameType) && total >= kFrameHeaderSize) {
        FrameHeader header;
        std::memcpy(&header, target, kFrameHeaderSize);
        currentTime_ = header.Time;
        if (IsKeyFrame(target, std::min(total, kKeyProbeBytes)))
            IndexAdd(static_cast<int64_t>(header.Time) + localOffset_, pos);
    }
    if (type) *type = frameType;
    if (!dest) {
        if (frame) *frame = reinterpret_cast<FrameHeader*>(frameBuffer_.get());
        if (capacity) *capacity = static_cast<int>(frameCapacity_);
    }
    // Without advance, pos_ stays on this frame: the next backward call then looks before it, and
    // a forward call returns it again.
    pos_ = advance ? pos + static_cast<int64_t>(total) : pos;
    return static_cast<int>(total);
}

int CRawFileReader::NextFrame(int* type, void* buffer, int size) {
    if (!file_ || !buffer || pos_ >= dataEnd_) return -1;
    return ReadFrameAt(pos_, type, buffer, size, nullptr, nullptr, true);
}

int CRawFileReader::NextFrameInPlace(int* type, FrameHeader** frame, int* capacity) {
    if (!file_ || pos_ >= dataEnd_) return -1;
    return ReadFrameAt(pos_, type, nullptr, 0, frame, capacity, true);
}

int CRawFileReader::NextKeyFrame(void* buffer, int size) {
    if (!file_ || !buffer || pos_ >= dataEnd_) return -1;
    // The search includes the frame at pos_ itself, so after a backward step to a key frame this
    // returns the same one.
    const int64_t key = SeekNextKeyFrame(pos_);
    return key < 0 ? -1 : ReadFrameAt(key, nullptr, buffer, size, nullptr, nullptr, true);
}

int CRawFileReader::NextKeyFrameInPlace(FrameHeader** frame, int* capacity) {
    if (!file_ || pos_ >= dataEnd_) return -1;
    const int64_t key = SeekNextKeyFrame(pos_);
    return key < 0 ? -1 : ReadFrameAt(key, nullptr, nullptr, 0, frame, capacity, true);
}

int CRawFileReader::Previous(bool keyOnly, int* type, void* dest, int size, FrameHeader** frame, int* capacity,
                             int64_t stepBack) {
    const int64_t callPos = pos_;
    if (!file_ || callPos <= dataStart_) return -1;
    // Aims one second before the current time, so the indexed position probably lies before the
    // call's position: 25 seconds after the beginning gives slot 24. Both times are UTC, so the
    // local offset cancels out.
    const int64_t slot = std::max<int64_t>(0, currentTime_ - info_.beginTime - 1);
    int64_t start;
    if (keyOnly) {
        start = NearestBelow(slot, dataStart_);
    } else {
        start = SlotPosition(slot);
        // SlotPosition gives 0 for an empty slot as well as for one outside the index.
        if (start <= 0) {
            start = FindFrameStart(std::max(dataStart_, callPos - stepBack));
            if (start < 0) start = dataStart_;
        }
    }
    // An indexed position at or behind the call's own would leave nothing to walk, so the walk
    // starts from the data start instead.
    if (start >= callPos) start = dataStart_;
    int64_t found = LastFrameBefore(start, callPos, keyOnly);
    // Nothing between the start and the call's position: widen the window
    // backwards until the data start.
    while (found < 0 && start > dataStart_) {
        start = FindFrameStart(std::max(dataStart_, start - stepBack));
        if (start < 0 || start >= callPos) start = dataStart_;
        found = LastFrameBefore(start, callPos, keyOnly);
    }
    if (found < 0) return -1;
    return ReadFrameAt(found, type, dest, size, frame, capacity, false);
}

int CRawFileReader::PrevFrame(int* type, void* buffer, int size) {
    // A null dest would make ReadFrameAt use the internal buffer, so the copying call refuses it
    // first.
    if (!buffer) return -1;
    return Previous(false, type, buffer, size, nullptr, nullptr, kPrevStepCopy);
}
int CRawFileReader::PrevFrameInPlace(int* type, FrameHeader** frame, int* capacity) {
    return Previous(false, type, nullptr, 0, frame, capacity, kPrevStepInPlace);
}
int CRawFileReader::PrevKeyFrame(void* buffer, int size) {
    if (!buffer) return -1;
    return Previous(true, nullptr, buffer, size, nullptr, nullptr, kPrevStepCopy);
}
int CRawFileReader::PrevKeyFrameInPlace(FrameHeader** frame, int* capacity) {
    return Previous(true, nullptr, nullptr, 0, frame, capacity, kPrevStepInPlace);
}

void CRawFileReader::IndexAdd(int64_t localSeconds, int64_t position) {
    const int64_t slot = localSeconds - BeginTimeLocal();
    // The slot is the number of seconds since the beginning: a begin of 1000 and a key frame at
    // 1007 give slot 7. Times outside the recording are dropped, as they would stretch the index
    // for nothing.
    if (slot < 0 || localSeconds > info_.endTime + localOffset_ || slot >= kMaxIndexSlots) return;
    if (static_cast<int64_t>(index_.size()) <= slot) index_.resize(static_cast<size_t>(slot) + 1, 0);
    // The first key frame entered for a second stays. Zero marks an empty slot; a key frame at
    // position 0 looks empty too, but the data start is then 0 as well, so NearestBelow falls back
    // to the same place.
    if (index_[static_cast<size_t>(slot)] == 0) index_[static_cast<size_t>(slot)] = position;
}

int64_t CRawFileReader::SlotPosition(int64_t slot) const {
    if (slot < 0 || slot >= static_cast<int64_t>(index_.size())) return 0;
    return index_[static_cast<size_t>(slot)];
}

int64_t CRawFileReader::NearestBelow(int64_t slot, int64_t fallback) const {
    // A slot behind the end of the index starts at its last entry, and an empty index starts at
    // -1, which goes straight to the fallback.
    for (int64_t s = std::min<int64_t>(slot, static_cast<int64_t>(index_.size()) - 1); s >= 0; --s)
        if (index_[static_cast<size_t>(s)]) return index_[static_cast<size_t>(s)];
    return fallback;
}

int64_t CRawFileReader::NearestAbove(int64_t slot, int64_t fallback) const {
    for (int64_t s = std::max<int64_t>(slot, 0); s < static_cast<int64_t>(index_.size()); ++s)
        if (index_[static_cast<size_t>(s)]) return index_[static_cast<size_t>(s)];
    return fallback;
}

bool CRawFileReader::Open() {
    if (file_) return false;
    char path[sizeof config_.path + 1];
    std::memcpy(path, config_.path, sizeof config_.path);
    // The extra byte ends a path that fills its whole field.
    path[sizeof config_.path] = 0;
    std::FILE* stream = std::fopen(path, "rbe");
    if (!stream) return false;
    return OpenStream(stream);
}

// Takes ownership of the stream: a failure closes it, also when another file is already open. The
// exception is the stream already in use, which stays open.
bool CRawFileReader::OpenStream(std::FILE* stream) {
    if (file_ || !stream) {
        if (stream && stream != file_) std::fclose(stream);
        return false;
    }
    file_ = stream;
    std::memset(fileHead_, 0, sizeof fileHead_);
    if (fseeko(file_, 0, SEEK_END) != 0) {
        Close();
        return false;
    }
    fileSize_ = ftello(file_);
    dataEnd_ = fileSize_;
    const size_t headBytes = ReadAt(0, fileHead_, sizeof fileHead_);
    if (fileSize_ < 12 || headBytes < 12 || base::ReadLe32(fileHead_) != kFrameStartCodeValue) {
        Close();
        return false;
    }
    dataStart_ = IsRawFileHeader(fileHead_, headBytes) ? 64 : 0;
    uint8_t tail[kRawFileTrailerSize];
    // The trailer has to fit behind the data start. It is then cut off the data: a file of 10064
    // bytes with a header has data from 64 to 10008.
    if (fileSize_ - dataStart_ >= static_cast<int64_t>(kRawFileTrailerSize) &&
        ReadAt(fileSize_ - static_cast<int64_t>(kRawFileTrailerSize), tail, sizeof tail) == sizeof tail &&
        IsRawFileTrailer(tail, sizeof tail)) {
        std::memcpy(&summary_, tail, sizeof summary_);
        dataEnd_ = fileSize_ - static_cast<int64_t>(kRawFileTrailerSize);
    } else {
        summary_ = RawFileTrailer{};
    }

    // A recording without a readable key frame is refused, because the begin time, zone and
    // picture size come from it.
    const int64_t firstKey = SeekNextKeyFrame(dataStart_);
    Head head;
    if (firstKey < 0 || !ReadHead(firstKey, head) || !IsKeyAt(firstKey, head, &firstKey_)) {
        Close();
        return false;
    }
    info_.beginTime = firstKey_.Time;
    info_.beginTsSeconds = firstKey_.TS.seconds;
    info_.beginTsMicroseconds = firstKey_.TS.microseconds;
    info_.beginZoneMinutes = TimeZoneOffsetFromIndex(firstKey_.zone);
    info_.beginDaylight = firstKey_.daylight;
    // Converting time 0 gives the zone's offset itself, which is later added to key-frame times to
    // place them in the index.
    localOffset_ = LocalTimeFromUtc(0, firstKey_.zone, firstKey_.daylight);

    videoSummary_ = RawVideoSummary{};
    videoSummary_.frameType = firstKey_.Type;
    videoSummary_.headerValue28 = HeaderValue28();
    videoSummary_.frameRate = firstKey_.FpsNum;
    int width = 0, height = 0;
    ResolutionSizeFromCode(width, height, firstKey_.Resolution);
    if (firstKey_.length > 0) {
        uint8_t probe[kFrameHeaderSize + 1024];
        const size_t want = std::min<size_t>(sizeof probe, 12 + size_t{head.length});
        const size_t got = ReadAt(firstKey, probe, want);
        int probedWidth = 0, probedHeight = 0;
        // A size found in the stream replaces the one from the resolution code, but only when both
        // sides are positive.
        if (got == want && ProbeFrameSize(probe, got, firstKey_.Type, &probedWidth, &probedHeight) &&
            probedWidth > 0 && probedHeight > 0) {
            width = probedWidth;
            height = probedHeight;
        }
    }
    videoSummary_.width = width;
    videoSummary_.height = height;

    if (!ScanEnd()) {
        Close();
        return false;
    }
    // Comes from the trailer, so it is 0 for a recording that has none.
    info_.keyFrameCount = static_cast<int32_t>(summary_.keyFrameCount);
    info_.fileSize = fileSize_;
    currentTime_ = info_.beginTime;
    // IndexAdd drops times after info_.endTime, so the index can be filled only once ScanEnd has
    // set it.
    IndexAdd(BeginTimeLocal(), firstKey);
    SeedIndex();
    // Reading starts at the first frame and not at the first key frame, so audio recorded before
    // the picture is delivered too.
    pos_ = dataStart_;
    return true;
}

// Gets the end time by walking a short stretch near the end of the file and falls back to walking
// the whole data. It also lowers dataEnd_ to the point where usable frames stop.
bool CRawFileReader::ScanEnd() {
    // Walks frame heads from `from` to the end of the data, taking the end
    // information from every video frame; false when the format breaks.
    auto walk = [this](int64_t from) -> bool {
        int64_t pos = from;
        Head head;
        while (pos < dataEnd_) {
            if (!ReadHead(pos, head)) {
                dataEnd_ = pos;  // fewer than 12 bytes left: a cut recording
                break;
            }
            if (head.startCode != kFrameStartCodeValue) return false;
            // Read as a frame head, a trailer shows its tag as the type and its version as the
            // length. Meeting one ends the data even when it is not at the very end of the file.
            if (head.length == 12 || (head.typeWord == kRawTrailerTag && head.length == kRawTrailerVersion)) {
                dataEnd_ = pos;
                break;
            }
            const int type = head.type();
            if (type > 9 || (head.typeWord >> 8) != 0) return false;
            if (!FrameFits(pos, head)) {
                // The last frame of a recording that was cut off: stop at it.
                dataEnd_ = pos;
                break;
            }
            // 32 bytes behind the 12-byte head make up the whole 44-byte FrameHeader.
            if (IsVideo(type) && head.length >= 32) {
                FrameHeader header;
                if (IsKeyAt(pos, head, &header)) lastKeyPosition_ = pos;
                if (ReadAt(pos, &header, kFrameHeaderSize) == kFrameHeaderSize) {
                    // Each later video frame overwrites these values, so the last one walked over
                    // remains.
                    info_.endTime = header.Time;
                    info_.endTsSeconds = header.TS.seconds;
                    info_.endTsMicroseconds = header.TS.microseconds;
                    info_.endZoneMinutes = TimeZoneOffsetFromIndex(header.zone);
                    info_.endDaylight = header.daylight;
                    endLocalOffset_ = LocalTimeFromUtc(0, header.zone, header.daylight);
                }
            }
            pos += 12 + static_cast<int64_t>(head.length);
        }
        return true;
    };

    // Room for about ten frames the size of the first key frame: a length of 50000 gives 50012 *
    // 10 + 16384, or 516504 bytes.
    const int64_t tailBytes = (static_cast<int64_t>(firstKey_.length) + 12) * 10 + 16384;
    int64_t start = FindFrameStart(std::max(dataStart_, fileSize_ - tailBytes));
    if (start < 0) start = FindFrameStart(std::max(dataStart_, fileSize_ / 3));
    if (start < 0) return false;
    // The walk may lower dataEnd_ before it turns out to have started wrongly, so the second walk
    // needs the old value back.
    const int64_t savedEnd = dataEnd_;
    if (walk(start) && info_.endTime != 0) return true;
    // A false start code in the tail, or a tail of audio only: walk the whole
    // data from the first frame, which fails only for a truly broken file.
    dataEnd_ = savedEnd;
    info_.endTime = 0;
    // An end time of 0 means that no video frame was met, and opening fails.
    return walk(dataStart_) && info_.endTime != 0;
}

void CRawFileReader::SeedIndex() {
    const int64_t length = dataEnd_ - dataStart_;
    if (length <= 52428800) return;
    // 60 MiB of data are cut into five parts and probed near 12, 24, 36 and 48 MiB. Above 100 MiB
    // there are ten parts, so 200 MiB get nine probes 20 MiB apart.
    const int steps = length / 5 > 20971520 ? 10 : 5;
    for (int k = 1; k < steps; ++k) {
        const int64_t at = FindFrameStart(dataStart_ + length * k / steps);
        if (at < 0) continue;
        const int64_t key = SeekNextKeyFrame(at);
        Head head;
        FrameHeader header;
        if (key >= 0 && ReadHead(key, head) && IsKeyAt(key, head, &header))
            IndexAdd(static_cast<int64_t>(header.Time) + localOffset_, key);
    }
}

// Moves pos_ to the last key frame not later than the target, so decoding can start there. No
// frame is delivered, and a failed seek leaves pos_ and currentTime_ unchanged.
bool CRawFileReader::SeekLocal(int64_t target) {
    if (!file_ || pos_ < dataStart_) return false;
    const int64_t begin = BeginTimeLocal();
    // Uses the first key frame's offset, as the index and the loop below do, so the times are
    // compared on one scale.
    const int64_t end = info_.endTime + localOffset_;
    if (target < begin || target > end) return false;
    const int64_t slot = target - begin;
    if (slot < kMaxIndexSlots && static_cast<int64_t>(index_.size()) <= slot)
        index_.resize(static_cast<size_t>(slot) + 1, 0);
    if (SlotPosition(slot) == 0) {
        const int64_t below = NearestBelow(slot, dataStart_);
        const int64_t above = NearestAbove(slot, dataEnd_);
        const int64_t gap = above - below;
        // Probing narrows the walk in a wide gap: with known positions at 10 and 40 MiB, it looks
        // for key frames near 20 and 30 MiB.
        if (gap / 3 > kSeekProbeGap) {
            for (int k = 1; k <= 2; ++k) {
                const int64_t at = FindFrameStart(below + gap * k / 3);
                const int64_t key = at < 0 ? -1 : SeekNextKeyFrame(at);
                Head head;
                FrameHeader header;
                if (key >= 0 && ReadHead(key, head) && IsKeyAt(key, head, &header))
                    IndexAdd(static_cast<int64_t>(header.Time) + localOffset_, key);
            }
        }
    }
    int64_t pos = SlotPosition(slot);
    if (pos == 0) pos = NearestBelow(slot, dataStart_);
    int64_t candidate = -1;
    int64_t candidateTime = 0;
    Head head;
    uint8_t probe[kKeyProbeBytes];
    while (pos < dataEnd_ && ReadHead(pos, head)) {
        if (head.startCode != kFrameStartCodeValue) return false;
        // A cut or empty frame ends the walk but keeps the candidate found so far, unlike a wrong
        // start code, which fails the seek.
        if (head.length == 12 || !FrameFits(pos, head)) break;
        const int type = head.type();
        if (type > 9) return false;
        if (IsVideo(type)) {
            const size_t want = std::min<size_t>(kKeyProbeBytes, 12 + size_t{head.length});
            if (ReadAt(pos, probe, want) != want) return false;
            if (want >= kFrameHeaderSize && IsKeyFrame(probe, want)) {
                FrameHeader header;
                std::memcpy(&header, probe, kFrameHeaderSize);
                const int64_t local = static_cast<int64_t>(header.Time) + localOffset_;
                // With key frames at 10, 12 and 14 seconds and a target of 13, the walk stops at
                // 14 and the result is 12.
                if (local > target) break;
                candidate = pos;
                candidateTime = header.Time;
            }
        }
        pos += 12 + static_cast<int64_t>(head.length);
    }
    // Still -1 when the walk met no key frame up to the target.
    if (candidate < dataStart_ || candidate >= dataEnd_) return false;
    pos_ = candidate;
    currentTime_ = candidateTime;
    return true;
}

// Uses the zone of the last video frame scanned, so a daylight change during the recording shows
// in the local end time.
int64_t CRawFileReader::EndTimeLocal() const { return info_.endTime + endLocalOffset_; }

uint16_t CRawFileReader::HeaderValue28() const {
    uint16_t value;
    // Offset 28 is callerValue in the file header; on a little-endian machine these two bytes are
    // its low half.
    std::memcpy(&value, fileHead_ + 28, 2);
    return value;
}

}  // namespace engine
