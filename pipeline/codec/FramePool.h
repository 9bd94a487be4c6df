// The decoders' picture buffers: what libavcodec's own pool gives (the same
// padded sizes, strides and zeroed bytes), but a large plane in 2 MB pages,
// so that the first pictures of a stream take a few page faults instead of
// one per 4 kB of every plane.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;

namespace pipeline::codec {

// A buffer aligned for the widest vector stores (64 bytes); one of 2 MB or
// more in 2 MB pages where the system gives them. Freed with std::free.
uint8_t* AllocatePicture(size_t bytes);

class FramePool {
public:
    FramePool() = default;
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Makes the pool the decoder's source of picture buffers; before the
    // context is opened. Formats it does not lay out go to libavcodec's pool.
    void Attach(AVCodecContext* context);
    // Lets go of the spare buffers (those frames still hold go when they do).
    void Release();

private:
    static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags);
    bool Prepare(AVCodecContext* context, const AVFrame* frame);

    AVBufferPool* pools[4] = {};
    int linesizes[4] = {};
    int format = -1;
    int width = 0;
    int height = 0;
};

}  // namespace pipeline::codec
