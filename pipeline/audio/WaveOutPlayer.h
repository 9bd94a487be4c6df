// The player's sound output: 16-bit mono PCM at 8000 samples a second,
// queued to the default SDL audio device with a bounded backlog, and the
// left/right volume that the player's volume calls act on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pipeline::audio {

constexpr int kSampleRate = 8000;
constexpr int kBlockBytes = 8192;   // one queued block at most
constexpr int kBlockCount = 180;    // backlog bound: about 92 s of sound

// The output volume as the system keeps it for every player of the process:
// left level in the low 16 bits, right in the high 16 bits.
uint32_t DeviceVolume();
void SetDeviceVolume(uint32_t volume);

class WaveOutPlayer {
public:
    // Opens the default device; without one the player stays silent and
    // ignores writes.
    WaveOutPlayer();
    ~WaveOutPlayer();
    WaveOutPlayer(const WaveOutPlayer&) = delete;
    WaveOutPlayer& operator=(const WaveOutPlayer&) = delete;

    bool Ready() const;
    // Queues `length` bytes of samples; longer blocks are queued in pieces of
    // kBlockBytes. A device whose backlog is full is flushed and the block
    // dropped, so the decode thread never waits on sound. Returns 0.
    int Write(int length, const void* data);
    // Levels 0..100 per channel; 1 when the device took them.
    int SetVolume(int left, int right);
    // 0..100; 0 when no device is open.
    int VolumePercent() const;
    // Bytes still waiting to be played (tests wait on it).
    uint32_t QueuedBytes() const;
    void Close();

private:
    void ApplyVolume(uint32_t volume);

    mutable std::mutex deviceLock;  // the device, the gains and the staging buffer
    uint32_t device = 0;
    bool ready = false;
    bool subsystemTaken = false;
    int volumePercent = 0;
    int leftGain = 0x10000;   // 16.16 factors
    int rightGain = 0x10000;
    std::vector<int16_t> stereo;  // one block as the device takes it (left, right)
};

}  // namespace pipeline::audio
