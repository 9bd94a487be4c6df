// Fuzzes multicast reassembly: datagrams of both versions cut from the
// input, into a caller's buffer and into the receiver's growing buffer, and
// the 1.0 frame builder on what came together.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/multicast/MultiCastVideoStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    engine::CMultiCastVideoStream20 caller, own;
    std::vector<uint8_t> buffer(8192);
    uint8_t* out = buffer.data();
    size_t capacity = buffer.size();
    uint8_t* grown = nullptr;
    size_t grownCapacity = 0;
    size_t offset = 0;
    while (offset + 2 <= size) {
        size_t n = (size_t(data[offset]) << 8 | data[offset + 1]) % 3000;
        offset += 2;
        if (n > size - offset) n = size - offset;
        const uint8_t* d = data + offset;
        int a = caller.Take(d, n, out, capacity, false);
        if (a > int(capacity)) abort();
        int b = own.Take(d, n, grown, grownCapacity, true);
        if (b > 0 && (size_t(b) > grownCapacity || !grown)) abort();
        if (b > 0) {
            volatile uint8_t last = grown[b - 1];
            (void)last;
        }
        offset += n;
    }
    engine::LinkLostFlag lost{false};
    engine::CMultiCastVideoStream10 v10(lost);
    std::vector<uint8_t> frame(size + 100);
    int r = v10.BuildFrame(data, size, frame.data(), frame.size());
    if (r > int(frame.size())) abort();
    return 0;
}
