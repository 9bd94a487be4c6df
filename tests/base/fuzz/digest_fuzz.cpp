// Digest and Basic parsing of arbitrary text: no crash, bounded copies, and
// whatever challenge parses yields an Authorization that the server side
// reads back and accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/Digest.h"
#include "base/Text.h"

namespace {

// Aborts instead of using assert, so a broken rule also ends the run in builds with NDEBUG, and
// libFuzzer can report the input that caused it.
void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    base::DigestCredentials credentials;
    if (base::ParseDigestCredentials(text, credentials)) {
        // A length below the array size means the terminator lies inside the array.
        Check(std::strlen(credentials.username) < sizeof credentials.username);
        Check(std::strlen(credentials.nonce) < sizeof credentials.nonce);
        // When the text names no qop, the parser must leave "auth" in the field.
        Check(credentials.hasQop || std::strcmp(credentials.qop, "auth") == 0);
        char nonce[64];
        // The single-parameter scan and the full parser must read the same nonce. A scan that
        // fails proves nothing and is passed over.
        if (base::ScanAuthParam(text, "nonce=", nonce, sizeof nonce)) Check(std::strcmp(nonce, credentials.nonce) == 0);
        (void)base::DigestResponseMatches(credentials, credentials.username, "pw", "GET", text);
    }

    char user[64], password[64];
    if (base::ParseBasicCredentials(text, user, sizeof user, password, sizeof password)) {
        Check(std::strlen(user) < sizeof user && std::strlen(password) < sizeof password);
    }

    base::DigestChallenge challenge;
    if (base::ParseDigestChallenge(text, challenge)) {
        Check(!challenge.nonce.empty() && challenge.nonce.size() <= base::kMaxChallengeValue);
        Check(challenge.qop.empty() || challenge.qop == "auth" || challenge.qop == "auth-int");
        // The callback returns a fixed string, so nothing random enters here and a failing input
        // can be replayed.
        const std::string value = base::BuildDigestAuthorization("/a", "u", challenge, "POST", "p", text,
                                                                 [] { return std::string("0a4f113b"); });
        if (value.empty()) return 0;
        Check(!base::HasLineBreak(value));
        Check(base::StartsWithNoCase(value, "Digest "));
        base::DigestCredentials presented;
        // Echoed values longer than the server's buffers are refused there,
        // never cut; everything shorter must read back and pass.
        const bool fits = challenge.realm.size() < 256 && challenge.nonce.size() < 256 &&
                          challenge.opaque.size() < 256;
        // Skips the seven characters of "Digest ", whose presence was checked above, so substr
        // cannot start past the end.
        const bool parsed = base::ParseDigestCredentials(std::string_view(value).substr(7), presented);
        if (fits) Check(parsed);
        if (parsed) {
            Check(challenge.nonce == presented.nonce && challenge.realm == presented.realm);
            // User, password and method must be the ones given to BuildDigestAuthorization, or the
            // responses could not agree. Challenges without a qop are compared by nonce and realm
            // only.
            if (!challenge.qop.empty()) Check(base::DigestResponseMatches(presented, "u", "p", "POST", text));
        }
    }
    return 0;
}
