// Server event receiving: one long GET of /Media/Message on a server, its
// messages turned into the page's event JSON and handed to the page in
// batches, the control's own ServerConnect / ServerLoss / ServerRecovery
// messages, reconnects every 5 seconds after a loss, and the watcher that
// reports changes of the PC's time zone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/thread/WorkerThread.h"
#include "utility/core/EventPath.h"

namespace engine {
class CBasADPObject;
}

namespace korvane::events {

// How the page wants event times written.
struct FormSettings {
    int32_t timeFormat = 0;      // 2: time only; anything else date and time
    bool showLocalTime = false;
};

// Converts one server message into its fields of the receive envelope and
// adds the number of its event elements to `eventCount`; false for a text
// that is no message (it is then dropped).
using MessageForm =
    std::function<bool(std::string_view xml, const FormSettings& settings, std::string& fields, int32_t& eventCount)>;

// The control's window timer that paces batched delivery (timer 1).
class IBatchTimer {
public:
    virtual ~IBatchTimer() = default;
    virtual void StartBatchTimer(uint32_t periodMs) = 0;
    virtual void StopBatchTimer() = 0;
};

// What the time-zone watcher compares: the zone's standard offset in seconds
// and whether the zone observes daylight saving at all.
struct ZoneReading {
    int32_t offsetSeconds = 0;
    bool observesDaylight = false;
};
ZoneReading ReadLocalZone();

// A link counts as lost after this long with nothing but empty fetches.
class SilenceWatch {
public:
    explicit SilenceWatch(uint64_t limitMs) : limitMs(limitMs) {}
    // A message came: the silence ends.
    void Heard() { started = false; }
    // An empty fetch at `nowMs`; true once the silence has lasted the limit.
    bool Quiet(uint64_t nowMs) {
        if (!started) {
            started = true;
            since = nowMs;
            return false;
        }
        return nowMs - since >= limitMs;
    }

private:
    uint64_t limitMs;
    uint64_t since = 0;
    bool started = false;
};

struct ReceiverSettings {
    MessageForm form;
    IBatchTimer* timer = nullptr;
    // Milliseconds of a steady clock (silence and reconnect pacing).
    std::function<uint64_t()> nowMs;
    // Seconds since 1970 for the Time of the control's own messages.
    std::function<int64_t()> nowSeconds;
    std::function<ZoneReading()> readZone = ReadLocalZone;
    // Makes the message channel (the engine's adapter unless given); null when it cannot.
    std::function<engine::CBasADPObject*()> makeChannel;
    uint64_t silenceLimitMs = 30000;
    uint64_t reconnectDelayMs = 5000;
    uint32_t zoneCheckPasses = 16;  // 200 ms passes between two zone checks
};

class CEventReceiver {
public:
    CEventReceiver(IEventPath& path, ReceiverSettings settings);
    ~CEventReceiver();
    CEventReceiver(const CEventReceiver&) = delete;
    CEventReceiver& operator=(const CEventReceiver&) = delete;

    // StartEventReceive: the empty text; the outcome arrives as events.
    std::string Start(const std::string& server, int32_t port, const std::string& account,
                      const std::string& password);
    // StartEventReceive2: also the time format (decimal text) and the batch
    // period in milliseconds (0: every message at once).
    std::string Start2(const std::string& server, int32_t port, const std::string& account,
                       const std::string& password, const std::string& timeFormat, int16_t timerMs);
    // StopEventReceive: always clears the flags, waits (serving the window's
    // messages) for every thread and tears the channel down.
    void Stop();
    // The first half of Stop, for a stop asked from inside an event that a
    // worker of this receiver still waits on: clears the flags without
    // waiting; Stop finishes it once the event has returned.
    void RequestStop();
    // ShowLocalTIme.
    void ShowLocalTime(int32_t enable);
    // The time settings event texts are written with now.
    FormSettings Form() const;

    // Window thread, WM_USER+500: the batch to fire, or nothing when no
    // message waits.
    std::optional<std::string> TakeBatch();
    // Window thread, timer 1: asks for a delivery while receiving is wanted.
    void OnBatchTimer();

    bool Receiving() const { return receiveWanted; }

private:
    struct Target {
        std::string server, account, password;
        int32_t port = 0;
    };
    enum class Own { Connect, Loss, Recovery };

    void StartCommon(const std::string& server, int32_t port, const std::string& account,
                     const std::string& password);
    void FirstRun();
    void Reconnect();
    void Watch();
    // Runs the fetch loop on the current channel until silence, a lost link,
    // a stop or the close; false when it ended because of the close.
    bool ReceiveLoop();
    bool OpenChannel(bool connect);  // new channel from the stored target
    bool Connect();                  // connects and starts the channel's stream
    // A start has given a new target since the channel was made.
    bool TargetChanged() const;
    void CloseChannel();
    void DropPending();
    void SendOwn(Own kind);
    void SendEvent(std::string_view text);
    void RestartTimer();
    bool Going() const;

    IEventPath& path;
    ReceiverSettings settings;

    mutable std::mutex targetLock;  // guards target, its generations and form settings
    Target target;
    uint64_t targetGeneration = 0;   // counts the starts
    uint64_t channelGeneration = 0;  // the target the channel was made from
    FormSettings form;
    std::atomic<int32_t> timerPeriod{0};

    std::mutex pendingLock;  // guards pending, pendingCount and formFields
    std::string pending;
    std::string formFields;
    int32_t pendingCount = 0;

    // The channel is the running receive thread's, or the stopper's once
    // they end; the lock lets a stop wake a read on its open stream.
    std::mutex channelLock;
    engine::CBasADPObject* channel = nullptr;
    bool streaming = false;
    std::atomic<bool> receiveWanted{false};
    std::atomic<bool> firstRunning{false};
    std::atomic<bool> reconnectRunning{false};
    std::atomic<bool> watcherWanted{false};

    int32_t lastOffset = -1;
    int16_t lastDaylight = -1;

    platform::CWorkerThread firstRun;
    platform::CWorkerThread reconnect;
    platform::CWorkerThread watcher;
};

}  // namespace korvane::events
