// The file a connection sends after its answer (see StaticFile.h).
#include "server/Utility/StaticFile.h"

namespace wall {

CStaticFile::Kind CStaticFile::OpenInside(int rootFd, const char* root, const char* relative, const char* fullPath) {
    switch (file.OpenBeneath(rootFd, root, relative, fullPath)) {
    case platform::ReadOnlyFile::Kind::File:
        return Kind::File;
    case platform::ReadOnlyFile::Kind::Folder:
        return Kind::Folder;
    default:
        return Kind::Missing;
    }
}

int OpenRootFolder(const char* resolvedRoot) { return platform::OpenFolderHandle(resolvedRoot); }

void CloseRootFolder(int fd) { platform::CloseFolderHandle(fd); }

bool IsFolder(const char* path) { return platform::IsFolder(path); }

bool ResolveFolderPath(const char* path, char* out, size_t outSize) {
    return platform::ResolveFolderPath(path, out, outSize);
}

}  // namespace wall
