// Read-only files under the web root (see StaticFile.h).
#include "Utility/StaticFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool CStaticFile::Open(const char* path) {
    Close();
    // Non-blocking so that a FIFO under the root cannot stall a worker.
    int f = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f < 0) return false;
    off_t end = ::lseek(f, 0, SEEK_END);
    if (end < 0) {
        ::close(f);
        return false;
    }
    // A folder opens too; it is told apart without <sys/stat.h>.
    if (IsFolder(path)) {
        ::close(f);
        return false;
    }
    fd = f;
    size = static_cast<uint64_t>(end);
    return true;
}

namespace {

bool WithinRoot(const char* root, const char* resolved) {
    size_t rootLength = std::strlen(root);
    if (std::strncmp(resolved, root, rootLength) != 0) return false;
    if (resolved[rootLength] == '\0') return true;
    return resolved[rootLength] == '/' || (rootLength == 1 && root[0] == '/');
}

// openat2() with RESOLVE_BENEATH lets the kernel keep the lookup below the
// root (no "..", no absolute or /proc links) in one call; glibc has no
// wrapper for it yet.
struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr long kSysOpenat2 = 437;
constexpr uint64_t kResolveNoMagicLinks = 0x02;
constexpr uint64_t kResolveBeneath = 0x08;
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

int OpenBeneath(int rootFd, const char* relative) {
    OpenHow how{static_cast<uint64_t>(kReadFlags), 0, kResolveBeneath | kResolveNoMagicLinks};
    return static_cast<int>(::syscall(kSysOpenat2, rootFd, relative, &how, sizeof how));
}

// Without openat2: open, then check where the descriptor really leads.
int OpenChecked(const char* root, const char* path) {
    int f = ::open(path, kReadFlags);
    if (f < 0) return -1;
    char link[48];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", f);
    char resolved[PATH_MAX];
    ssize_t n = ::readlink(link, resolved, sizeof resolved - 1);
    bool inside;
    if (n > 0) {
        resolved[n] = '\0';
        inside = WithinRoot(root, resolved);
    } else {
        inside = ::realpath(path, resolved) && WithinRoot(root, resolved);
    }
    if (!inside) {
        ::close(f);
        return -1;
    }
    return f;
}

}  // namespace

int OpenRootFolder(const char* resolvedRoot) {
    return ::open(resolvedRoot, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void CloseRootFolder(int fd) {
    if (fd >= 0) ::close(fd);
}

CStaticFile::Kind CStaticFile::OpenInside(int rootFd, const char* root, const char* relative, const char* fullPath) {
    Close();
    int f = -1;
    if (rootFd >= 0) {
        f = OpenBeneath(rootFd, relative[0] ? relative : ".");
        if (f < 0 && errno == ENOSYS) f = OpenChecked(root, fullPath);
    } else {
        f = OpenChecked(root, fullPath);
    }
    if (f < 0) return Kind::Missing;
    // A read of nothing tells a folder (EISDIR) from a file without a stat.
    char none;
    if (::pread(f, &none, 0, 0) < 0) {
        int error = errno;
        ::close(f);
        return error == EISDIR ? Kind::Folder : Kind::Missing;
    }
    off_t end = ::lseek(f, 0, SEEK_END);
    if (end < 0) {  // a pipe or the like
        ::close(f);
        return Kind::Missing;
    }
    fd = f;
    size = static_cast<uint64_t>(end);
    return Kind::File;
}

long CStaticFile::ReadAt(void* into, size_t length, uint64_t position) {
    if (fd < 0) return -1;
    for (;;) {
        ssize_t n = ::pread(fd, into, length, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

void CStaticFile::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    size = 0;
}

bool IsFolder(const char* path) {
    int f = ::open(path, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NONBLOCK);
    if (f < 0) return false;
    ::close(f);
    return true;
}

bool ResolveFolderPath(const char* path, char* out, size_t outSize) {
    if (outSize < PATH_MAX) return false;
    return ::realpath(path, out) != nullptr && IsFolder(out);
}
