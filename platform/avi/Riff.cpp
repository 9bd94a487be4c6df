// RIFF chunk walking (see Riff.h). Every size read from the bytes is held to
// the span that encloses it before anything is read through it.
#include "platform/avi/Riff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "platform/avi/AviFile.h"

namespace platform::avi {

namespace {

// Reads by offset come from a file descriptor or a span of memory behind one interface, so the
// chunk code works the same over both. A caller first has RiffForm check the twelve-byte head and
// give the span of the chunks, then passes that span to WalkChunks, which hands them to a callback
// one at a time. The walk steps over a list as a whole; its children take another walk over the
// list's own span.
constexpr uint32_t kRiff = FourCC("RIFF");
constexpr uint32_t kList = FourCC("LIST");

class FileSource final : public ByteSource {
public:
    // Takes over the open descriptor, which the destructor closes. The size is fixed here, so
    // Size() does not follow a file that grows later.
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    size_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
        size_t done = 0;
        // pread may return less than asked before the end of the file, so reading goes on until n
        // bytes are in or a call gives nothing.
        while (done < n) {
            const ssize_t got =
                ::pread(fd_, static_cast<uint8_t*>(buffer) + done, n - done, static_cast<off_t>(offset + done));
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        return done;
    }
    uint64_t Size() const override { return size_; }

private:
    int fd_;
    uint64_t size_;
};

class BytesSource final : public ByteSource {
public:
    explicit BytesSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t ReadAt(uint64_t offset, void* buffer, size_t n) override {
        // An empty read may come with no buffer at all (an empty chunk).
        if (n == 0 || offset >= bytes_.size()) return 0;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - offset));
        std::memcpy(buffer, bytes_.data() + offset, take);
        return take;
    }
    uint64_t Size() const override { return bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The descriptor has no owner until a FileSource exists, so a refusal must close it here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FileSource>(fd, static_cast<uint64_t>(st.st_size));
}

std::unique_ptr<ByteSource> MemorySource(std::span<const uint8_t> bytes) {
    return std::make_unique<BytesSource>(bytes);
}

void WalkChunks(ByteSource& source, uint64_t begin, uint64_t end,
                const std::function<bool(const RiffChunk&)>& visit) {
    end = std::min(end, source.Size());
    for (uint64_t pos = begin; pos + 8 <= end;) {
        uint8_t head[12];
        const size_t got = source.ReadAt(pos, head, 12);
        // Twelve bytes are asked for so that a list's type comes with the head, but eight are
        // enough: an empty chunk at the very end of the source has no more.
        if (got < 8) break;
        RiffChunk chunk;
        chunk.id = base::ReadLe32(head);
        chunk.begin = pos;
        chunk.body = pos + 8;
        chunk.declared = base::ReadLe32(head + 4);
        chunk.end = std::min(end, chunk.body + chunk.declared);
        if ((chunk.id == kList || chunk.id == kRiff) && got == 12 && chunk.declared >= 4)
            chunk.listType = base::ReadLe32(head + 8);
        if (!visit(chunk)) return;
        // Steps by the stated size, not the clamped end, so a cut chunk puts pos past the span and
        // ends the loop. An odd size is followed by a pad byte: a body at 20 with 5 bytes puts the
        // next chunk at 26.
        pos = chunk.body + chunk.declared + (chunk.declared & 1);
    }
}

uint32_t RiffForm(ByteSource& source, uint64_t& chunksBegin, uint64_t& chunksEnd) {
    uint8_t head[12];
    if (source.ReadAt(0, head, 12) != 12 || base::ReadLe32(head) != kRiff) return 0;
    chunksBegin = 12;
    // The stated size leaves out the first 8 bytes, so 36 gives an end of 44, or the source's size
    // if that is smaller. Both outputs stay untouched when 0 is returned.
    chunksEnd = std::min<uint64_t>(source.Size(), uint64_t{8} + base::ReadLe32(head + 4));
    return base::ReadLe32(head + 8);
}

}  // namespace platform::avi
