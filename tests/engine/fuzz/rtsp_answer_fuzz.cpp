// The RTSP answer reader and the interleaved stream reader fed from memory:
// the input is what a server sends over the whole dialogue and after PLAY.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/bitstream/FrameBin.h"
#include "engine/rtsp/RTSPMediaSession.h"

namespace {

class MemorySession : public engine::CRTSPMediaSession {
public:
    MemorySession(engine::CPtrFrameBinEx* bin, const uint8_t* data, size_t size)
        : CRTSPMediaSession(bin, size > 0 && (data[0] & 1)), input(data), left(size) {}

    bool IsConnected() const override { return true; }
    bool Send(const void*, size_t) override { return true; }
    int ReceiveFor(void* buffer, int size, uint32_t) override {
        if (left == 0) return engine::kReceiveClosed;
        // Small pieces, so answers and frames straddle receives.
        size_t take = left < 7 ? left : (input[0] % 61) + 1;
        if (take > left) take = left;
        if (take > static_cast<size_t>(size)) take = static_cast<size_t>(size);
        std::memcpy(buffer, input, take);
        input += take;
        left -= take;
        return static_cast<int>(take);
    }
    void Receive() {
        running = true;
        ReceiveLoop();
    }

private:
    const uint8_t* input;
    size_t left;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    engine::CPtrFrameBinEx bin;
    MemorySession session(&bin, data, size);
    session.SetUrl("rtsp://user:pass@127.0.0.1:554/cam");
    int bits = 0;
    session.Options(&bits);
    if (session.DescribeTracks()) {
        for (int i = 0; i < 3 && i < static_cast<int>(session.Tracks().size()); ++i) session.SetupTrack(i);
        if (session.Play(session.Tracks())) session.Receive();
    }
    while (engine::FrameBinItem* item = bin.Pop(0)) bin.FreeItem(item);
    return 0;
}
