// The file a connection sends after its answer (see StaticFile.h).
#include "server/Utility/StaticFile.h"

namespace wall {

namespace {

// Opens one file at a time, either by its path or below a root folder, and keeps the descriptor
// budget in step with it. Both ways of opening close what was held, take a charge, try the
// platform's open and then settle, so a charge outlasts the call only while the file is open. A
// cache hit returns before the charge and leaves the budget alone.
CStaticFile::Kind KindOf(platform::ReadOnlyFile::Kind kind) {
    switch (kind) {
    case platform::ReadOnlyFile::Kind::File:
        return CStaticFile::Kind::File;
    case platform::ReadOnlyFile::Kind::Folder:
        return CStaticFile::Kind::Folder;
    case platform::ReadOnlyFile::Kind::NoDescriptor:
        return CStaticFile::Kind::NoDescriptor;
    default:
        return CStaticFile::Kind::Missing;
    }
}

}  // namespace

void CStaticFile::SetBudget(std::shared_ptr<CDescriptorBudget> chosen) {
    // Closing comes first so that a charge taken from the old budget goes back to that one and not
    // to the new one.
    Close();
    budget = std::move(chosen);
}

bool CStaticFile::Charge() {
    if (!budget || charged) return true;
    charged = budget->Take();
    return charged;
}

void CStaticFile::SettleCharge() {
    if (charged && !file.IsOpen()) {
        budget->Give();
        charged = false;
    }
}

CStaticFile::Kind CStaticFile::Open(const char* path) {
    Close();
    if (!Charge()) return Kind::NoDescriptor;
    Kind kind = KindOf(file.Open(path));
    SettleCharge();
    return kind;
}

CStaticFile::Kind CStaticFile::OpenInside(int rootFd, const char* root, const char* relative, const char* fullPath,
                                          COpenFileCache* cache) {
    Close();
    if (cache && (shared = cache->Find(relative))) return Kind::File;
    if (!Charge()) return Kind::NoDescriptor;
    Kind kind = KindOf(file.OpenBeneath(rootFd, root, relative, fullPath));
    SettleCharge();
    if (cache && kind == Kind::File) cache->Offer(relative, file.Size());
    return kind;
}

void CStaticFile::Close() {
    shared.reset();
    // The file has to be closed before the settling, because SettleCharge keeps the charge for as
    // long as the file is open.
    file.Close();
    SettleCharge();
}

int OpenRootFolder(const char* resolvedRoot) { return platform::OpenFolderHandle(resolvedRoot); }

void CloseRootFolder(int fd) { platform::CloseFolderHandle(fd); }

bool IsFolder(const char* path) { return platform::IsFolder(path); }

bool ResolveFolderPath(const char* path, char* out, size_t outSize) {
    return platform::ResolveFolderPath(path, out, outSize);
}

}  // namespace wall
