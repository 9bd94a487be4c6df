// Small files kept open below the web root (see OpenFileCache.h).
#include "server/Utility/OpenFileCache.h"

#include <mutex>

namespace wall {

CSharedFile::~CSharedFile() {
    file.Close();
    if (budget) budget->Give();
}

COpenFileCache::COpenFileCache(int rootFd, const char* root, std::shared_ptr<CDescriptorBudget> budget)
    : rootFd(rootFd), root(root ? root : ""), budget(std::move(budget)) {}

std::shared_ptr<CSharedFile> COpenFileCache::Find(std::string_view relative) {
    for (;;) {
        {
            std::shared_lock<std::shared_mutex> guard(cacheLock);
            // Asked under the lock: a change seen here is dropped (under the
            // exclusive lock) before any lookup that comes after it.
            if (!watch.Changed()) {
                auto found = files.find(relative);
                return found == files.end() ? nullptr : found->second;
            }
            if (files.empty() && !watch.Usable()) return nullptr;
        }
        std::unique_lock<std::shared_mutex> guard(cacheLock);
        DropIfChangedLocked();
        if (!watch.Usable()) return nullptr;
    }
}

void COpenFileCache::DropIfChangedLocked() {
    if (!watch.Changed()) return;
    files.clear();
    watch.Reset();
    watchesAdded = 0;
}

void COpenFileCache::Offer(std::string_view relative, uint64_t size) {
    if (size > kMaxFileBytes || relative.empty() || relative.size() > 1023) return;
    std::unique_lock<std::shared_mutex> guard(cacheLock);
    DropIfChangedLocked();
    if (!watch.Usable() || files.size() >= kMaxFiles || files.count(relative) != 0) return;
    // Watches that files no longer kept left behind are shed with the rest.
    if (watchesAdded >= 8 * kMaxFiles) {
        files.clear();
        watch.Reset();
        watchesAdded = 0;
    }
    // The folders first, then the file: a rename or a new entry in a
    // folder on the way, made before the file is open below, is then seen
    // as a change and drops the file again.
    const std::string path(relative);
    size_t start = 0;
    if (!watch.WatchBeneath(rootFd, root.c_str(), "", true)) return;
    ++watchesAdded;
    while ((start = path.find('/', start)) != std::string::npos) {
        if (!watch.WatchBeneath(rootFd, root.c_str(), path.substr(0, start).c_str(), true)) return;
        ++watchesAdded;
        ++start;
    }
    if (!watch.WatchBeneath(rootFd, root.c_str(), path.c_str(), false)) return;
    ++watchesAdded;
    if (budget && !budget->Take()) return;
    auto kept = std::make_shared<CSharedFile>(budget);
    const std::string full = root + "/" + path;
    if (kept->file.OpenBeneath(rootFd, root.c_str(), path.c_str(), full.c_str()) !=
            platform::ReadOnlyFile::Kind::File ||
        kept->file.Size() > kMaxFileBytes)
        return;
    files.emplace(path, std::move(kept));
}

}  // namespace wall
