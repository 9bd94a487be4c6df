// Fuzz target: any Authorization value (Basic or Digest, well-formed or not)
// is judged without fault; the Digest parser never reports a value longer
// than its buffer, and the one-key lookup agrees with the full parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "server/DataSource/UserGroupDataSource.h"
#include "server/Utility/SystemConfig.h"
#include "server/Session/HttpAuth.h"

using namespace wall;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No settings file of the user is read.
    ::setenv("DORIVAN_REGISTRY", "/nonexistent/dorivan-fuzz-registry.xml", 1);
    ::setenv("DORIVAN_ROOT", "/nonexistent/dorivan-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CUserGroupDataSource users;  // empty: every user is unknown
    static const CNonceKeeper keeper;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    DigestCredentials digest;
    if (ParseDigestCredentials(text, digest)) {
        if (std::strlen(digest.username) >= sizeof digest.username || std::strlen(digest.nonce) >= sizeof digest.nonce)
            std::abort();
        char nonce[512];
        bool found = ScanAuthParam(text, "nonce=", nonce, sizeof nonce);
        if (!found && digest.nonce[0] != '\0') std::abort();
        if (found && std::strcmp(nonce, digest.nonce) != 0) std::abort();
        char response[33];
        ComputeDigestResponse(digest.algorithm, digest.username, digest.realm, "pw", "GET", digest.uri, digest.qop,
                              ParseHexNumber(digest.nc), digest.cnonce, digest.nonce, response);
        if (std::strlen(response) != 32) std::abort();
        keeper.Check(digest.nonce, 1000);
    }

    SystemConfig config;
    config.useBase64 = 1;
    config.useDigest = 1;
    pugi::xml_document scratch;
    for (const char* scheme : {"", "Basic ", "Digest "}) {
        std::string header = std::string(scheme) + std::string(text);
        if (CheckAuthorization(header, "GET", "/", config, users, scratch, keeper, 1000) == AuthVerdict::Pass)
            std::abort();  // nobody is known, so nothing may pass
    }
    return 0;
}
