// Task indexes of the asynchronous methods: counted per kind from 1 to
// 65535 and round to 1 again, so 0 only ever means "nothing started".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace korvane {

enum class TaskKind { UrlCommand = 0, SearchDevice = 1, SnapshotFile = 2, SnapshotBuffer = 3 };
inline constexpr int kTaskKinds = 4;
// A URL this long or longer starts nothing.
inline constexpr size_t kLongestTaskUrl = 2047;

class CTaskIndexes {
public:
    // The next index of the kind; 0, and nothing counted, for a URL that is too long.
    int32_t Next(TaskKind kind, const std::string& url) {
        if (url.size() > kLongestTaskUrl) return 0;
        Counter& c = counters[static_cast<int>(kind)];
        std::lock_guard lock(c.lock);
        c.last = c.last < 65535 ? c.last + 1 : 1;
        return c.last;
    }
    // For tests that start near the wrap.
    void SetLast(TaskKind kind, int32_t last) {
        Counter& c = counters[static_cast<int>(kind)];
        std::lock_guard lock(c.lock);
        c.last = last;
    }

private:
    struct Counter {
        std::mutex lock;
        int32_t last = 0;
    };
    Counter counters[kTaskKinds];
};

}  // namespace korvane
