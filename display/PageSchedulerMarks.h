// The kernel's scheduler accounting of the page's processes (each thread)
// and of the program's thread that takes their answers, marked when the page
// is asked for an answer and followed while the answer is awaited: how long
// the page, or the program on its side, was kept from running meanwhile.
// Time it was kept from a core is no silence of the page's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/process/SchedulerTime.h"

namespace display {

// What the scheduler had counted of the page's processes (each thread) and
// of the program's thread that takes their answers, at a moment.
struct SchedulerMark {
    std::optional<platform::SchedulerTime> own;
    std::vector<std::pair<int, std::vector<platform::ThreadTime>>> page;
};

class CPageSchedulerMarks {
public:
    // A new question to the page: `mark` was taken as it was asked.
    void Begin(SchedulerMark mark);
    // Follows the page's threads while its answer is awaited; `now` is a
    // mark taken at `nowUs` (monotonic microseconds).
    void Follow(const SchedulerMark& now, int64_t nowUs);
    // Of `elapsedUs` since the question, how long the page's process, or the
    // program's thread that takes its answers, waited for a core; `now` is
    // the mark taken at `nowUs`, the end of that time.
    int64_t KeptFromRunningUs(const SchedulerMark& now, int64_t elapsedUs, int64_t nowUs) const;

private:
    // A wait the kernel has not counted yet: a page thread seen waiting for
    // a core, with its run and wait times standing still, since `sinceUs`.
    struct UnseenWait {
        int pid = 0;
        uint64_t ranNs = 0, waitedNs = 0;
        int64_t sinceUs = 0;  // 0: not waiting when last seen
    };

    SchedulerMark atAsk;
    std::map<int, UnseenWait> unseenWaits;  // by thread id, since the question
};

}  // namespace display
