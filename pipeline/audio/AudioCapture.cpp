// SDL2 stands in for the wave-input device. SDL hands over its own buffer of
// the asked size, so nothing circulates here and nothing is allocated per
// block; the callback gets exactly the bytes SDL captured.
#include "pipeline/audio/AudioCapture.h"

#include <SDL2/SDL.h>

#include "pipeline/audio/SdlAudio.h"

namespace pipeline::audio {

AudioCapture::~AudioCapture() { Close(); }

bool AudioCapture::Open(DataCallback dataCallback) {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (device != 0) return false;
    if (!subsystemTaken) {
        if (!TakeSdlAudio()) return false;
        subsystemTaken = true;
    }
    callback = std::move(dataCallback);
    SDL_AudioSpec want{};
    want.freq = kCaptureRate;
    want.format = AUDIO_S16LSB;
    want.channels = 1;
    want.samples = static_cast<uint16_t>(kCaptureBlockBytes / 2);
    want.callback = &AudioCapture::Captured;
    want.userdata = this;
    SDL_AudioSpec have{};
    device = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
    if (device == 0) {
        GiveBackSdlAudio();
        subsystemTaken = false;
        return false;
    }
    return true;
}

bool AudioCapture::Start() {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (device == 0) return false;
    SDL_PauseAudioDevice(device, 0);
    return SDL_GetAudioDeviceStatus(device) == SDL_AUDIO_PLAYING;
}

void AudioCapture::Captured(void* user, uint8_t* stream, int length) {
    auto* self = static_cast<AudioCapture*>(user);
    if (length > 0 && self->callback) self->callback(stream, static_cast<size_t>(length));
}

void AudioCapture::Close() {
    std::lock_guard<std::mutex> guard(deviceLock);
    if (device != 0) {
        // Waits for the device's thread to leave Captured.
        SDL_CloseAudioDevice(device);
        device = 0;
    }
    if (subsystemTaken) {
        GiveBackSdlAudio();
        subsystemTaken = false;
    }
}

bool AudioCapture::IsOpen() const {
    std::lock_guard<std::mutex> guard(deviceLock);
    return device != 0;
}

}  // namespace pipeline::audio
