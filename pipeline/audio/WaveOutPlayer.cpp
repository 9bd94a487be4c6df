// SDL2 stands in for the wave-output device. The device has no volume of its
// own, so the levels scale the samples while they are spread to two channels.
#include "pipeline/audio/WaveOutPlayer.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace pipeline::audio {
namespace {

// Unset, the system's default level: full on both channels.
std::atomic<uint32_t> deviceVolume{0xFFFFFFFFu};
// SDL's subsystem counting is not safe across threads.
std::mutex sdlInitLock;

constexpr uint32_t kDefaultOpenVolume = 0x85858585u;  // about 52 % a channel

int PercentOf(uint32_t level16) { return static_cast<int>((level16 * 100 + 32767) / 65535); }

}  // namespace

uint32_t DeviceVolume() { return deviceVolume.load(); }
void SetDeviceVolume(uint32_t volume) { deviceVolume.store(volume); }

WaveOutPlayer::WaveOutPlayer() : stereo(kBlockBytes) {
    {
        std::lock_guard<std::mutex> guard(sdlInitLock);
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
        subsystemTaken = true;
    }
    SDL_AudioSpec want{};
    want.freq = kSampleRate;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = 512;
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
    const auto* samples = static_cast<const uint8_t*>(data);
    constexpr uint32_t kBacklogBytes = static_cast<uint32_t>(kBlockBytes) * kBlockCount * 2;
    for (int done = 0; done + 1 < length;) {
        const int piece = std::min(length - done, kBlockBytes) & ~1;
        const int count = piece / 2;
        if (SDL_GetQueuedAudioSize(device) + static_cast<uint32_t>(count) * 4 > kBacklogBytes) {
            SDL_ClearQueuedAudio(device);  // the device fell behind: start afresh
            return 0;
        }
        for (int i = 0; i < count; ++i) {
            int16_t sample;
            std::memcpy(&sample, samples + done + i * 2, 2);
            stereo[i * 2] = static_cast<int16_t>((sample * leftGain) >> 16);
            stereo[i * 2 + 1] = static_cast<int16_t>((sample * rightGain) >> 16);
        }
        SDL_QueueAudio(device, stereo.data(), static_cast<uint32_t>(count) * 4);
        done += piece;
    }
    return 0;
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
    return ready ? SDL_GetQueuedAudioSize(device) : 0;
}

void WaveOutPlayer::Close() {
    std::lock_guard<std::mutex> guard(deviceLock);
    ready = false;
    if (device != 0) {
        SDL_ClearQueuedAudio(device);
        SDL_CloseAudioDevice(device);
        device = 0;
    }
    if (subsystemTaken) {
        std::lock_guard<std::mutex> initGuard(sdlInitLock);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystemTaken = false;
    }
}

}  // namespace pipeline::audio
