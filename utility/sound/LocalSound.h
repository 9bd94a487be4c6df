// Alarm sounds on the operator's PC: a series of 750 Hz beeps, a series of
// plays of a WAV file, and a series of plays of an MP3 or WAV file with a
// pause after each. Each plays on a worker of its own; the page hears no
// more of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread/WorkerThread.h"
#include "utility/core/EventPath.h"

namespace korvane::sound {

constexpr int kBeepHz = 750;
constexpr int kBeepRate = 44100;
constexpr int kMaxFilePlays = 10;

// One kind of sound file: opened once, then played a number of times.
class IFilePlayer {
public:
    virtual ~IFilePlayer() = default;
    virtual bool Open(const std::string& path) = 0;
    // `plays` plays (0 counts as 1, below 0 none), each followed by
    // `intervalMs` of silence, until `keep` is cleared.
    virtual void PlayAll(int plays, int intervalMs, const std::atomic<bool>& keep) = 0;
};
std::unique_ptr<IFilePlayer> MakeMp3Player();
std::unique_ptr<IFilePlayer> MakeWavPlayer();

// The file player of PlayAudioFile: the kind by the path's extension, one
// play series at a time.
class CAudioFilePlayer {
public:
    CAudioFilePlayer() = default;
    ~CAudioFilePlayer();
    bool Open(const std::string& path);
    bool Play(int plays, int intervalMs);
    void Stop();
    bool IsPlaying() const { return worker.IsRunning(); }

private:
    std::mutex playerLock;  // player
    std::unique_ptr<IFilePlayer> player;
    std::atomic<bool> keep{false};
    platform::CWorkerThread worker;
};

class CLocalSound {
public:
    explicit CLocalSound(IEventPath& path) : path(path) {}
    ~CLocalSound();
    CLocalSound(const CLocalSound&) = delete;
    CLocalSound& operator=(const CLocalSound&) = delete;

    // PlaySystemSound: count beeps of durationMs, each followed by intervalMs.
    void PlaySystemSound(const std::string& count, const std::string& durationMs, const std::string& intervalMs);
    // PlayLocalSound: a WAV file, count times.
    void PlayLocalSound(const std::string& filePath, const std::string& count);
    // PlayAudioFile: false while a file plays or when the file cannot be
    // opened (a WAV file is read now; an MP3 file only when it plays).
    bool PlayAudioFile(const std::string& filePath, int32_t plays, int32_t durationMs, int32_t intervalMs);

    bool BeepsRunning() const { return beepWorker.IsRunning(); }
    bool LocalSoundRunning() const { return localWorker.IsRunning(); }
    bool FilePlaying() const { return files.IsPlaying(); }

private:
    void Beeps(int count, int durationMs, int intervalMs);
    void LocalSound(std::string filePath, int count);

    IEventPath& path;
    std::atomic<bool> closing{false};  // the workers end after their current sound
    std::atomic<bool> alive{true};     // cleared when the control goes: sounds stop at once
    platform::CWorkerThread beepWorker;
    platform::CWorkerThread localWorker;
    std::mutex filesLock;  // PlayAudioFile as a whole
    CAudioFilePlayer files;
};

}  // namespace korvane::sound
