// Monitor snapshots read with RandR 1.5's monitor list (XRRGetMonitors), so
// that monitors defined with `xrandr --setmonitor` count like real outputs.
#include "platform/Monitors.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#if __has_include(<X11/extensions/Xrandr.h>)
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#define DORIVAN_HAVE_XRANDR 1
#endif

namespace platform {

namespace {

#ifdef DORIVAN_HAVE_XRANDR
std::vector<MonitorInfo> ReadRandrMonitors() {
    std::vector<MonitorInfo> result;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return result;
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
std::vector<MonitorInfo> ReadRandrMonitors() { return {}; }
#endif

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

CMonitors::CMonitors() : CMonitors(ReadRandrMonitors()) {}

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
