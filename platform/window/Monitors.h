// A snapshot of the monitors attached to the X display, in RandR order and
// numbered from 1 ("\\.\DISPLAY1" is the first). The wall server describes its
// screens with it and the display program finds its monitor with it. Without
// an X display (or without DISPLAY) there are no monitors.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// How long a snapshot waits for the display to answer.
inline constexpr std::chrono::milliseconds kMonitorQueryTimeout{5000};

struct MonitorInfo {
    std::string deviceName;  // "\\.\DISPLAY" followed by the 1-based number
    bool primary = false;
    // Desktop coordinates; right and bottom are exclusive.
    int left = 0, top = 0, right = 0, bottom = 0;
};

// One monitor of a snapshot; an empty entry has no information.
class CMonitor {
public:
    CMonitor() = default;
    explicit CMonitor(MonitorInfo info) : info(std::move(info)), valid(true) {}
    virtual ~CMonitor() = default;

    // False for an empty entry (whose information cannot be read).
    bool GetMonitorInfo(MonitorInfo& out) const;

private:
    MonitorInfo info;
    bool valid = false;
};

struct PendingMonitorRead;

// Reads the monitor list of the display named by DISPLAY, giving up when
// the display does not answer in time or when told to: a display that
// accepts its connection and never answers would otherwise hold the reader
// for good. The read itself runs on a thread of its own; one that never
// ends is left behind, and later reads of the same display wait for it
// instead of starting another.
class CMonitorQuery {
public:
    CMonitorQuery() = default;
    CMonitorQuery(const CMonitorQuery&) = delete;
    CMonitorQuery& operator=(const CMonitorQuery&) = delete;

    // The monitors (none without a display, or when it refuses us or lacks
    // RandR 1.5), or nothing when the display did not answer within
    // `timeout` or Cancel came first. One Read at a time.
    std::optional<std::vector<MonitorInfo>> Read(std::chrono::milliseconds timeout);
    // From any thread: a Read in progress gives up at once, and so does
    // every later one.
    void Cancel();

private:
    std::mutex readLock;  // guards waiting
    std::shared_ptr<PendingMonitorRead> waiting;  // what the Read in progress waits for
    std::atomic<bool> cancelled{false};
};

class CMonitors {
public:
    // Takes the snapshot from the display named by DISPLAY; a display that
    // does not answer within kMonitorQueryTimeout has no monitors.
    CMonitors();
    // A given list, for callers that know their monitors (and tests).
    explicit CMonitors(std::vector<MonitorInfo> monitors);
    virtual ~CMonitors() = default;

    int GetCount() const { return static_cast<int>(monitors.size()); }
    // A copy of entry `index`; throws std::invalid_argument outside 0..count-1.
    CMonitor GetMonitor(int index) const;
    // The monitor that shares the largest area with the rectangle, else the
    // one nearest to it; an empty CMonitor when there are none.
    CMonitor GetNearestMonitor(int left, int top, int right, int bottom) const;

private:
    std::vector<CMonitor> monitors;
};

}  // namespace platform
