// An in-memory peer for the link fuzzers: serves the input as the peer's
// bytes, in pieces and receive time-outs the input itself chooses.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/net/TcpConnection.h"

namespace fuzzing {

// Over any link class that receives through ReceiveFor; a piece is
// (control & 0x7F) * kPieceStep + 1 bytes.
template <class Link = engine::CTCPConnection, size_t kPieceStep = 37>
class MemoryLinkOver : public Link {
public:
    MemoryLinkOver(const uint8_t* data, size_t size) : data(data), size(size) {}

    int ReceiveFor(void* buffer, int want, uint32_t) override {
        if (want < 1 || !buffer || offset >= size) return engine::kReceiveClosed;
        uint8_t control = data[offset++];
        if ((control & 0x80) && timeOutsLeft > 0) {
            --timeOutsLeft;
            return engine::kReceiveTimedOut;
        }
        size_t piece = (control & 0x7F) * kPieceStep + 1u;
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

using MemoryLink = MemoryLinkOver<>;

}  // namespace fuzzing
