// A user answering a GTK chooser on a test's own X server, with keys typed
// by xdotool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Waits for the window named `title`, gives it the keyboard and runs each
// xdotool step (a "type" takes the rest of its command line, so each step is
// a command of its own), as a user answering the chooser would. Keys that
// reach a dialog still being realized are lost, so until the chooser has
// returned the steps are given again (each answer gives the same result when
// given twice).
class ChooserAnswer {
public:
    ChooserAnswer(const std::string& display, const std::string& title, std::vector<std::string> steps) {
        std::string xdotool = "DISPLAY=" + display + " xdotool ";
        // A chooser that never shows leaves the search waiting: it gives up.
        std::string command = "DISPLAY=" + display + " timeout 60 xdotool search --sync --onlyvisible --name '^" +
                              title + "$' windowfocus sleep 1.5";
        for (const std::string& step : steps) command += " && " + xdotool + step + " && sleep 0.3";
        worker = std::thread([this, command] {
            for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
                std::system(command.c_str());
                for (int wait = 0; wait < 30 && !answered; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    // The chooser has returned.
    void Answered() {
        answered = true;
        worker.join();
    }

private:
    std::atomic<bool> answered{false};
    std::thread worker;
};

}  // namespace testing_support
