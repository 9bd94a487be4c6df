// Fuzzes the vendor TCP 2.0 stream packet reader and the control packet
// parser: the input is served as the camera's bytes in pieces of varying
// size, with receive time-outs in between.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/QTCP20/VideoStreaming_2_0.h"
#include "tests/engine/fuzz/memory_link.h"

namespace {

// The stream link itself reads the camera's bytes, in pieces of 1 to 128.
using MemoryStreamLink = fuzzing::MemoryLinkOver<engine::CVideoStreaming_2_0, 1>;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Error lines go under a folder that does not exist: nothing is written.
    setenv("DORIVAN_ROOT", "/nonexistent/dorivan-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryStreamLink link(data, size);
    uint8_t* buffer = nullptr;
    int capacity = 0;
    for (int round = 0; round < 10000; ++round) {
        int result = link.GetOneFrame2(&buffer, &capacity);
        if (result > 0) {
            if (result < 12 || result > capacity || !engine::HasFrameStartCode(buffer, 4)) abort();
            volatile uint8_t last = buffer[result - 1];
            (void)last;
        } else if (result == -1 && !link.IsConnected()) {
            break;
        }
    }
    if (size >= engine::kControlHeaderSize) {
        uint32_t command = 0, length = 0;
        engine::ParseControlHeader(data, command, length);
        uint8_t packet[engine::kControlHeaderSize + engine::kControlPayloadLimit];
        size_t payload = size - engine::kControlHeaderSize;
        engine::BuildControlPacket(command, data + engine::kControlHeaderSize, payload, packet, sizeof packet);
    }
    return 0;
}
