// Talk-back: the operator's microphone sent to the loudspeakers of cameras
// and video servers. The page names destinations, then a start opens the
// microphone (8000 samples a second, 16-bit mono) and one multipart upload
// per destination; every captured block goes to every destination. A
// destination whose upload fails is stopped and reported to the page
// (AudioTransferFail with its source id).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pipeline/audio/AudioCapture.h"
#include "platform/thread/WorkerThread.h"
#include "utility/core/EventPath.h"
#include "utility/core/JobQueue.h"

namespace engine {
class CBasADPObject;
}

namespace korvane::talk {

constexpr int kMaxSources = 64;

struct AudioSourceRequest {
    int32_t sourceId = 0;
    std::string server;
    int32_t port = 0;
    std::string account;
    std::string password;
    std::string uri;
    int32_t connectTimeoutSeconds = 0;
};

class CTalkBack {
public:
    explicit CTalkBack(IEventPath& path);
    ~CTalkBack();
    CTalkBack(const CTalkBack&) = delete;
    CTalkBack& operator=(const CTalkBack&) = delete;

    // AddAudioTransferSource: queued until the next start; nothing connects.
    void AddSource(AudioSourceRequest request);
    // StartAudioTransfer: opens the microphone and connects every queued
    // destination; returns when every attempt has ended.
    void Start();
    // StopAudioTransfer / StopAllAudioTransfer: the microphone closes with
    // the last connected destination. Queued requests stay queued.
    void Stop(int32_t sourceId);
    void StopAll();
    // GetAudioTokenStatus: "id," for every connected destination, in slot order.
    std::string TokenStatus() const;

    // The send routine: one captured block to every destination. Called on
    // the capture's thread; public so a block of any length can be sent.
    void SendToAll(const uint8_t* data, size_t length);
    bool MicrophoneOpen() const { return capture.IsOpen(); }

private:
    struct AdapterDeleter {
        void operator()(engine::CBasADPObject* adapter) const;
    };
    using Adapter = std::unique_ptr<engine::CBasADPObject, AdapterDeleter>;
    struct Slot {
        Adapter engine;  // empty: the slot is free
        int32_t sourceId = 0;
        std::string uri;
        bool connected = false;
        bool connecting = false;
        bool stopping = false;
        bool failed = false;
    };

    void ConnectQueued();
    void Connect(std::unique_ptr<AudioSourceRequest> request);
    void StopWhere(bool all, int32_t sourceId);
    // Under sourcesLock: marks a slot failed and wakes the watcher.
    void MarkFailed(Slot& slot);
    void WatchFailures();

    IEventPath& path;
    CJobQueue<AudioSourceRequest> queue{0};
    std::mutex captureLock;  // opening and closing the microphone; taken before sourcesLock
    pipeline::audio::AudioCapture capture;
    mutable std::mutex sourcesLock;  // the slots, failed marks and ending
    std::array<Slot, kMaxSources> slots;
    std::condition_variable failureMarked;  // waited on with sourcesLock
    bool ending = false;
    platform::CWorkerThread failureWatcher;
};

}  // namespace korvane::talk
