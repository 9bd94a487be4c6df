// The utility log (see UtilityLog.h).
#include "utility/http/UtilityLog.h"

#include <chrono>
#include <cstdio>

#include "base/Text.h"
#include "platform/fs/Paths.h"
#include "platform/system/System.h"

namespace korvane {

namespace {

constexpr size_t kMessageCharacters = 3071;  // a 3072-character buffer with its terminator

}  // namespace

std::string UtilityLogFolder() { return platform::MapDrivePath("C:\\CMS_UTILITY"); }

void UtilityLog(uint32_t writerId, int level, int sourceLine, int flag, std::string_view message) {
    std::string folder = UtilityLogFolder();
    if (!platform::FolderExists(folder)) return;
    if (flag != 0 || level < 0 || level > 5) return;
    folder = platform::JoinPath(folder, "EXPORT");
    if (!platform::FolderExists(folder)) return;

    std::string text = base::ValidUtf8(message, kMessageCharacters);
    platform::LocalTime now = platform::NowLocal();
    auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The tick count is a 32-bit millisecond counter that wraps, as the log's readers know it.
    int32_t tick = static_cast<int32_t>(static_cast<uint32_t>(ticks.count()));
    char head[96];
    std::snprintf(head, sizeof head, "\t#%d\t%4d-%02d-%02d %02d:%02d:%02d [%d] ", sourceLine, now.year, now.month,
                  now.day, now.hour, now.minute, now.second, tick);
    std::string line(static_cast<size_t>(level), '!');
    line += head;
    line += text;
    line += " \r\n";

    char name[16];
    std::snprintf(name, sizeof name, "%08x.log", writerId);
    // Appending, created when missing, never truncated; one write per line so
    // that writers sharing a file interleave only between lines.
    std::FILE* file = std::fopen(platform::JoinPath(folder, name).c_str(), "ab");
    if (!file) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    std::fclose(file);
}

}  // namespace korvane
