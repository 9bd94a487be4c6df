// Frames from a player's receive thread to its decode thread: a byte ring of
// fixed size allocated once, so that a frame is copied in once and out once
// and nothing is allocated per frame.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pipeline::player {

class FrameQueue {
public:
    static constexpr uint32_t kRingBytes = 0x300000;
    static constexpr uint32_t kMaxItems = 4096;
    static constexpr uint32_t kBufferStep = 0x40000;

    // False when the frame does not fit now (the caller then resyncs).
    bool Push(int type, const void* data, uint32_t length);
    // Copies the oldest frame into `buffer` (grown in 256 KiB steps); false
    // when none came within `waitMs` or the queue was woken.
    bool Pop(int& type, std::vector<uint8_t>& buffer, uint32_t& length, int waitMs = 300);
    void Clear();
    // Lets a waiting Pop return at once.
    void Wake();

private:
    struct Item {
        int type;
        uint32_t start;
        uint32_t length;
    };

    std::mutex queueLock;  // everything below
    std::condition_variable dataArrived;
    std::vector<uint8_t> ring;
    std::vector<Item> items;  // circular, kMaxItems
    uint32_t firstItem = 0;
    uint32_t itemCount = 0;
    uint32_t readPos = 0;
    uint32_t writePos = 0;
    uint32_t usedBytes = 0;
    bool woken = false;
};

}  // namespace pipeline::player
