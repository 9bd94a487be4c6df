// Small operating-system services: thread ids, random bytes, clocks, disk
// space and atomic file writes.
#include "platform/system/System.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "base/LocalTime.h"

namespace platform {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool RandomBytes(std::span<uint8_t> out) {
    // getrandom may deliver fewer bytes than asked, so the loop goes on behind those already
    // filled. On failure the buffer may be partly filled and must not be used. An empty span
    // succeeds without a call.
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

LocalTime ToLocal(int64_t unixSeconds, int millisecond) {
    const base::LocalCalendar local = base::LocalCalendarAt(unixSeconds);
    return LocalTime{local.year,   local.month,  local.day,   local.hour,
                     local.minute, local.second, millisecond, unixSeconds};
}

LocalTime NowLocal() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return ToLocal(static_cast<int64_t>(now.tv_sec), static_cast<int>(now.tv_nsec / 1000000));
}

int64_t MonotonicMs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Counts from an arbitrary start and is not moved by changes to the wall clock, so only the
    // difference of two results means something.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::optional<DiskSpace> GetDiskSpace(const std::string& path) {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // Both counts are in units of f_frsize. f_bavail leaves out the blocks reserved for the
    // superuser, so it can be less than all that is free.
    return DiskSpace{static_cast<uint64_t>(info.f_blocks) * info.f_frsize,
                     static_cast<uint64_t>(info.f_bavail) * info.f_frsize};
}

// The mark between a saved file's name and mkstemp's unique part.
constexpr std::string_view kTemporaryMark = ".tmp";

bool WriteFileAtomic(const std::string& path, std::string_view data) {
    if (path.empty() || path.back() == '/') return false;
    // The temporary file sits beside the target because rename replaces a file in one step only
    // within a single file system.
    std::string temp = path + std::string(kTemporaryMark) + "XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Keep the permissions of the file being replaced; a new one gets 0644.
    struct stat old {};
    mode_t mode = (stat(path.c_str(), &old) == 0) ? (old.st_mode & 07777) : 0644;
    // mkostemp creates the file with mode 0600, and fchmod, unlike a creation mode, is not
    // narrowed by the umask.
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
    // Up to here a failure leaves the old file untouched, so only the temporary one has to go.
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    std::string folder = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place under its name, so a failure to open or sync the folder
    // does not change the result.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

std::optional<std::string> ReadFile(const std::string& path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // Opening a folder for reading succeeds, so it has to be turned away here.
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string out;
    char block[65536];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // The limit is checked against the bytes read, not the size from fstat, since a file can
        // grow meanwhile and those under /proc report 0. A file of exactly `limit` bytes is
        // accepted; one byte more gives nullopt, not a cut text.
        if (out.size() + static_cast<size_t>(n) > limit) {
            close(fd);
            return std::nullopt;
        }
        out.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

bool FolderExists(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a folder counts as one.
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsAtomicWriteLeftover(std::string_view name, std::string_view fileName) {
    // mkstemp replaces the six X of the pattern with letters and digits.
    constexpr size_t kUnique = 6;
    // For "a.xml" the length must be 5 + 4 + 6 = 15, as in "a.xml.tmpQ3x9Zb". Settling this first
    // keeps the substr positions below within the name.
    if (fileName.empty() || name.size() != fileName.size() + kTemporaryMark.size() + kUnique) return false;
    if (name.substr(0, fileName.size()) != fileName ||
        name.substr(fileName.size(), kTemporaryMark.size()) != kTemporaryMark)
        return false;
    for (char c : name.substr(fileName.size() + kTemporaryMark.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

}  // namespace platform
