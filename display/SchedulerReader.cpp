// The page watch's reading thread.
#include "display/SchedulerReader.h"

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/system/System.h"

namespace display {

namespace {

// The program file of the page's processes.
constexpr std::string_view kPageProgram = "WebKitWebProcess";

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Shared with the reading thread, which outlives the reader while a read hangs.
struct CSchedulerReader::Shared {
    mutable std::mutex lock;  // guards latest, stopping
    std::condition_variable wake;
    std::optional<SchedulerReading> latest;
    bool stopping = false;
};

CSchedulerReader::CSchedulerReader(Read read, std::chrono::milliseconds interval)
    : shared(std::make_shared<Shared>()) {
    std::thread([shared = shared, read = std::move(read), interval] {
        std::unique_lock<std::mutex> held(shared->lock);
        while (!shared->stopping) {
            held.unlock();
            SchedulerReading reading{read(), 0};
            reading.atUs = NowUs();
            held.lock();
            shared->latest = std::move(reading);
            shared->wake.wait_for(held, interval, [&] { return shared->stopping; });
        }
    }).detach();
}

CSchedulerReader::~CSchedulerReader() {
    const std::lock_guard<std::mutex> held(shared->lock);
    shared->stopping = true;
    shared->wake.notify_all();
}

std::optional<SchedulerReading> CSchedulerReader::Latest() const {
    // Held only while a reading is copied in or out, never during a read.
    const std::lock_guard<std::mutex> held(shared->lock);
    return shared->latest;
}

SchedulerMark CSchedulerReader::ReadPageAndThread(uint32_t windowThread) {
    SchedulerMark mark;
    mark.own = platform::OwnProcessThreadSchedulerTime(windowThread);
    // The view has no word for its process: its processes are this
    // program's children of the page's program file (one, or a few while a
    // document of another site is shown). An idle one waits for nothing.
    for (const int pid : platform::ChildProcessesNamed(kPageProgram))
        mark.page.emplace_back(pid, platform::ProcessSchedulerTimes(pid));
    return mark;
}

}  // namespace display
