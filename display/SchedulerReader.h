// Reads the scheduler accounting that the page watch judges by, on a thread
// of its own: the window thread only takes the newest reading and never
// waits for a read, which may hang for seconds in the kernel on a loaded
// machine (a read of a busy process's files waits on that process).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "display/PageSchedulerMarks.h"

namespace display {

// One reading, and when it was taken (monotonic microseconds, as the window
// thread's clock).
struct SchedulerReading {
    SchedulerMark mark;
    int64_t atUs = 0;
};

class CSchedulerReader {
public:
    using Read = std::function<SchedulerMark()>;
    // Reads with `read` every `interval`, the first time at once.
    CSchedulerReader(Read read, std::chrono::milliseconds interval);
    // Does not wait for a read under way: the reading thread ends after it.
    ~CSchedulerReader();
    CSchedulerReader(const CSchedulerReader&) = delete;
    CSchedulerReader& operator=(const CSchedulerReader&) = delete;

    // The newest reading, nullopt before the first; never waits for a read.
    std::optional<SchedulerReading> Latest() const;

    // The watch's own reading: the page's processes (this program's children
    // of the page's program file) and the thread `windowThread`.
    static SchedulerMark ReadPageAndThread(uint32_t windowThread);

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};

}  // namespace display
