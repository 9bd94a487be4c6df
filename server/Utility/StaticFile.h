// Read-only access to the files under the web root: resolving a path inside
// the root (symbolic links followed, never out of it) and positioned reads
// with 64-bit offsets, without any allocation per request.
#pragma once

#include <cstddef>
#include <cstdint>

class CStaticFile {
public:
    CStaticFile() = default;
    ~CStaticFile() { Close(); }
    CStaticFile(const CStaticFile&) = delete;
    CStaticFile& operator=(const CStaticFile&) = delete;

    enum class Kind { Missing, File, Folder };

    // Opens a regular file for reading; false for anything else.
    bool Open(const char* path);
    // Opens `relative` below the folder open as `rootFd` (whose resolved
    // path is `root`; `fullPath` is the same file as root + relative). Links
    // are followed only while they stay below the root. A file stays open;
    // a folder or anything refused is closed again.
    Kind OpenInside(int rootFd, const char* root, const char* relative, const char* fullPath);
    bool IsOpen() const { return fd >= 0; }
    uint64_t Size() const { return size; }
    // Bytes read, 0 at the end, -1 on error.
    long ReadAt(void* into, size_t length, uint64_t position);
    void Close();

private:
    int fd = -1;
    uint64_t size = 0;
};

// A descriptor of the folder for OpenInside (-1 when it cannot be opened).
int OpenRootFolder(const char* resolvedRoot);
void CloseRootFolder(int fd);

// True when the (resolved) path names a folder.
bool IsFolder(const char* path);

// The resolved form of a folder text, or false.
bool ResolveFolderPath(const char* path, char* out, size_t outSize);
