// The HTTP service classes: CHTTPService answers static files from the root
// folder; CHTTPStandardService routes requests. Until the wall API arrives,
// the routing serves the static branch and answers everything else 404.
#pragma once

#include <climits>
#include <string_view>

#include "DorivanServer/SystemConfig.h"
#include "Service/Service.h"
#include "Session/HTTPUserClient.h"

class CHTTPService : public CService {
public:
    explicit CHTTPService(const SystemConfig& config) : config(config) {}
    ~CHTTPService() override;

    // The folder listing; empty (so 404) until listings are served.
    virtual int ListDirectoryHtml(const char* urlPath, const char* folder, std::string& result) { return 0; }
    virtual void SendFileContent(CHTTPUserClient& client, const char* path, const char* namePath);
    virtual void SendFile(CHTTPUserClient& client, const char* localPath);

    // The content type by extension (ignoring case), or null.
    static const char* MimeTypeForPath(std::string_view path);

    // The static branch of a GET: the decoded path below the root folder.
    void ServeStatic(CHTTPUserClient& client, const http::Request& request);

protected:
    // Resolves the configured root once; false when it is not a folder.
    bool PrepareRoot();

    const SystemConfig& config;
    char resolvedRoot[PATH_MAX] = {};
    int rootFd = -1;
    bool rootReady = false;
};

class CHTTPStandardService : public virtual CHTTPService {
public:
    explicit CHTTPStandardService(const SystemConfig& config) : CHTTPService(config) {}
    void RouteRequest(CHTTPUserClient& client, const http::Request& request);
};
