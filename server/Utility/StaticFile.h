// The file a connection sends after its answer, read from below the web root:
// the lookup cannot leave the root, reads are positioned with 64-bit offsets,
// and nothing is allocated per request. An open file holds a descriptor of
// the server's budget, given back when it closes. The system calls live in
// platform/ReadOnlyFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ReadOnlyFile.h"
#include "server/Utility/DescriptorBudget.h"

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
    // a folder or anything refused is closed again.
    Kind OpenInside(int rootFd, const char* root, const char* relative, const char* fullPath);
    bool IsOpen() const { return file.IsOpen(); }
    uint64_t Size() const { return file.Size(); }
    // Bytes read, 0 at the end, -1 on error.
    long ReadAt(void* into, size_t length, uint64_t position) { return file.ReadAt(into, length, position); }
    void Close();

private:
    // Takes the budget's descriptor for the next open; false when there is none.
    bool Charge();
    // Gives the descriptor back unless a file holds it.
    void SettleCharge();

    platform::ReadOnlyFile file;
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
