// SDL2 stands in for the wave-output device. The device has no volume of its
// own, so the levels scale the samples while they are spread to two channels.
// The device pulls from our own ring rather than SDL's queue: a queue can only
// be cleared, and a backlog bounded by time must drop its oldest sound (a
// file player appends only what fits instead, and drops nothing).
#include "pipeline/audio/WaveOutPlayer.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pipeline/audio/SdlAudio.h"

namespace pipeline::audio {
namespace {

// Unset, the system's default level: full on both channels.
std::atomic<uint32_t> deviceVolume{0xFFFFFFFFu};
// SDL's subsystem counting is not safe across threads.
std::mutex sdlInitLock;

constexpr uint32_t kDefaultOpenVolume = 0x85858585u;  // about 52 % a channel

int PercentOf(uint32_t level16) { return static_cast<int>((level16 * 100 + 32767) / 65535); }

}  // namespace

bool TakeSdlAudio() {
    std::lock_guard<std::mutex> guard(sdlInitLock);
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

void GiveBackSdlAudio() {
    std::lock_guard<std::mutex> guard(sdlInitLock);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

uint32_t DeviceVolume() { return deviceVolume.load(); }
void SetDeviceVolume(uint32_t volume) { deviceVolume.store(volume); }

namespace {
size_t CapacityOf(const OutputFormat& format) {
    const int64_t frames = int64_t{std::clamp(format.rate, 0, 384000)} *
                           std::clamp(format.backlogMilliseconds, 0, 60000) / 1000;
    return static_cast<size_t>(std::max<int64_t>(frames, 1));
}
}  // namespace

WaveOutPlayer::WaveOutPlayer(const OutputFormat& wanted)
    : format(wanted), capacity(CapacityOf(wanted)), backlog(capacity * 2) {
    if (format.channels < 1 || format.channels > 2 || format.rate < 1000 || format.rate > 384000) return;
    frameBytes = static_cast<size_t>(format.channels) * 2;
    if (!TakeSdlAudio()) return;
    subsystemTaken = true;
    SDL_AudioSpec want{};
    want.freq = format.rate;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = 512;
    want.callback = &WaveOutPlayer::Pull;
    want.userdata = this;
    SDL_AudioSpec have{};
    device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) return;  // stays silent, as a machine without sound does
    uint32_t volume = deviceVolume.load();
    if (volume == 0) {
        volume = kDefaultOpenVolume;
        deviceVolume.store(volume);
    }
    ApplyVolume(volume);
    SDL_PauseAudioDevice(device, 0);
    ready = true;
}

WaveOutPlayer::~WaveOutPlayer() { Close(); }

void WaveOutPlayer::ApplyVolume(uint32_t volume) {
    const uint32_t left = volume & 0xFFFF;
    const uint32_t right = volume >> 16;
    leftGain = static_cast<int>((left * 0x10000u + 0x7FFF) / 0xFFFF);
    rightGain = static_cast<int>((right * 0x10000u + 0x7FFF) / 0xFFFF);
    volumePercent = (PercentOf(left) + PercentOf(right)) / 2;
}

bool WaveOutPlayer::Ready() const {
    std::lock_guard<std::mutex> guard(deviceLock);
    return ready;
}

int WaveOutPlayer::Write(int length, const void* data) {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (!ready || !data || length < 2) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t count = static_cast<size_t>(length) / frameBytes;
    // Of a block longer than the whole backlog only its newest part can stay.
    if (count > capacity) {
        bytes += (count - capacity) * frameBytes;
        count = capacity;
    }
    SDL_LockAudioDevice(device);
    if (backlogCount + count > capacity) {
        const size_t dropped = backlogCount + count - capacity;
        backlogFirst = (backlogFirst + dropped) % capacity;
        backlogCount -= dropped;
    }
    Queue(bytes, count);
    SDL_UnlockAudioDevice(device);
    return 0;
}

long WaveOutPlayer::Append(const void* data, size_t length) {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (!ready) return -1;
    if (!data) return 0;
    SDL_LockAudioDevice(device);
    const size_t count = std::min(length / frameBytes, capacity - backlogCount);
    Queue(static_cast<const uint8_t*>(data), count);
    SDL_UnlockAudioDevice(device);
    return static_cast<long>(count * frameBytes);
}

// Under the device's lock, with room for `count` frames: mono goes to both
// channels, each scaled by its own level.
size_t WaveOutPlayer::Queue(const uint8_t* bytes, size_t count) {
    const bool stereo = format.channels == 2;
    size_t at = (backlogFirst + backlogCount) % capacity;
    for (size_t i = 0; i < count; ++i) {
        int16_t left, right;
        std::memcpy(&left, bytes + i * frameBytes, 2);
        std::memcpy(&right, bytes + i * frameBytes + (stereo ? 2 : 0), 2);
        backlog[at * 2] = static_cast<int16_t>((left * leftGain) >> 16);
        backlog[at * 2 + 1] = static_cast<int16_t>((right * rightGain) >> 16);
        if (++at == capacity) at = 0;
    }
    backlogCount += count;
    return count;
}

void WaveOutPlayer::Pull(void* user, uint8_t* stream, int length) {
    auto* self = static_cast<WaveOutPlayer*>(user);
    const size_t capacity = self->capacity;
    const size_t wanted = static_cast<size_t>(length) / 4;
    const size_t taken = std::min(wanted, self->backlogCount);
    // The ring's pairs in at most two runs; silence after them.
    const size_t firstRun = std::min(taken, capacity - self->backlogFirst);
    std::memcpy(stream, &self->backlog[self->backlogFirst * 2], firstRun * 4);
    std::memcpy(stream + firstRun * 4, self->backlog.data(), (taken - firstRun) * 4);
    std::memset(stream + taken * 4, 0, static_cast<size_t>(length) - taken * 4);
    self->backlogFirst = (self->backlogFirst + taken) % capacity;
    self->backlogCount -= taken;
}

int WaveOutPlayer::SetVolume(int left, int right) {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (!ready) return 0;
    left = std::clamp(left, 0, 100);
    right = std::clamp(right, 0, 100);
    const uint32_t volume = static_cast<uint32_t>(left * 0xFFFF / 100) |
                            (static_cast<uint32_t>(right * 0xFFFF / 100) << 16);
    deviceVolume.store(volume);
    ApplyVolume(volume);
    volumePercent = left;
    return 1;
}

int WaveOutPlayer::VolumePercent() const {
    std::lock_guard<std::mutex> guard(deviceLock);
    return ready ? volumePercent : 0;
}

uint32_t WaveOutPlayer::QueuedBytes() const {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (!ready) return 0;
    SDL_LockAudioDevice(device);
    const size_t count = backlogCount;
    SDL_UnlockAudioDevice(device);
    return static_cast<uint32_t>(count * frameBytes);
}

void WaveOutPlayer::Close() {
    std::lock_guard<std::mutex> guard(deviceLock);
    ready = false;
    if (device != 0) {
        // Waits for the audio thread to leave Pull.
        SDL_CloseAudioDevice(device);
        device = 0;
        backlogFirst = backlogCount = 0;
    }
    if (subsystemTaken) {
        GiveBackSdlAudio();
        subsystemTaken = false;
    }
}

}  // namespace pipeline::audio
