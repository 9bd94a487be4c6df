// The file a connection sends after its answer, read from below the web root:
// the lookup cannot leave the root, reads are positioned with 64-bit offsets,
// and nothing is allocated per request. An open file holds a descriptor of
// the server's budget, given back when it closes. The system calls live in
// platform/ReadOnlyFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/fs/ReadOnlyFile.h"
#include "server/Utility/DescriptorBudget.h"
#include "server/Utility/OpenFileCache.h"

namespace wall {

class CStaticFile {
public:
    CStaticFile() = default;
    ~CStaticFile() { Close(); }
    CStaticFile(const CStaticFile&) = delete;
    CStaticFile& operator=(const CStaticFile&) = delete;

    // NoDescriptor: the budget or the system had no descriptor for it.
    enum class Kind { Missing, File, Folder, NoDescriptor };

    // Files opened from now on are counted in `budget` (none: not counted).
    void SetBudget(std::shared_ptr<CDescriptorBudget> chosen);

    // Opens a regular file for reading; Missing for anything else.
    Kind Open(const char* path);
    // Opens `relative` below the folder open as `rootFd` (whose resolved
    // path is `root`; `fullPath` is the same file as root + relative). Links
    // are followed only while they stay below the root. A file stays open;
    // a folder or anything refused is closed again. With a `cache`, a file
    // kept open there is shared rather than opened (and costs no descriptor
    // of this file's own), and a small file opened here is offered to it.
    Kind OpenInside(int rootFd, const char* root, const char* relative, const char* fullPath,
                    COpenFileCache* cache = nullptr);
    bool IsOpen() const { return shared || file.IsOpen(); }
    uint64_t Size() const { return shared ? shared->file.Size() : file.Size(); }
    // For the transport that sends from the file itself; -1 when closed.
    int Descriptor() const { return shared ? shared->file.Descriptor() : file.Descriptor(); }
    // Bytes read, 0 at the end, -1 on error.
    long ReadAt(void* into, size_t length, uint64_t position) {
        return shared ? shared->file.ReadAt(into, length, position) : file.ReadAt(into, length, position);
    }
    void Close();

private:
    // Takes the budget's descriptor for the next open; false when there is none.
    bool Charge();
    // Gives the descriptor back unless a file holds it.
    void SettleCharge();

    platform::ReadOnlyFile file;
    std::shared_ptr<CSharedFile> shared;  // a file of the cache, instead of `file`
    std::shared_ptr<CDescriptorBudget> budget;
    bool charged = false;
};

// A handle of the root folder for OpenInside (-1 when it cannot be opened).
int OpenRootFolder(const char* resolvedRoot);
void CloseRootFolder(int fd);

// True when the (resolved) path names a folder.
bool IsFolder(const char* path);

// The resolved form of a folder text, or false.
bool ResolveFolderPath(const char* path, char* out, size_t outSize);

}  // namespace wall
