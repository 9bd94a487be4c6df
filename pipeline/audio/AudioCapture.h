// The microphone for talk-back: the default SDL capture device at 8000
// samples a second, 16-bit little-endian mono, handed to a callback in
// blocks of 4096 bytes (256 ms) as they are captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace pipeline::audio {

constexpr int kCaptureRate = 8000;
constexpr size_t kCaptureBlockBytes = 4096;

class AudioCapture {
public:
    // Runs on the device's thread with each block and the bytes it holds;
    // the bytes are valid for the call only.
    using DataCallback = std::function<void(const uint8_t* data, size_t length)>;

    AudioCapture() = default;
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Opens the default capture device, paused; false when it is open
    // already or there is none.
    bool Open(DataCallback callback);
    // Starts capturing; false when the device is not open.
    bool Start();
    // Stops and closes the device; returns once no callback runs.
    void Close();
    bool IsOpen() const;

private:
    static void Captured(void* self, uint8_t* stream, int length);

    mutable std::mutex deviceLock;  // device and subsystem
    uint32_t device = 0;
    bool subsystemTaken = false;
    DataCallback callback;  // set before the device opens, read on its thread
};

}  // namespace pipeline::audio
