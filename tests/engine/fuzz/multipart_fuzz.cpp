// Feeds the multipart reader arbitrary bodies: the first byte picks the
// transfer coding, the boundary form and the piece size; every frame read
// must stay within what the reader reports.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/http/MIMEDataReceiver.h"

namespace {

class FuzzSource : public engine::IBodySource {
public:
    FuzzSource(const uint8_t* data, size_t size, size_t step) : data(data), size(size), step(step) {}
    int ReadBody(void* buffer, int want) override {
        if (offset >= size) return -1;
        // Every fifth read is a time-out, to exercise resuming a part.
        if (++reads % 5 == 0) return -2;
        size_t n = want < 0 ? 0 : static_cast<size_t>(want);
        if (n > step) n = step;
        if (n > size - offset) n = size - offset;
        std::memcpy(buffer, data + offset, n);
        offset += n;
        return static_cast<int>(n);
    }
    const uint8_t* data;
    size_t size;
    size_t step;
    size_t offset = 0;
    unsigned reads = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    static const char* types[] = {
        "multipart/x-mixed-replace; boundary=b",
        "multipart/x-mixed-replace; boundary=--b",
        "multipart/x-mixed-replace;boundary=\"ffmpeg\"",
        "audio/PCMA",
    };
    FuzzSource source(data + 1, size - 1, 1 + (mode >> 4) * 97);
    engine::CMIMEDataReceiver receiver;
    // Bit 3: a stream labelled as plain bytes, read by its first line.
    const bool unlabelled = (mode & 8) != 0;
    receiver.AcceptUnlabelledMultipart(unlabelled);
    if (!receiver.OpenSource(&source, unlabelled ? "application/octet-stream" : types[mode & 3],
                             (mode & 4) ? "chunked" : ""))
        return 0;
    volatile uint8_t sink = 0;
    for (int i = 0; i < 1000; ++i) {
        uint8_t* frame = nullptr;
        int capacity = 0;
        int n = receiver.ReadFrame(&frame, &capacity, 0);
        if (n == -2) continue;
        if (n < 0) break;
        if (n > 0) {
            if (n > capacity) __builtin_trap();
            sink = sink ^ frame[0];
            sink = sink ^ frame[n - 1];
        }
    }
    (void)sink;
    return 0;
}
