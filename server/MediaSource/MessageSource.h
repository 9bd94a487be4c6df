// The "//Message" source: the event channel of management clients. Besides
// the queues and id sets of every source it keeps the subscribers' roles and
// runs the live-check thread, which queues a live check (command 9) as soon
// as it starts and then every 10 s.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "server/MediaSource/BaseMediaSource.h"
#include "platform/sync/Event.h"

namespace wall {

class CMessageSource : public CBaseMediaSource {
public:
    static constexpr uint32_t kLiveCheckMs = 10000;
    static constexpr int32_t kTypeMessage = 30;
    static constexpr int32_t kTypeEvent = 31;

    CMessageSource(platform::iocp::CompletionObject* io, uint32_t serviceId);
    ~CMessageSource() override;

    int StartSource() override;
    void RequestStopSource() override;
    void StopSource() override;
    int IsSourceStarted() override;

    // Queues an event (31) or another message (30) for delivery; anything
    // else is dropped. With nobody to deliver to, nothing is queued.
    PushResult PushFrame(int32_t type, const void* bytes, uint32_t length) override;
    int RemoveClient(uint32_t clientId) override;
    int SetRole(const std::string& role, uint32_t clientId) override;
    void RemoveRole(const std::string& role) override;
    int FindRole(const std::string& role, uint32_t* clientId) const override;
    void OnSourceNotice(uint32_t sourceId, int32_t number, int32_t state) override {}
    // The server's one event channel outlives its subscribers.
    bool ClosesWhenIdle() const override { return false; }

    // Test seam: the live-check period of sources started from now on.
    static void SetLiveCheckPeriodForTest(uint32_t ms);

private:
    void LiveCheckThread(uint32_t periodMs);
    void JoinThread();

    std::map<std::string, uint32_t> roles;
    std::thread liveCheckThread;
    platform::Event stopEvent{true, false};
    std::atomic<bool> running{false};
    bool stopped = false;  // a stopped source is being removed: never restarted
};

}  // namespace wall
