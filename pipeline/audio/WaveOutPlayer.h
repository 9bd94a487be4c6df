// Sound output: 16-bit PCM, mono or stereo at any rate (the player's is mono
// at 8000 samples a second), played on the default SDL audio device from a
// backlog bounded by time, and the left/right volume that the player's
// volume calls act on.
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

// What a player is opened for. The backlog is the most sound that waits.
struct OutputFormat {
    int rate = kSampleRate;  // frames a second
    int channels = 1;        // 1 or 2
    int backlogMilliseconds = kBacklogMilliseconds;
};

class WaveOutPlayer {
public:
    // Opens the default device; without one (or for a format it cannot
    // take) the player stays silent and ignores writes.
    explicit WaveOutPlayer(const OutputFormat& format = {});
    ~WaveOutPlayer();
    WaveOutPlayer(const WaveOutPlayer&) = delete;
    WaveOutPlayer& operator=(const WaveOutPlayer&) = delete;

    bool Ready() const;
    // Queues `length` bytes of frames behind those waiting; when the backlog
    // would pass its bound, the oldest frames are dropped. Never waits on
    // the device. Returns 0.
    int Write(int length, const void* data);
    // Queues as many whole frames of `length` bytes as fit behind those
    // waiting, dropping nothing (sound played from a file); the bytes taken,
    // or -1 without a device. Never waits on the device.
    long Append(const void* data, size_t length);
    const OutputFormat& Format() const { return format; }
    // Levels 0..100 per channel; 1 when the device took them.
    int SetVolume(int left, int right);
    // 0..100; 0 when no device is open.
    int VolumePercent() const;
    // Bytes of written frames still waiting to be played.
    uint32_t QueuedBytes() const;
    void Close();

private:
    void ApplyVolume(uint32_t volume);
    // Runs on SDL's audio thread, under the device's own lock.
    static void Pull(void* self, uint8_t* stream, int length);

    size_t Queue(const uint8_t* bytes, size_t count);

    const OutputFormat format;
    const size_t capacity;  // frames the backlog holds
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
    size_t frameBytes = 2;    // of a written frame
};

}  // namespace pipeline::audio
