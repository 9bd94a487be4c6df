// Monitor snapshots read with RandR 1.5's monitor list (XRRGetMonitors), so
// that monitors defined with `xrandr --setmonitor` count like real outputs.
// Xlib bounds no wait for a display's answer, so the read runs on a thread
// of its own that the caller waits for with a time-out.
#include "platform/window/Monitors.h"

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#if __has_include(<X11/extensions/Xrandr.h>)
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#define DORIVAN_HAVE_XRANDR 1
#endif

namespace platform {

namespace {

#ifdef DORIVAN_HAVE_XRANDR
std::vector<MonitorInfo> ReadRandrMonitors(const char* name) {
    std::vector<MonitorInfo> result;
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return result;
    // Without RandR 1.5 XRRGetMonitors would raise a protocol error, whose
    // default handler ends the process: ask for the version first.
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
        if (list != nullptr) {
            for (int i = 0; i < count; ++i) {
                MonitorInfo info;
                char text[32];
                std::snprintf(text, sizeof text, "\\\\.\\DISPLAY%d", i + 1);
                info.deviceName = text;
                info.primary = list[i].primary != 0;
                info.left = list[i].x;
                info.top = list[i].y;
                info.right = list[i].x + list[i].width;
                info.bottom = list[i].y + list[i].height;
                result.push_back(std::move(info));
            }
            XRRFreeMonitors(list);
        }
    }
    XCloseDisplay(display);
    return result;
}
#else
std::vector<MonitorInfo> ReadRandrMonitors(const char*) { return {}; }
#endif

}  // namespace

// One read on its reader thread, shared by every caller that waits for it.
struct PendingMonitorRead {
    std::string display;
    std::mutex lock;  // guards finished and monitors
    std::condition_variable done;
    bool finished = false;
    std::vector<MonitorInfo> monitors;
};

namespace {

// The read of a display still under way, if any. Never destroyed: a reader
// left behind may end during the process's exit.
struct UnfinishedRead {
    std::mutex lock;  // guards read
    std::shared_ptr<PendingMonitorRead> read;
};
UnfinishedRead& Unfinished() {
    static auto* unfinished = new UnfinishedRead;
    return *unfinished;
}

// The read under way for this display, or a new one on a thread of its own;
// nullptr when no thread can be had.
std::shared_ptr<PendingMonitorRead> StartOrJoin(const char* display) {
    UnfinishedRead& unfinished = Unfinished();
    std::lock_guard<std::mutex> guard(unfinished.lock);
    if (unfinished.read && unfinished.read->display == display) return unfinished.read;
    auto read = std::make_shared<PendingMonitorRead>();
    read->display = display;
    try {
        std::thread([read] {
            std::vector<MonitorInfo> found = ReadRandrMonitors(read->display.c_str());
            {
                std::lock_guard<std::mutex> readGuard(read->lock);
                read->monitors = std::move(found);
                read->finished = true;
            }
            read->done.notify_all();
            UnfinishedRead& left = Unfinished();
            std::lock_guard<std::mutex> leftGuard(left.lock);
            if (left.read == read) left.read.reset();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    unfinished.read = read;
    return read;
}

}  // namespace

std::optional<std::vector<MonitorInfo>> CMonitorQuery::Read(std::chrono::milliseconds timeout) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return std::vector<MonitorInfo>{};
    if (cancelled) return std::nullopt;
    std::shared_ptr<PendingMonitorRead> read = StartOrJoin(name);
    if (!read) return std::nullopt;
    {
        std::lock_guard<std::mutex> guard(readLock);
        waiting = read;
    }
    std::optional<std::vector<MonitorInfo>> result;
    {
        std::unique_lock<std::mutex> guard(read->lock);
        if (read->done.wait_for(guard, timeout, [&] { return read->finished || cancelled; }) && read->finished)
            result = read->monitors;
    }
    std::lock_guard<std::mutex> guard(readLock);
    waiting.reset();
    return result;
}

void CMonitorQuery::Cancel() {
    cancelled = true;
    std::lock_guard<std::mutex> guard(readLock);
    if (!waiting) return;
    // Taken so that the waiter is either before its check or asleep.
    { std::lock_guard<std::mutex> readGuard(waiting->lock); }
    waiting->done.notify_all();
}

namespace {

long long Overlap(int a0, int a1, int b0, int b1) {
    const int low = a0 > b0 ? a0 : b0;
    const int high = a1 < b1 ? a1 : b1;
    return high > low ? static_cast<long long>(high) - low : 0;
}

long long Gap(int a0, int a1, int b0, int b1) {
    if (a1 <= b0) return static_cast<long long>(b0) - a1;
    if (b1 <= a0) return static_cast<long long>(a0) - b1;
    return 0;
}

}  // namespace

bool CMonitor::GetMonitorInfo(MonitorInfo& out) const {
    if (!valid) return false;
    out = info;
    return true;
}

CMonitors::CMonitors() : CMonitors(CMonitorQuery().Read(kMonitorQueryTimeout).value_or(std::vector<MonitorInfo>{})) {}

CMonitors::CMonitors(std::vector<MonitorInfo> list) {
    monitors.reserve(list.size());
    for (auto& info : list) monitors.emplace_back(std::move(info));
}

CMonitor CMonitors::GetMonitor(int index) const {
    if (index < 0 || index >= GetCount()) throw std::invalid_argument("monitor index out of range");
    return monitors[static_cast<size_t>(index)];
}

CMonitor CMonitors::GetNearestMonitor(int left, int top, int right, int bottom) const {
    const CMonitor* best = nullptr;
    long long bestArea = -1;
    long long bestDistance = LLONG_MAX;
    for (const CMonitor& monitor : monitors) {
        MonitorInfo info;
        if (!monitor.GetMonitorInfo(info)) continue;
        const long long area =
            Overlap(left, right, info.left, info.right) * Overlap(top, bottom, info.top, info.bottom);
        const long long dx = Gap(left, right, info.left, info.right);
        const long long dy = Gap(top, bottom, info.top, info.bottom);
        const long long distance = dx * dx + dy * dy;
        if (area > bestArea || (area == 0 && bestArea == 0 && distance < bestDistance)) {
            best = &monitor;
            bestArea = area;
            bestDistance = distance;
        }
    }
    return best != nullptr ? *best : CMonitor();
}

}  // namespace platform
