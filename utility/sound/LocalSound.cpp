// Beeps, local sounds and file plays over the pipeline's sound output (SDL)
// and MP3 decoder (mpg123); WAV files through the RIFF reader. Every player
// feeds the output as fast as it takes sound and waits for it to be heard,
// so a play's end is the end of its sound, as with the system's calls.
#include "utility/sound/LocalSound.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <thread>

#include "pipeline/audio/Mp3Decoder.h"
#include "pipeline/audio/WaveOutPlayer.h"
#include "platform/system/Debug.h"
#include "platform/avi/WaveFile.h"

namespace korvane::sound {

using pipeline::audio::Mp3Decoder;
using pipeline::audio::OutputFormat;
using pipeline::audio::WaveOutPlayer;

namespace {

constexpr int kWaitStepMs = 5;
constexpr int kFileBacklogMs = 500;
constexpr size_t kMp3ReadBytes = 8192;
constexpr size_t kMp3OutputBytes = 64 * 1024;
constexpr size_t kScratchFrames = 4096;
constexpr double kBeepLevel = 12000.0;

// A page's number text as the C library's atoi reads it: leading blanks, a
// sign and digits; 0 without digits.
int LeadingNumber(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

void SleepWhile(int ms, const std::atomic<bool>& keep) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    while (keep.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
}

// Hands `length` bytes to the output as it takes them; false when the
// output has no device or `keep` was cleared.
bool Push(WaveOutPlayer& out, const uint8_t* data, size_t length, const std::atomic<bool>& keep) {
    const size_t frame = static_cast<size_t>(out.Format().channels) * 2;
    size_t done = 0;
    while (done + frame <= length) {
        if (!keep.load()) return false;
        const long taken = out.Append(data + done, length - done);
        if (taken < 0) return false;
        done += static_cast<size_t>(taken);
        if (done + frame <= length) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    }
    return true;
}

// Returns once everything written has been played (or `keep` cleared).
void Drain(WaveOutPlayer& out, const std::atomic<bool>& keep) {
    while (keep.load() && out.QueuedBytes() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    // The device still plays the buffer it took last.
    SleepWhile(2 * 512 * 1000 / std::max(out.Format().rate, 1) + 20, keep);
}

int PlayCount(int plays) { return plays < 0 ? 0 : std::max(plays, 1); }

// One device serves a whole series (a new one only when the format
// changes), so the pauses between plays are the device's own silence.
class Mp3Player final : public IFilePlayer {
public:
    Mp3Player() : input(kMp3ReadBytes), output(kMp3OutputBytes) {}
    bool Open(const std::string& file) override {
        path = file;  // read only when it plays
        return true;
    }
    void PlayAll(int plays, int intervalMs, const std::atomic<bool>& keep) override {
        for (int i = 0, n = PlayCount(plays); i < n && keep.load(); ++i) {
            std::FILE* file = std::fopen(path.c_str(), "rbe");
            if (!file) return;
            PlayOnce(file, keep);
            std::fclose(file);
            SleepWhile(intervalMs, keep);
        }
        out.reset();
    }

private:
    void PlayOnce(std::FILE* file, const std::atomic<bool>& keep) {
        Mp3Decoder decoder;
        bool more = true;
        while (more && keep.load()) {
            const size_t got = std::fread(input.data(), 1, input.size(), file);
            more = got > 0;
            const uint8_t* fed = input.data();
            size_t fedLength = got;
            // Until the decoder needs more input (at the end: until it is empty).
            for (;;) {
                size_t produced = 0;
                const Mp3Decoder::Result result =
                    decoder.Decode(fed, fedLength, output.data(), output.size(), produced);
                fed = nullptr;
                fedLength = 0;
                if (result == Mp3Decoder::Result::NewFormat) {
                    if (!out || out->Format().rate != decoder.Rate() || out->Format().channels != decoder.Channels()) {
                        if (out) Drain(*out, keep);
                        out.reset();
                        out = std::make_unique<WaveOutPlayer>(
                            OutputFormat{decoder.Rate(), decoder.Channels(), kFileBacklogMs});
                    }
                    continue;
                }
                if (result == Mp3Decoder::Result::Output) {
                    if (out && out->Ready() && !Push(*out, output.data(), produced, keep)) return;
                    continue;
                }
                if (result == Mp3Decoder::Result::Error) {
                    platform::DebugOutput("err = %s\n", decoder.ErrorText().c_str());
                    more = false;
                }
                break;
            }
        }
        if (out && out->Ready()) Drain(*out, keep);
    }

    std::string path;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    std::unique_ptr<WaveOutPlayer> out;
};

// The forms the output plays: PCM of 8 or 16 bits, one or two channels.
bool Playable(const platform::avi::WaveData& wave) {
    const auto& f = wave.format;
    return wave.sampleFormat == platform::avi::kWaveFormatPcm && (f.bitsPerSample == 8 || f.bitsPerSample == 16) &&
           (f.channels == 1 || f.channels == 2) && f.samplesPerSec >= 1000 && f.samplesPerSec <= 384000 &&
           f.blockAlign == f.channels * f.bitsPerSample / 8;
}

class WavPlayer final : public IFilePlayer {
public:
    bool Open(const std::string& path) override {
        wave = platform::avi::ReadWaveFile(path);
        if (wave && !Playable(*wave)) wave.reset();
        return wave.has_value();
    }
    void PlayAll(int plays, int intervalMs, const std::atomic<bool>& keep) override {
        if (!wave || PlayCount(plays) == 0) return;
        const OutputFormat format{static_cast<int>(wave->format.samplesPerSec), wave->format.channels, kFileBacklogMs};
        // The device stays open for the next series of the same format.
        if (!out || out->Format().rate != format.rate || out->Format().channels != format.channels) {
            out.reset();
            out = std::make_unique<WaveOutPlayer>(format);
        }
        if (!out->Ready()) return;  // a refused device ends the series
        for (int i = 0, n = PlayCount(plays); i < n && keep.load(); ++i) {
            if (PlayOnce(*out, keep)) Drain(*out, keep);
            SleepWhile(intervalMs, keep);
        }
    }

private:
    bool PlayOnce(WaveOutPlayer& out, const std::atomic<bool>& keep) {
        const std::vector<uint8_t>& samples = wave->samples;
        if (wave->format.bitsPerSample == 16) return Push(out, samples.data(), samples.size(), keep);
        // 8-bit samples are unsigned around 128.
        if (scratch.empty()) scratch.resize(kScratchFrames * 2);
        for (size_t at = 0; at < samples.size();) {
            const size_t n = std::min(samples.size() - at, kScratchFrames * 2);
            for (size_t i = 0; i < n; ++i) {
                const int16_t value = static_cast<int16_t>((samples[at + i] - 128) << 8);
                scratch[2 * i] = static_cast<uint8_t>(value & 0xFF);
                scratch[2 * i + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
            }
            if (!Push(out, scratch.data(), n * 2, keep)) return false;
            at += n;
        }
        return true;
    }

    std::optional<platform::avi::WaveData> wave;
    std::vector<uint8_t> scratch;
    std::unique_ptr<WaveOutPlayer> out;
};

}  // namespace

std::unique_ptr<IFilePlayer> MakeMp3Player() { return std::make_unique<Mp3Player>(); }
std::unique_ptr<IFilePlayer> MakeWavPlayer() { return std::make_unique<WavPlayer>(); }

// ---- the file player of PlayAudioFile

CAudioFilePlayer::~CAudioFilePlayer() { Stop(); }

bool CAudioFilePlayer::Open(const std::string& path) {
    std::lock_guard guard(playerLock);
    if (worker.IsRunning()) return false;
    player.reset();
    if (path.size() < 3) return false;
    // The extension as written: "MP3" is not "mp3".
    const std::string extension = path.substr(path.size() - 3);
    if (extension == "mp3")
        player = MakeMp3Player();
    else if (extension == "wav")
        player = MakeWavPlayer();
    else
        return false;
    return player->Open(path);
}

bool CAudioFilePlayer::Play(int plays, int intervalMs) {
    std::lock_guard guard(playerLock);
    if (!player || worker.IsRunning()) return false;
    keep = true;
    IFilePlayer* current = player.get();
    return worker.Start([this, current, plays, intervalMs] { current->PlayAll(plays, intervalMs, keep); });
}

void CAudioFilePlayer::Stop() {
    keep = false;
    worker.Wait();
    std::lock_guard guard(playerLock);
    player.reset();
}

// ---- the control's three sounds

CLocalSound::~CLocalSound() {
    closing = true;
    alive = false;
    files.Stop();
    beepWorker.Wait();
    localWorker.Wait();
}

void CLocalSound::PlaySystemSound(const std::string& count, const std::string& durationMs,
                                  const std::string& intervalMs) {
    const int beeps = LeadingNumber(count), duration = LeadingNumber(durationMs), interval = LeadingNumber(intervalMs);
    // A series that runs already is left as it is.
    beepWorker.Start([this, beeps, duration, interval] { Beeps(beeps, duration, interval); });
}

void CLocalSound::Beeps(int count, int durationMs, int intervalMs) {
    if (count <= 0) return;
    WaveOutPlayer out(OutputFormat{kBeepRate, 1, kFileBacklogMs});
    std::vector<int16_t> tone(kScratchFrames);
    uint64_t phase = 0;  // frames since the first beep: the tone stays continuous
    for (int i = 0; i < count; ++i) {
        int64_t frames = int64_t{std::max(durationMs, 0)} * kBeepRate / 1000;
        while (frames > 0 && !closing.load()) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(frames, kScratchFrames));
            for (size_t k = 0; k < n; ++k, ++phase)
                tone[k] = static_cast<int16_t>(
                    std::lround(kBeepLevel * std::sin(2.0 * std::numbers::pi * kBeepHz * static_cast<double>(phase) / kBeepRate)));
            if (!out.Ready() || !Push(out, reinterpret_cast<const uint8_t*>(tone.data()), n * 2, alive)) break;
            frames -= static_cast<int64_t>(n);
        }
        if (out.Ready()) Drain(out, alive);
        SleepWhile(intervalMs, alive);
        if (closing.load() || path.Closing()) break;
    }
}

void CLocalSound::PlayLocalSound(const std::string& filePath, const std::string& count) {
    const int plays = LeadingNumber(count);
    localWorker.Start([this, filePath, plays] { LocalSound(filePath, plays); });
}

void CLocalSound::LocalSound(std::string filePath, int count) {
    WavPlayer player;
    for (int i = 0; i < count; ++i) {
        // Each play reads the file again; one that cannot be read passes.
        if (player.Open(filePath)) player.PlayAll(1, 0, alive);
        if (closing.load() || path.Closing()) break;
    }
}

bool CLocalSound::PlayAudioFile(const std::string& filePath, int32_t plays, int32_t /*durationMs*/,
                                int32_t intervalMs) {
    std::lock_guard guard(filesLock);
    if (files.IsPlaying()) return false;
    if (!files.Open(filePath)) return false;
    // Started or not, the page is told it started.
    files.Play(std::min(plays, kMaxFilePlays), intervalMs);
    return true;
}

}  // namespace korvane::sound
