// The machine's processor load: the busy share of all processors between two
// readings of the kernel's counters (/proc/stat), averaged over the last five
// samples. One sampler serves every control of the process, so its history
// outlives a watchdog run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::machine {

// Counters of the "cpu" line, in clock ticks since boot.
struct CpuTimes {
    uint64_t total = 0;  // every state a processor can be in
    uint64_t idle = 0;   // idle and waiting for input or output
};

// The "cpu" line of a /proc/stat text; nullopt when it is missing or bad.
std::optional<CpuTimes> ParseProcStat(std::string_view text);
// The counters now, from `path`.
std::optional<CpuTimes> ReadProcStat(const std::string& path = "/proc/stat");

class CCpuLoadSampler {
public:
    static constexpr int64_t kMinimumGapMs = 200;
    static constexpr int kRing = 5;

    using Reader = std::function<std::optional<CpuTimes>()>;
    using Clock = std::function<int64_t()>;  // milliseconds of a steady clock
    CCpuLoadSampler(Reader read, Clock nowMs);

    // Percent, the mean of the last five loads. The first sample gives 0 (it
    // only starts the history); a sample sooner than kMinimumGapMs after the
    // last gives the last mean again.
    int Sample();

private:
    Reader read;
    Clock nowMs;

    std::mutex historyLock;  // guards everything below
    int64_t lastSampleMs;
    std::optional<CpuTimes> last;
    std::array<int, kRing> loads{};
    int count = 0;
    int next = 0;
    int average = 0;
};

// The process's sampler, over /proc/stat and the monotonic clock.
CCpuLoadSampler& SharedCpuLoadSampler();

}  // namespace korvane::machine
