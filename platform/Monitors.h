// A snapshot of the monitors attached to the X display, in RandR order and
// numbered from 1 ("\\.\DISPLAY1" is the first). The wall server describes its
// screens with it and the display program finds its monitor with it. Without
// an X display (or without DISPLAY) there are no monitors.
#pragma once

#include <string>
#include <vector>

namespace platform {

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

    bool IsValid() const { return valid; }
    // False for an empty entry (whose information cannot be read).
    bool GetMonitorInfo(MonitorInfo& out) const;

private:
    MonitorInfo info;
    bool valid = false;
};

class CMonitors {
public:
    // Takes the snapshot from the display named by DISPLAY.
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
