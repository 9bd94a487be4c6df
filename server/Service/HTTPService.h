// The HTTP service classes: CHTTPService answers static files and folder
// listings from the root folder, never anything outside it;
// CHTTPStandardService routes requests.
#pragma once

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/Utility/SystemConfig.h"
#include "server/Service/Service.h"
#include "server/Session/HTTPUserClient.h"
#include "server/Utility/OpenFileCache.h"

namespace wall {

class CHTTPService : public CService {
public:
    explicit CHTTPService(const SystemConfig& config) : config(config) {}
    ~CHTTPService() override;

    // The HTML listing of `folder` (a local path below the root) whose URL
    // path is `urlPath`: names HTML-escaped, links percent-encoded, UTF-8
    // with a byte order mark. 0 when the folder cannot be read, -1 when a
    // descriptor was missing to read it whole.
    virtual int ListDirectoryHtml(const char* urlPath, const char* folder, std::string& result);
    virtual void SendFileContent(CHTTPUserClient& client, const char* path, const char* namePath);
    virtual void SendFile(CHTTPUserClient& client, const char* localPath);

    // The content type by extension (ignoring case), or null.
    static const char* MimeTypeForPath(std::string_view path);

    // The static branch of a GET: the decoded path below the root folder.
    // Paths with ".." segments, NUL, backslashes, or too long are 404.
    void ServeStatic(CHTTPUserClient& client, const http::Request& request);

protected:
    // Resolves the configured root once; false when it is not a folder.
    bool PrepareRoot();
    // The part of a local path below the configured root, or null.
    const char* RelativeToRoot(const char* localPath) const;

    const SystemConfig& config;
    // Small files kept open below the root, made with it; their descriptors
    // are counted in `fileBudget` when one is set before.
    std::shared_ptr<CDescriptorBudget> fileBudget;
    std::unique_ptr<COpenFileCache> fileCache;
    std::mutex rootLock;  // guards the first resolution of the root
    char resolvedRoot[PATH_MAX] = {};
    int rootFd = -1;
    std::atomic<bool> rootReady{false};
};

class CHTTPStandardService : public virtual CHTTPService {
public:
    explicit CHTTPStandardService(const SystemConfig& config) : CHTTPService(config) {}
    void RouteRequest(CHTTPUserClient& client, const http::Request& request);
};

}  // namespace wall
