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
#include "engine/TcpConnection.h"

// Serves the input as the peer's bytes, in pieces (and receive time-outs)
// that the input itself chooses.
namespace fuzzing {

class MemoryLink : public engine::CTCPConnection {
public:
    MemoryLink(const uint8_t* data, size_t size) : data(data), size(size) {}

    int ReceiveFor(void* buffer, int want, uint32_t) override {
        if (want < 1 || !buffer || offset >= size) return engine::kReceiveClosed;
        uint8_t control = data[offset++];
        if ((control & 0x80) && timeOutsLeft > 0) {
            --timeOutsLeft;
            return engine::kReceiveTimedOut;
        }
        size_t piece = (control & 0x7F) * 37u + 1u;
        if (piece > size - offset) piece = size - offset;
        if (piece > size_t(want)) piece = size_t(want);
        if (piece == 0) return engine::kReceiveClosed;
        std::memcpy(buffer, data + offset, piece);
        offset += piece;
        return int(piece);
    }
    bool Send(const void* bytes, size_t length) override { return bytes != nullptr || length == 0; }
    bool IsConnected() const override { return offset < size; }

private:
    const uint8_t* data;
    size_t size;
    size_t offset = 0;
    int timeOutsLeft = 64;
};

}  // namespace fuzzing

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
