// Fuzzes the relay links' message readers: the stream link reading frames
// and answers from the server's bytes, and the control link's dispatcher.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/relay/RelayProtocol.h"
#include "engine/relay/SEVideoControl.h"
#include "engine/relay/SEVideoStream.h"
#include "engine/net/TcpConnection.h"

#include "tests/engine/fuzz/memory_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The control dispatcher on the input as one message, with a pending command.
    {
        engine::CSEVideoControl control;
        control.DispatchForTest(data, size);
        if (size >= engine::kRelayHeaderSize) {
            std::vector<uint8_t> message(data, data + size);
            uint32_t n = uint32_t(size - engine::kRelayHeaderSize);
            std::memcpy(message.data(), &n, 4);
            control.DispatchForTest(message.data(), message.size());
        }
    }
    // The stream reader, in place and into a caller's buffer.
    for (int mode = 0; mode < 2; ++mode) {
        engine::CSEVideoStream stream;
        stream.UseConnection(std::make_unique<fuzzing::MemoryLink>(data, size));
        stream.ForceStreamingForTest();
        std::vector<uint8_t> buffer(4096);
        for (int round = 0; round < 1000; ++round) {
            uint8_t* frame = nullptr;
            int capacity = 0;
            int result = mode == 0 ? stream.ReadFrameInPlace(&frame, &capacity)
                                   : stream.ReadFrame(buffer.data(), int(buffer.size()));
            if (result > 0) {
                if (mode == 0 && (!frame || result > capacity)) abort();
                if (mode == 1 && size_t(result) > buffer.size()) abort();
                volatile uint8_t last = (mode == 0 ? frame : buffer.data())[result - 1];
                (void)last;
            } else if (result < 0 || !stream.Connection().IsConnected()) {
                break;
            }
        }
        engine::RawFileInfo info{};
        stream.GetRawFileInfo(&info);
    }
    return 0;
}
