// Small files below the web root kept open for the requests that name them
// again, so that a hot small file costs no open. The file and every folder
// on its way from the root are watched; any change there (content,
// attributes, a rename or removal, a new entry) drops the whole cache before
// the next lookup, so a changed, replaced or removed file is never served
// from it. Files reached through a link are not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/fs/ReadOnlyFile.h"
#include "server/Utility/DescriptorBudget.h"

namespace wall {

// One open file, shared by the connections sending it; read only with
// positioned reads (or sent from by the transport), so sharing is safe.
class CSharedFile {
public:
    explicit CSharedFile(std::shared_ptr<CDescriptorBudget> budget) : budget(std::move(budget)) {}
    ~CSharedFile();
    CSharedFile(const CSharedFile&) = delete;
    CSharedFile& operator=(const CSharedFile&) = delete;

    platform::ReadOnlyFile file;

private:
    std::shared_ptr<CDescriptorBudget> budget;  // holds one of its descriptors while kept
};

class COpenFileCache {
public:
    static constexpr size_t kMaxFiles = 64;
    // Larger files cost their transfer far more than their open.
    static constexpr uint64_t kMaxFileBytes = 256u << 10;

    // `rootFd` is the open root folder whose resolved path is `root`; both
    // outlive the cache. Kept files hold descriptors of `budget` (none: not
    // counted).
    COpenFileCache(int rootFd, const char* root, std::shared_ptr<CDescriptorBudget> budget);

    // The kept file `relative` (below the root, no leading '/') names, or
    // null. Takes no exclusive lock unless a change is pending.
    std::shared_ptr<CSharedFile> Find(std::string_view relative);
    // A regular file of `size` bytes just opened by a request for
    // `relative`: kept when small, reached without links, and room and a
    // descriptor remain.
    void Offer(std::string_view relative, uint64_t size);

private:
    // Under the exclusive lock: drops everything once a change is pending.
    void DropIfChangedLocked();

    const int rootFd;
    const std::string root;
    const std::shared_ptr<CDescriptorBudget> budget;

    std::shared_mutex cacheLock;  // guards everything below; the watch's Changed() is asked under it
    platform::FileChangeWatch watch;
    std::map<std::string, std::shared_ptr<CSharedFile>, std::less<>> files;
    size_t watchesAdded = 0;  // since the watch's last reset: files replaced leave theirs behind
};

}  // namespace wall
