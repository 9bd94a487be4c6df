// The wall server's settings from config.xml in the host program's folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wall {

struct SystemConfig {
    int32_t enable = 0;
    std::string ipAddress;
    int32_t tcpPort = 0;
    int32_t browseDir = 0;
    std::string hostFolder;
    std::string rootDirRaw, rootDir;              // raw text and resolved folder
    std::string dataSourceDirRaw, dataSourceDir;
    int32_t useBase64 = 0;
    int32_t useDigest = 0;
    std::vector<std::string> defaultDocuments;
    // POST bodies longer than this are refused (413) before anything is kept.
    uint32_t maxPostBody = kDefaultMaxPostBody;
    // Seconds a connection may take over its header block, over each step of
    // body and of send progress, and sit idle, before it is closed.
    uint32_t headerTimeout = kDefaultTimeout;
    uint32_t bodyTimeout = kDefaultTimeout;
    uint32_t sendTimeout = kDefaultTimeout;
    uint32_t idleTimeout = kDefaultTimeout;
    // Connections served at once, in all and from one address; past either a
    // new connection is closed at once.
    uint32_t maxConnections = kDefaultMaxConnections;
    uint32_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;

    static constexpr uint32_t kDefaultMaxPostBody = 4u << 20;
    static constexpr uint32_t kLargestMaxPostBody = 1u << 30;
    static constexpr uint32_t kDefaultTimeout = 30;
    static constexpr uint32_t kLongestTimeout = 3600;
    static constexpr uint32_t kDefaultMaxConnections = 16384;
    static constexpr uint32_t kDefaultMaxConnectionsPerAddress = 512;
    static constexpr uint32_t kLargestMaxConnections = 1u << 20;
};

// Reads config.xml from `hostFolder` (HostFolder() when empty). 0 when the
// file cannot be read or does not parse, or a value is out of its range;
// each with a message box line saying why.
int LoadSystemConfig(SystemConfig& config, const std::string& hostFolder = {});

// A folder text of config.xml resolved against the host folder: "/..." is
// absolute, a drive path is mapped, and anything else (with or without a
// leading backslash) lies below the host folder.
std::string ResolveConfigFolder(std::string_view raw, std::string_view hostFolder);

}  // namespace wall
