// The page's and the program's waits for a core while the page's answer is awaited.
#include "display/PageSchedulerMarks.h"

#include <algorithm>

namespace display {

void CPageSchedulerMarks::Begin(SchedulerMark mark) {
    atAsk = std::move(mark);
    unseenWaits.clear();
}

void CPageSchedulerMarks::Follow(const SchedulerMark& now, int64_t nowUs) {
    std::map<int, UnseenWait> seen;
    for (const auto& [pid, threads] : now.page)
        for (const platform::ThreadTime& thread : threads) {
            UnseenWait wait{pid, thread.time.ranNs, thread.time.waitedNs, thread.runnable ? nowUs : 0};
            // Still waiting, and the kernel has counted nothing since: the
            // wait goes on from when it was first seen.
            const auto before = unseenWaits.find(thread.tid);
            if (thread.runnable && before != unseenWaits.end() && before->second.sinceUs != 0 &&
                before->second.pid == pid && before->second.ranNs == wait.ranNs &&
                before->second.waitedNs == wait.waitedNs)
                wait.sinceUs = before->second.sinceUs;
            seen.emplace(thread.tid, wait);
        }
    unseenWaits = std::move(seen);
}

int64_t CPageSchedulerMarks::KeptFromRunningUs(const SchedulerMark& now, int64_t elapsedUs, int64_t nowUs) const {
    const SchedulerMark& mark = atAsk;
    int64_t ownNs = 0;
    if (mark.own && now.own && now.own->waitedNs >= mark.own->waitedNs)
        ownNs = static_cast<int64_t>(now.own->waitedNs - mark.own->waitedNs);
    const int64_t elapsedNs = std::max<int64_t>(elapsedUs, 0) * 1000;
    int64_t pageNs = 0;
    for (const auto& [pid, threads] : now.page) {
        const auto before = std::find_if(mark.page.begin(), mark.page.end(),
                                         [pid = pid](const auto& entry) { return entry.first == pid; });
        if (before == mark.page.end()) continue;  // a process that came since answers for nothing asked
        uint64_t ran = 0, waited = 0;
        for (const platform::ThreadTime& thread : threads) {
            // A thread that came since: all its time is since the mark.
            platform::SchedulerTime start;
            for (const platform::ThreadTime& old : before->second)
                if (old.tid == thread.tid) start = old.time;
            if (thread.time.ranNs >= start.ranNs) ran += thread.time.ranNs - start.ranNs;
            if (thread.time.waitedNs >= start.waitedNs) waited += thread.time.waitedNs - start.waitedNs;
            if (const auto unseen = unseenWaits.find(thread.tid);
                unseen != unseenWaits.end() && unseen->second.pid == pid && unseen->second.sinceUs != 0)
                waited += static_cast<uint64_t>(std::max<int64_t>(nowUs - unseen->second.sinceUs, 0)) * 1000;
        }
        // An answer passes from thread to thread of the process, each of
        // which may wait for a core in turn: their waits together tell how
        // long the process was kept from running. What it ran counts as its
        // own time however its threads shared the cores, so a page that keeps
        // itself from running (more busy threads than cores) is still held
        // by its own script.
        const int64_t starved =
            std::min<int64_t>(static_cast<int64_t>(waited), std::max<int64_t>(elapsedNs - ran, 0));
        pageNs = std::max(pageNs, starved);
    }
    return std::min(std::max(ownNs, pageNs), elapsedNs) / 1000;
}

}  // namespace display
