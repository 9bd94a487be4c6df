// Loading config.xml (see SystemConfig.h).
#include "server/Utility/SystemConfig.h"

#include <cstdio>
#include <pugixml.hpp>

#include "platform/Debug.h"
#include "platform/Paths.h"
#include "platform/System.h"

namespace wall {

namespace {

constexpr size_t kMaxConfigBytes = 4u << 20;
constexpr size_t kMaxFolderText = 4095;
constexpr size_t kMaxAddressText = 255;

bool IsOn(const pugi::xml_node& node) {
    std::string_view v = node.text().get();
    return v == "1" || v == "true";
}

void Complain(const std::string& text) { platform::MessageBox(text); }

}  // namespace

std::string ResolveConfigFolder(std::string_view raw, std::string_view hostFolder) {
    if (platform::IsDrivePath(raw) || (!raw.empty() && raw.front() == '/')) return platform::ResolveFolder(raw, hostFolder);
    // "\webroot" and "webroot" both lie below the host folder.
    while (!raw.empty() && raw.front() == '\\') raw.remove_prefix(1);
    return platform::ResolveFolder(raw, hostFolder);
}

int LoadSystemConfig(SystemConfig& config, const std::string& hostFolderArg) {
    std::string hostFolder = hostFolderArg.empty() ? platform::HostFolder() : hostFolderArg;
    if (hostFolder.empty()) {
        Complain("config.xml: the host program's folder cannot be read");
        return 0;
    }
    std::string path = platform::JoinPath(hostFolder, "config.xml");
    auto bytes = platform::ReadFile(path, kMaxConfigBytes);
    if (!bytes) {
        Complain("config.xml: cannot read " + path);
        return 0;
    }
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        // A file that does not parse would give a server that serves nothing.
        char text[512];
        std::snprintf(text, sizeof text, "config.xml: %s at byte %lld of %s", parsed.description(),
                      static_cast<long long>(parsed.offset), path.c_str());
        Complain(text);
        return 0;
    }

    config.enable = 0;
    pugi::xml_node server = doc.child("Configuration").child("DorivanServer");
    if (!server) return 1;
    config.hostFolder = hostFolder;
    config.enable = IsOn(server.child("Enable")) ? 1 : 0;
    config.useBase64 = 0;
    config.useDigest = 0;
    if (pugi::xml_node n = server.child("IPAddress")) {
        std::string_view address = n.text().get();
        if (address.size() > kMaxAddressText) {
            Complain("config.xml: IPAddress is longer than 255 characters");
            return 0;
        }
        config.ipAddress = address;
    }
    if (pugi::xml_node n = server.child("TCPPort")) {
        std::string_view text = n.text().get();
        unsigned long value = 0;
        bool ok = !text.empty() && text.size() <= 5;
        for (char c : text) ok = ok && c >= '0' && c <= '9';
        if (ok) value = std::stoul(std::string(text));
        if (!ok || value > 65535) {
            Complain("config.xml: TCPPort \"" + std::string(text) + "\" is not a port number");
            return 0;
        }
        config.tcpPort = static_cast<int32_t>(value);
    }
    struct FolderRule {
        const char* element;
        std::string* raw;
        std::string* resolved;
    } folders[] = {{"RootDir", &config.rootDirRaw, &config.rootDir},
                   {"DataSourceDir", &config.dataSourceDirRaw, &config.dataSourceDir}};
    for (auto& rule : folders) {
        pugi::xml_node dirPath = server.child(rule.element).child("DirPath");
        if (!dirPath) continue;
        std::string_view raw = dirPath.text().get();
        if (raw.size() > kMaxFolderText) {
            Complain(std::string("config.xml: ") + rule.element + " is too long");
            return 0;
        }
        *rule.raw = raw;
        *rule.resolved = raw.empty() ? std::string() : ResolveConfigFolder(raw, hostFolder);
    }
    pugi::xml_node auth = server.child("Authentication");
    config.useBase64 = IsOn(auth.child("UseBase64")) ? 1 : 0;
    config.useDigest = IsOn(auth.child("UseDigest")) ? 1 : 0;
    config.browseDir = IsOn(server.child("BrowseDir")) ? 1 : 0;
    config.defaultDocuments = {"index.htm", "index.html"};
    config.maxPostBody = SystemConfig::kDefaultMaxPostBody;
    if (pugi::xml_node n = server.child("MaxPostBody")) {
        std::string_view text = n.text().get();
        unsigned long long value = 0;
        bool ok = !text.empty() && text.size() <= 10;
        for (char c : text) ok = ok && c >= '0' && c <= '9';
        if (ok) value = std::stoull(std::string(text));
        if (!ok || value < 1 || value > SystemConfig::kLargestMaxPostBody) {
            Complain("config.xml: MaxPostBody \"" + std::string(text) + "\" is not a byte count from 1 to " +
                     std::to_string(SystemConfig::kLargestMaxPostBody));
            return 0;
        }
        config.maxPostBody = static_cast<uint32_t>(value);
    }
    return 1;
}

}  // namespace wall
