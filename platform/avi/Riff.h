// The one walk over RIFF chunks, shared by the AVI reader and the WAV
// reader: bytes read by offset from a file or memory, and each chunk of a
// span handed to a visitor with its size already held inside its parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace platform::avi {

// Where RIFF bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes read at `offset`; fewer than `n` at the end or on a failure.
    virtual size_t ReadAt(uint64_t offset, void* buffer, size_t n) = 0;
    virtual uint64_t Size() const = 0;
};

// A regular file, or null when it cannot be opened.
std::unique_ptr<ByteSource> OpenFileSource(const std::string& path);
// Bytes in memory, which must outlive the source.
std::unique_ptr<ByteSource> MemorySource(std::span<const uint8_t> bytes);

struct RiffChunk {
    uint32_t id = 0;
    uint32_t listType = 0;   // of a RIFF or LIST chunk with room for it; else 0
    uint64_t begin = 0;      // the chunk's id
    uint64_t body = 0;       // its data (a list's type included)
    uint64_t declared = 0;   // the size the chunk states
    uint64_t end = 0;        // of its data, held to the enclosing span
    bool Whole() const { return body + declared <= end; }
    uint64_t Available() const { return end - body; }
};

// Calls `visit` for each chunk in [begin, end) in order, until it returns
// false or the span or the source ends. Chunks are word-aligned.
void WalkChunks(ByteSource& source, uint64_t begin, uint64_t end,
                const std::function<bool(const RiffChunk&)>& visit);

// The RIFF form of the source and the span of its chunks: the form type, or
// 0 when the source does not start with a RIFF head.
uint32_t RiffForm(ByteSource& source, uint64_t& chunksBegin, uint64_t& chunksEnd);

}  // namespace platform::avi
