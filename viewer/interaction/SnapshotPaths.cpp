// Snapshot folders and names of the viewer control.
#include "viewer/interaction/SnapshotPaths.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/Codec.h"
#include "base/LocalTime.h"
#include "platform/fs/Paths.h"

namespace viewer {

// Takes a snapshot from a page's request to a file under its final name. TakeSnapshot resolves the
// folder and caption, has the host write the picture into the pictures folder, builds the final
// name from the base name the host returns, and lets PlaceSnapshot copy the file over and remove
// the first one. The same extension must end both names, or the written picture would not be
// found. Each call posts one notice, for success or failure, and leaves the request's details in
// SnapshotState.
std::string_view SnapshotExtension(int format) {
    switch (format) {
    case 1: return ".jpg";
    case 2: return ".gif";
    case 3: return ".tiff";
    case 4: return ".png";
    default: return ".bmp";
    }
}

std::string DecodePageText(std::string_view text) {
    std::string decoded = base::UrlDecode(text, true);
    size_t characters = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
        if ((static_cast<unsigned char>(decoded[i]) & 0xC0) == 0x80) continue;
        // The test runs on a character's first byte, so the cut falls before character 256 and
        // keeps the whole of character 255. The limit is not in bytes: 255 two-byte characters
        // keep 510.
        if (characters == kSnapshotTextLimit) {
            decoded.resize(i);
            break;
        }
        ++characters;
    }
    return decoded;
}

static std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// Only the page's text is URL-decoded; a percent sign in the local pictures folder stays as it is.
std::string SnapshotFolder(std::string_view pageFolder, std::string_view picturesFolder) {
    if (pageFolder.empty()) return WithSlash(std::string(picturesFolder));
    return WithSlash(platform::ResolveFolder(DecodePageText(pageFolder), picturesFolder));
}

std::string PicturesFolder() {
    if (const char* pictures = std::getenv("XDG_PICTURES_DIR"); pictures && *pictures) return pictures;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    std::error_code error;
    for (const char* name : {"Pictures", "Desktop"}) {
        std::string folder = platform::JoinPath(home, name);
        // The error_code overload makes a missing or unreadable folder count as "no" instead of
        // throwing.
        if (std::filesystem::is_directory(folder, error)) return folder;
    }
    return home;
}

static std::string TimeText(int64_t seconds, bool enableDaylightSaving) {
    base::LocalCalendar local = base::LocalCalendarAt(seconds);
    char text[32];
    if (!enableDaylightSaving && local.zone.daylight) {
        // Daylight saving off: the zone's standard offset all year.
        using namespace std::chrono;
        // This is local wall time carried in a UTC type, only to be split into date and clock:
        // 12:00 UTC with a standard offset of 60 minutes prints 13:00. floor, unlike a truncating
        // cast, keeps times before 1970 on the right day, so -1 becomes 23:59:59 of the day
        // before.
        sys_seconds at{std::chrono::seconds{seconds + int64_t(local.zone.standardOffsetMinutes) * 60}};
        sys_days day = floor<days>(at);
        year_month_day date{day};
        hh_mm_ss clock{at - day};
        std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02d", int(date.year()), unsigned(date.month()),
                      unsigned(date.day()), int(clock.hours().count()), int(clock.minutes().count()),
                      int(clock.seconds().count()));
        return text;
    }
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", local.year, local.month, local.day,
                  local.hour, local.minute, local.second);
    return text;
}

// With id 3, format 1 and no local time, "1700000000.042" ends as "Channel03__042.jpg"; the empty
// time part keeps both underscores. A base name without a point leaves the milliseconds empty.
std::string SnapshotFileName(std::string_view folder, const SnapshotIdentity& who,
                             std::string_view baseName, int format) {
    size_t point = baseName.find('.');
    std::string secondsText(baseName.substr(0, point));
    std::string millis(point == std::string_view::npos ? std::string_view{} : baseName.substr(point + 1));
    std::string timeText;
    if (who.showLocalTime) timeText = TimeText(std::strtoll(secondsText.c_str(), nullptr, 10), who.enableDaylightSaving);

    char channel[48];
    if (who.productName == "CMS")
        std::snprintf(channel, sizeof channel, "Channel%02d_%02d", who.sourceId, who.sourceDeviceId);
    else
        std::snprintf(channel, sizeof channel, "Channel%02d", who.id);
    std::string name = WithSlash(std::string(folder));
    name += channel;
    name += '_';
    name += timeText;
    name += '_';
    name += millis;
    name += SnapshotExtension(format);
    return name;
}

int CreateDirectoryPath(std::string_view path) {
    if (path.empty()) return 0;
    std::string folder = platform::MapDrivePath(path);
    return platform::CreateFolderTree(folder) ? 1 : 0;
}

// For example, 15.6 gives 16 and 15.4 gives 15, while 14.6 becomes 14.1 and gives 14; -2.6 gives
// -3.
int RoundCoordinate(double x) {
    return x >= 15.0 ? static_cast<int>(x + 0.5) : static_cast<int>(x - 0.5);
}

bool PlaceSnapshot(const std::string& temporaryPath, const std::string& finalPath) {
    std::error_code error;
    // Equal paths must stop here, since the remove at the end would delete the snapshot itself.
    if (temporaryPath == finalPath) return std::filesystem::exists(finalPath, error);
    std::string folder = std::filesystem::path(finalPath).parent_path().string();
    bool placed = false;
    if (folder.empty() || std::filesystem::is_directory(folder, error) || CreateDirectoryPath(folder)) {
        // A copy followed by a remove also works between file systems, where a rename fails.
        placed = std::filesystem::copy_file(temporaryPath, finalPath,
                                            std::filesystem::copy_options::overwrite_existing, error);
    }
    std::filesystem::remove(temporaryPath, error);
    return placed;
}

bool TakeSnapshot(int format, std::string_view fileFolder, std::string_view osdText, int timeFormat, int all,
                  const SnapshotIdentity& who, const std::string& picturesFolder, SnapshotHost& host,
                  SnapshotState& state) {
    // The low 16 bits carry the id and bit 16 marks success: id 3 posts 3 or 65539.
    const uint32_t failure = static_cast<uint32_t>(who.id), success = static_cast<uint32_t>(who.id) + 0x10000;
    if (picturesFolder.empty()) host.ReportError("Get Desktop Path Failed!!");
    state.folder = SnapshotFolder(fileFolder, picturesFolder);
    state.format = format;
    state.all = all;
    state.caption = DecodePageText(osdText);
    state.timeFormat = timeFormat;
    if (picturesFolder.empty() || !host.CanSnapshot()) {
        host.PostSaveImage(failure);
        return false;
    }
    std::string baseName = host.Snapshot2(format, state.caption, timeFormat, picturesFolder);
    if (baseName.empty()) {
        host.PostSaveImage(failure);
        return false;
    }
    std::string temporary = platform::JoinPath(picturesFolder, baseName + std::string(SnapshotExtension(format)));
    // The name is stored before the notice is posted, as OnSaveImage reports it. Failures before
    // this point leave the earlier name in the state.
    state.name = SnapshotFileName(state.folder, who, baseName, format);
    if (!PlaceSnapshot(temporary, state.name)) {
        host.PostSaveImage(failure);
        return false;
    }
    host.PostSaveImage(success);
    host.ShowSnapshotIcon();
    return true;
}

}  // namespace viewer
