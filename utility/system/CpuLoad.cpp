// The machine's processor load (see CpuLoad.h).
#include "utility/system/CpuLoad.h"

#include <charconv>

#include "platform/system/System.h"

namespace korvane::machine {

namespace {

// The file is a few kilobytes even on machines with hundreds of processors.
constexpr size_t kProcStatLimit = 1u << 20;

}  // namespace

std::optional<CpuTimes> ParseProcStat(std::string_view text) {
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice";
    // guest time is already counted in user and nice.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("cpu ")) continue;
        line.remove_prefix(4);
        uint64_t fields[8] = {};
        int taken = 0;
        while (taken < 8) {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            if (line.empty()) break;
            uint64_t value = 0;
            const auto [stop, fault] = std::from_chars(line.data(), line.data() + line.size(), value);
            if (fault != std::errc() || (stop != line.data() + line.size() && *stop != ' ')) return std::nullopt;
            fields[taken++] = value;
            line.remove_prefix(static_cast<size_t>(stop - line.data()));
        }
        if (taken < 4) return std::nullopt;  // user, nice, system and idle at least
        CpuTimes times;
        for (uint64_t field : fields) times.total += field;
        times.idle = fields[3] + fields[4];
        return times;
    }
    return std::nullopt;
}

std::optional<CpuTimes> ReadProcStat(const std::string& path) {
    const std::optional<std::string> text = platform::ReadFile(path, kProcStatLimit);
    if (!text) return std::nullopt;
    return ParseProcStat(*text);
}

CCpuLoadSampler::CCpuLoadSampler(Reader read, Clock nowMs)
    : read(std::move(read)), nowMs(std::move(nowMs)), lastSampleMs(this->nowMs()) {}

int CCpuLoadSampler::Sample() {
    std::lock_guard guard(historyLock);
    const int64_t now = nowMs();
    if (now - lastSampleMs < kMinimumGapMs) return average;
    const std::optional<CpuTimes> times = read();
    if (!times) return average;
    lastSampleMs = now;
    if (!last) {
        last = times;
        average = 0;
        return 0;
    }
    // Counters only grow; a smaller reading (processors taken offline) counts
    // as no time passed.
    const uint64_t total = times->total > last->total ? times->total - last->total : 0;
    const uint64_t idleGrowth = times->idle > last->idle ? times->idle - last->idle : 0;
    const uint64_t idle = idleGrowth < total ? idleGrowth : total;
    last = times;
    // Wide enough for any pair of counters a file may hold.
    const int load = total == 0 ? 0 : static_cast<int>(static_cast<unsigned __int128>(total - idle) * 100 / total);
    loads[static_cast<size_t>(next)] = load;
    next = (next + 1) % kRing;
    if (count < kRing) ++count;
    int sum = 0;
    for (int i = 0; i < count; ++i) sum += loads[static_cast<size_t>(i)];
    average = sum / count;
    return average;
}

CCpuLoadSampler& SharedCpuLoadSampler() {
    static CCpuLoadSampler sampler([] { return ReadProcStat(); }, [] { return platform::MonotonicMs(); });
    return sampler;
}

}  // namespace korvane::machine
