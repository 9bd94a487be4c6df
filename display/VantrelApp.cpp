// vantrel, the display program: started by the wall server as
// "vantrel <screen id> \\.\Pipe\WallPipe<n>", it covers the monitor named
// "\\.\DISPLAY<screen id>" and shows the screen's commands on the display page.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "display/CommandLine.h"
#include "display/VantrelDlg.h"
#include "platform/process/Host.h"
#include "platform/system/Debug.h"
#include "platform/window/Monitors.h"

namespace {

// The monitor whose device name is exactly `deviceName`, in RandR order.
bool FindMonitor(const std::string& deviceName, platform::MonitorInfo& found) {
    const platform::CMonitors monitors;
    for (int i = 0; i < monitors.GetCount(); ++i) {
        platform::MonitorInfo info;
        if (monitors.GetMonitor(i).GetMonitorInfo(info) && info.deviceName == deviceName) {
            found = info;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went (the log's pipe, a peer's socket) costs a failed
    // write, not the screen; a fatal signal leaves a line in the log before
    // the process ends by it.
    if (const int error = platform::IgnoreBrokenPipe(); error != 0) {
        platform::MessageBox(std::string("vantrel: cannot ignore SIGPIPE: ") + std::strerror(error));
        return 1;
    }
    if (const int error = platform::ReportFatalSignals("vantrel"); error != 0) {
        platform::MessageBox(std::string("vantrel: cannot report fatal signals: ") + std::strerror(error));
        return 1;
    }
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const auto tokens = display::SplitCommandLine(arguments);
    if (!tokens) {
        platform::MessageBox("vantrel: command line longer than 255 characters");
        return 1;
    }
    // Without a screen id and a pipe name there is nothing to show.
    if (tokens->size() < 2) return 1;
    const std::string& screenId = (*tokens)[0];
    const std::string& pipeName = (*tokens)[1];

    // The monitor list is X's RandR list, so the window lives on X too.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        platform::MessageBox("vantrel: cannot open the X display");
        return 1;
    }
    const std::string deviceName = display::MonitorDeviceName(screenId);
    platform::MonitorInfo monitor;
    if (!FindMonitor(deviceName, monitor)) {
        platform::MessageBox("vantrel: no monitor " + deviceName);
        return 1;
    }

    display::CVantrelDlg dialog(screenId, pipeName, monitor);
    dialog.Create();
    gtk_main();
    dialog.Close();
    return dialog.ExitCode();
}
