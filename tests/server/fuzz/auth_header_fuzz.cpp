// Fuzz target: any Authorization value (Basic or Digest, well-formed or not)
// is judged by the wall without fault, and nobody unknown passes. The shared
// parsers have their own target (tests/base/fuzz/digest_fuzz.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "server/DataSource/UserGroupDataSource.h"
#include "server/Utility/SystemConfig.h"
#include "server/Session/HttpAuth.h"
#include "base/Digest.h"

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

    base::DigestCredentials digest;
    if (base::ParseDigestCredentials(text, digest)) keeper.Check(digest.nonce, 1000);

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
