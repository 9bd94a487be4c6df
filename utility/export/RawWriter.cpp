// The RAW export writer's rules: start filter, gap fillers, key-frame gate,
// file header from the first key frame, trailer at the close.
#include "utility/export/RawWriter.h"

#include <cstring>

#include "base/Text.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "pipeline/recorder/BasFADP.h"
#include "platform/fs/Paths.h"

namespace korvane {

using namespace media;

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kGap = 3 * kSecond;
// A gap longer than this is a clock jump: it is stepped over, never filled,
// so that one frame stamped far ahead cannot make the file grow without end.
constexpr int64_t kClockJump = 3600 * kSecond;
constexpr int kFlushAfter = 150;

int64_t FrameTime(const FrameHeader& head) {
    return int64_t{head.TS.seconds} * kSecond + head.TS.microseconds;
}

}  // namespace

std::unique_ptr<CExportWriter> NewRawWriter() { return std::make_unique<CMyRAWWriter>(); }

CMyRAWWriter::CMyRAWWriter() { Reset(); }
CMyRAWWriter::~CMyRAWWriter() { Close(); }

void CMyRAWWriter::Reset() {
    engine::InitRawFileHeader(header);
    std::memset(&lastHeader, 0, sizeof lastHeader);
    headerWritten = false;
    waitForKey = true;
    writeFailed = false;
    bytesWritten = 0;
    videoFrames = 0;
    flushCounter = 0;
    keyCounter = 1;
    firstUtc = lastKeyUtc = 0;
    zoneIndex = daylightMinutes = 0;
    startTime = 0;
    lastVideoTime = firstWritten = lastWritten = 0;
}

bool CMyRAWWriter::Open(const char* path) {
    if (!path || !*path) return false;
    const std::string mapped = platform::MapDrivePath(path);
    const size_t slash = mapped.rfind('/');
    // Missing folders are made; a file in the way fails the open rather than
    // being deleted.
    if (slash != std::string::npos && slash > 0 && !platform::CreateFolderTree(mapped.substr(0, slash))) {
        Close();
        return false;
    }
    return OpenMapped(mapped);
}

bool CMyRAWWriter::OpenW(const uint16_t* path) {
    if (!path || !*path) return false;
    return OpenMapped(platform::MapDrivePath(base::Utf8FromUtf16(path)));
}

bool CMyRAWWriter::OpenMapped(const std::string& path) {
    Close();
    file = std::fopen(path.c_str(), "wb+e");
    return file != nullptr;
}

bool CMyRAWWriter::Write(const void* data, size_t n) {
    if (writeFailed) return false;
    if (std::fwrite(data, 1, n, file) != n) {
        writeFailed = true;
        return false;
    }
    bytesWritten += n;
    return true;
}

void CMyRAWWriter::StartFile(const uint8_t* frame, size_t size) {
    FrameHeader head;
    std::memcpy(&head, frame, sizeof head);
    firstUtc = lastKeyUtc = head.Time;
    zoneIndex = head.zone;
    daylightMinutes = static_cast<uint8_t>(head.daylight);
    // The VOL is read whole, wherever it ends.
    engine::CompleteRawFileHeader(header, frame, size, SIZE_MAX);
    bytesWritten = 0;
    Write(&header, sizeof header);
}

int CMyRAWWriter::WriteData(int type, uint8_t* frame, int length) {
    if (!file) return 0;
    if (writeFailed) return 0;
    const bool video = IsVideoFrameType(type);
    // Fields are read only from frames that hold their whole header and no
    // more than they have.
    const size_t size = recorder::CheckedFrameSize(frame, length, video ? kFrameHeaderSize : kAudioFrameHeaderSize);
    if (size == 0) return 1;

    if (video) {
        FrameHeader head;
        std::memcpy(&head, frame, sizeof head);
        const int64_t t = FrameTime(head);
        if (startTime > 0 && t >= startTime - kSecond) {
            if (lastVideoTime == 0) {
                lastVideoTime = t;
            } else if (t - lastVideoTime >= kGap) {
                if (gapFilter == 0 && t - lastVideoTime <= kClockJump) {
                    while (lastVideoTime + kSecond < t) {
                        // Fillers only inside a started file: before its header they
                        // would make the file unreadable.
                        if (headerWritten) {
                            FrameHeader filler = head;
                            filler.length = 32;
                            filler.Time = static_cast<uint32_t>(lastVideoTime / kSecond);
                            filler.TS.seconds = static_cast<int32_t>(lastVideoTime / kSecond);
                            filler.TS.microseconds = static_cast<int32_t>(lastVideoTime % kSecond);
                            if (std::fwrite(&filler, 1, sizeof filler, file) != sizeof filler) {
                                writeFailed = true;
                                return 0;
                            }
                            ++videoFrames;
                        }
                        lastVideoTime += kSecond;
                    }
                } else if (gapFilter != 0) {
                    frame[43] |= 1;
                }
            }
            if (head.Type != lastHeader.Type) waitForKey = true;
            const bool key = type == kFrameJpeg ||
                             ((type == kFrameMpeg4 || type == kFrameH264) &&
                              (size == kFrameHeaderSize || engine::IsKeyFrame(frame, size)));
            if (key) {
                ++keyCounter;
                if (!headerWritten) {
                    StartFile(frame, size);
                    if (writeFailed) return 0;
                } else {
                    lastKeyUtc = head.Time;
                }
                headerWritten = true;
                waitForKey = false;
            }
            lastVideoTime = t;
            std::memcpy(&lastHeader, frame, sizeof lastHeader);
        }
    }

    if (headerWritten && (!waitForKey || engine::RawKeepsWhileWaiting(type))) {
        if (!Write(frame, size)) return 0;
        if (video) {
            ++flushCounter;
            ++videoFrames;
            if (firstWritten == 0) firstWritten = lastVideoTime;
            lastWritten = lastVideoTime;
        }
    }
    if (flushCounter > kFlushAfter) {
        flushCounter = 0;
        if (std::fflush(file) != 0) {
            writeFailed = true;
            return 0;
        }
    }
    return 1;
}

bool CMyRAWWriter::Close() {
    bool finished = true;
    if (file) {
        const engine::RawFileTrailer trailer = engine::MakeRawFileTrailer(
            header, {firstUtc, lastKeyUtc, keyCounter, bytesWritten, videoFrames, zoneIndex, daylightMinutes});
        if (bytesWritten != 0) Write(&trailer, sizeof trailer);
        // What is still buffered goes out now: a full disk shows here.
        finished = std::fflush(file) == 0 && !writeFailed;
        finished = std::fclose(file) == 0 && finished;
        file = nullptr;
    }
    Reset();
    return finished;
}

}  // namespace korvane
