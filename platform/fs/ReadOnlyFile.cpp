// Read-only files and folders below a root folder (see ReadOnlyFile.h).
#include "platform/fs/ReadOnlyFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Non-blocking so that a FIFO under the root cannot stall a worker.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Compares whole path components, so `root` must be resolved and without a trailing '/':
// "/srv/www" contains "/srv/www/a" but not "/srv/www2", where the character after the prefix is
// '2'. For the root "/" the prefix already ends at a separator, so whatever follows is inside.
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
    // The kernel reads this structure by its layout, so the order and width of the three fields
    // must stay as they are.
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
#ifdef SYS_openat2
constexpr long kSysOpenat2 = SYS_openat2;
#else
// Used when the system headers lack the number; a kernel without the call answers ENOSYS, which
// sends OpenBeneathRoot to OpenChecked.
constexpr long kSysOpenat2 = 437;
#endif
constexpr uint64_t kResolveNoMagicLinks = 0x02;
constexpr uint64_t kResolveBeneath = 0x08;

int OpenAt2Beneath(int rootHandle, const char* relative) {
    // The mode must be 0, since the kernel refuses any other when no file is being created.
    OpenHow how{static_cast<uint64_t>(kReadFlags), 0, kResolveBeneath | kResolveNoMagicLinks};
    for (;;) {
        // An empty path would fail with ENOENT, so "" is passed as "." to open the root itself.
        long f = ::syscall(kSysOpenat2, rootHandle, relative[0] ? relative : ".", &how, sizeof how);
        // EAGAIN here can mean that a rename or mount elsewhere disturbed the lookup, so it is
        // tried again like an interrupted call.
        if (f < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return static_cast<int>(f);
    }
}

// Without openat2: open, then check where the descriptor really leads.
int OpenChecked(const char* root, const char* path) {
    int f = ::open(path, kReadFlags);
    if (f < 0) return -1;
    char link[48];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", f);
    char resolved[PATH_MAX];
    // The link tells what the open descriptor refers to, whatever has happened to the path since.
    // realpath() below looks the path up a second time and serves only when the link cannot be
    // read.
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

// Opens `relative` below the root by the best means the kernel offers.
int OpenBeneathRoot(int rootHandle, const char* root, const char* relative, const char* fullPath) {
    if (rootHandle >= 0) {
        int f = OpenAt2Beneath(rootHandle, relative);
        // Only a missing system call leads to the other method. Any other failure is final, or a
        // path the kernel had refused for leaving the root would get a second try.
        if (f >= 0 || errno != ENOSYS) return f;
    }
    return OpenChecked(root, fullPath);
}

// Reads errno, so it must be asked before another call can change it.
bool OutOfDescriptors() { return errno == EMFILE || errno == ENFILE; }

// root + "/" + relative into `out`; false when it does not fit.
bool JoinPath(char* out, size_t size, const char* root, const char* relative) {
    // An empty `relative` gives the root without a trailing '/', which the exact comparison in
    // WatchBeneath needs.
    int n = relative[0] ? std::snprintf(out, size, "%s/%s", root, relative) : std::snprintf(out, size, "%s", root);
    // snprintf() returns the length it wanted, so a result equal to `size` has already lost its
    // last character.
    return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace

// Takes any path, without a check against a root, and follows links. The members are set only
// after the type check, so a failed call leaves the object closed, even if it held a file before.
ReadOnlyFile::Kind ReadOnlyFile::Open(const char* path) {
    Close();
    int f = ::open(path, kReadFlags);
    if (f < 0) return OutOfDescriptors() ? Kind::NoDescriptor : Kind::Missing;
    struct stat info;
    if (::fstat(f, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(f);
        return Kind::Missing;
    }
    fd = f;
    size = static_cast<uint64_t>(info.st_size);
    return Kind::File;
}

ReadOnlyFile::Kind ReadOnlyFile::OpenBeneath(int rootHandle, const char* root, const char* relative,
                                             const char* fullPath) {
    Close();
    int f = OpenBeneathRoot(rootHandle, root, relative, fullPath);
    if (f < 0) return OutOfDescriptors() ? Kind::NoDescriptor : Kind::Missing;
    struct stat info;
    // Asked of the descriptor rather than the path, so the type and size belong to the object that
    // was opened.
    if (::fstat(f, &info) != 0) {
        ::close(f);
        return Kind::Missing;
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(f);
        return Kind::Folder;
    }
    if (!S_ISREG(info.st_mode)) {  // devices, FIFOs, sockets are never served
        ::close(f);
        return Kind::Missing;
    }
    fd = f;
    size = static_cast<uint64_t>(info.st_size);
    return Kind::File;
}

// pread() leaves the descriptor's own offset alone, so reads at different positions do not disturb
// each other. A read may return fewer bytes than asked for, and the caller has to go on from
// there.
long ReadOnlyFile::ReadAt(void* into, size_t length, uint64_t position) {
    if (fd < 0) return -1;
    for (;;) {
        ssize_t n = ::pread(fd, into, length, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// May be called repeatedly: the reset to -1 keeps a descriptor from being closed twice.
void ReadOnlyFile::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    size = 0;
}

FileChangeWatch::FileChangeWatch() { queue = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK); }

FileChangeWatch::~FileChangeWatch() {
    if (queue >= 0) ::close(queue);
}

// Opens the object under the same rules as OpenBeneath, compares its real path with the expected
// one, then watches it through its descriptor. `root` must be in resolved form, or the comparison
// fails for everything below it.
bool FileChangeWatch::WatchBeneath(int rootHandle, const char* root, const char* relative, bool folder) {
    if (queue < 0) return false;
    char fullPath[PATH_MAX];
    if (!JoinPath(fullPath, sizeof fullPath, root, relative)) return false;
    const int f = OpenBeneathRoot(rootHandle, root, relative, fullPath);
    if (f < 0) return false;
    char link[48];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", f);
    // Only what its own path names: reached through a link, the folders on
    // the link's way to it would change unseen.
    char resolved[PATH_MAX];
    const ssize_t n = ::readlink(link, resolved, sizeof resolved - 1);
    bool direct = n > 0;
    if (direct) {
        resolved[n] = '\0';
        direct = std::strcmp(resolved, fullPath) == 0;
    }
    constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    constexpr uint32_t kFolderEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // Naming the descriptor's link watches the very object just checked, not whatever the path
    // names by now. The watch belongs to the queue and outlives the descriptor closed below.
    const bool watched = direct && ::inotify_add_watch(queue, link, folder ? kFolderEvents : kFileEvents) >= 0;
    ::close(f);
    return watched;
}

bool FileChangeWatch::Changed() const {
    // Without a queue nothing can be known, so a cache is told to look again.
    if (queue < 0) return true;
    int pending = 0;
    // Asks how many bytes of events wait unread. As they are never read here, the answer stays
    // true until Reset().
    return ::ioctl(queue, FIONREAD, &pending) != 0 || pending > 0;
}

bool FileChangeWatch::Reset() {
    // Closing the queue drops its watches and pending events together, so everything must be
    // watched anew afterwards.
    if (queue >= 0) ::close(queue);
    queue = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    return queue >= 0;
}

// An O_PATH handle serves as a starting point for lookups only; its entries cannot be read through
// it.
int OpenFolderHandle(const char* resolvedPath) { return ::open(resolvedPath, O_PATH | O_DIRECTORY | O_CLOEXEC); }

void CloseFolderHandle(int handle) {
    if (handle >= 0) ::close(handle);
}

bool IsFolder(const char* path) {
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool ResolveFolderPath(const char* path, char* out, size_t outSize) {
    // realpath() may write up to PATH_MAX bytes whatever the caller's buffer holds.
    if (outSize < PATH_MAX) return false;
    return ::realpath(path, out) != nullptr && IsFolder(out);
}

bool ListFolderBeneath(int rootHandle, const char* root, const char* relative,
                       const std::function<void(const FolderEntry&)>& visit, bool* noDescriptor) {
    if (noDescriptor) *noDescriptor = false;
    // Must run straight after the failed open, while errno still tells why.
    const auto refuse = [&] {
        if (noDescriptor && OutOfDescriptors()) *noDescriptor = true;
        return false;
    };
    char fullPath[PATH_MAX];
    if (!JoinPath(fullPath, sizeof fullPath, root, relative)) return false;
    int folder = OpenBeneathRoot(rootHandle, root, relative, fullPath);
    if (folder < 0) return refuse();
    // On success the listing owns the descriptor and closedir() closes it; on failure it is still
    // ours to close.
    DIR* listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return false;
    }
    char entryRelative[PATH_MAX];
    char entryFull[PATH_MAX];
    while (struct dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        int n = relative[0] ? std::snprintf(entryRelative, sizeof entryRelative, "%s/%s", relative, name)
                            : std::snprintf(entryRelative, sizeof entryRelative, "%s", name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof entryRelative) continue;
        if (!JoinPath(entryFull, sizeof entryFull, root, entryRelative)) continue;
        // Each entry is opened as a request for it would be, so the listing
        // shows only what could be served or entered.
        int f = OpenBeneathRoot(rootHandle, root, entryRelative, entryFull);
        // Ends the whole listing instead of skipping the entry. Entries visited before this have
        // already been handed out, so a caller must discard them on false.
        if (f < 0 && OutOfDescriptors()) {
            ::closedir(listing);
            if (noDescriptor) *noDescriptor = true;
            return false;
        }
        if (f < 0) continue;
        struct stat info;
        bool ok = ::fstat(f, &info) == 0;
        ::close(f);
        if (!ok) continue;
        // The name points into the listing's own buffer, which the next readdir() may overwrite,
        // so `visit` must copy it to keep it.
        FolderEntry item{name, S_ISDIR(info.st_mode), static_cast<uint64_t>(info.st_size),
                         static_cast<int64_t>(info.st_mtim.tv_sec)};
        visit(item);
    }
    ::closedir(listing);
    return true;
}

}  // namespace platform
