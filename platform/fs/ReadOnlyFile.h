// Read-only files and folders below a root folder: lookups that the kernel
// keeps below the root (relative symbolic links followed while they stay
// inside; absolute ones and "/proc" magic links never),
// positioned reads with 64-bit offsets, and folder enumeration for listings.
// Nothing here allocates per file opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile() { Close(); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // NoDescriptor: the process or the system has no descriptor free, which
    // a caller answers differently from a file that is not there.
    enum class Kind { Missing, File, Folder, NoDescriptor };

    // Opens a regular file by its path; Missing for anything else.
    Kind Open(const char* path);
    // Opens `relative` below the folder handle `rootHandle` (whose resolved
    // path is `root`; `fullPath` names the same object as root + relative and
    // serves only kernels without the beneath-lookup). A regular file stays
    // open; a folder or anything refused is closed again.
    Kind OpenBeneath(int rootHandle, const char* root, const char* relative, const char* fullPath);
    bool IsOpen() const { return fd >= 0; }
    uint64_t Size() const { return size; }
    int Descriptor() const { return fd; }
    // Bytes read, 0 at the end, -1 on error.
    long ReadAt(void* into, size_t length, uint64_t position);
    void Close();

private:
    int fd = -1;
    uint64_t size = 0;
};

// Tells whether files and folders below a root changed since they were
// watched: a file's content, attributes or links (replaced, removed), a
// folder's entries (made, removed, renamed) or the folder itself moved. Over
// the system's notification queue; Changed() reads nothing and takes no
// lock, so a cache may ask it on every lookup.
class FileChangeWatch {
public:
    FileChangeWatch();
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

    bool Usable() const { return queue >= 0; }
    // Watches `relative` below the folder handle (as OpenBeneath finds it,
    // whose resolved path is `root`): a folder's entries or a file itself.
    // False when it cannot be found or watched, or when it is reached
    // through a link (a link's target's own folders would go unwatched).
    bool WatchBeneath(int rootHandle, const char* root, const char* relative, bool folder);
    // A change since the last Reset() (also when the queue overflowed or
    // cannot be asked).
    bool Changed() const;
    // Forgets every watch and every change: a fresh start.
    bool Reset();

private:
    int queue = -1;
};

// A handle of a folder for OpenBeneath (-1 when it cannot be opened).
int OpenFolderHandle(const char* resolvedPath);
void CloseFolderHandle(int handle);

// True when the path names a folder.
bool IsFolder(const char* path);

// The resolved (absolute, links followed) form of a folder text; false when
// it is not a folder or `outSize` is below the system's path limit.
bool ResolveFolderPath(const char* path, char* out, size_t outSize);

struct FolderEntry {
    const char* name;
    bool isFolder;
    uint64_t size;        // bytes, for files
    int64_t modifiedTime;  // last modification, seconds since 1970 (UTC)
};

// Calls `visit` for every entry of the folder `relative` below the root
// handle ("" is the root itself), in the order the file system gives, leaving
// out "." and "..", and entries that cannot be opened below the root (links
// that lead out, unreadable files). False when the folder cannot be read, and
// when a descriptor was missing for the folder or an entry (the listing would
// be short): then *noDescriptor is set, when given.
bool ListFolderBeneath(int rootHandle, const char* root, const char* relative,
                       const std::function<void(const FolderEntry&)>& visit, bool* noDescriptor = nullptr);

}  // namespace platform
