// The player's sound output: 16-bit mono PCM at 8000 samples a second,
// played on the default SDL audio device from a backlog bounded by time, and
// the left/right volume that the player's volume calls act on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pipeline::audio {

constexpr int kSampleRate = 8000;
// The backlog of sound waiting to be played: 180 blocks of 20 ms. Sound
// that arrives in a burst after a network stall pushes the oldest out, so
// the sound never lags the picture by more than this.
constexpr int kBacklogMilliseconds = 180 * 20;
constexpr int kBacklogSamples = kSampleRate / 1000 * kBacklogMilliseconds;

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
    // Queues `length` bytes of samples behind those waiting; when the backlog
    // would pass kBacklogSamples, the oldest samples are dropped. Never waits
    // on the device. Returns 0.
    int Write(int length, const void* data);
    // Levels 0..100 per channel; 1 when the device took them.
    int SetVolume(int left, int right);
    // 0..100; 0 when no device is open.
    int VolumePercent() const;
    // Bytes of written samples still waiting to be played (two a sample).
    uint32_t QueuedBytes() const;
    void Close();

private:
    void ApplyVolume(uint32_t volume);
    // Runs on SDL's audio thread, under the device's own lock.
    static void Pull(void* self, uint8_t* stream, int length);

    mutable std::mutex deviceLock;  // the device, ready and the gains; taken before the device's own lock
    uint32_t device = 0;
    bool ready = false;
    bool subsystemTaken = false;
    int volumePercent = 0;
    int leftGain = 0x10000;   // 16.16 factors
    int rightGain = 0x10000;

    // The backlog as the device plays it (left, right pairs), a ring guarded
    // by the device's own lock (SDL_LockAudioDevice), which the audio thread
    // holds while it pulls.
    std::vector<int16_t> backlog;
    size_t backlogFirst = 0;  // the oldest pair
    size_t backlogCount = 0;  // pairs waiting
};

}  // namespace pipeline::audio
