// Basic and Digest authentication of wall requests (see HttpAuth.h).
#include "server/Session/HttpAuth.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "server/DataSource/UserGroupDataSource.h"
#include "server/Utility/SystemConfig.h"
#include "server/Session/HTTPUserClient.h"
#include "server/Session/HttpRequest.h"
#include "server/Session/HttpResponse.h"
#include "platform/registry/PasswordSetting.h"
#include "base/Codec.h"
#include "base/Digest.h"
#include "base/Text.h"
#include "platform/system/Debug.h"
#include "platform/system/System.h"

namespace wall {

namespace {

constexpr size_t kSchemeMax = 255;
constexpr size_t kCredentialsMax = 4095;

using base::EqualsConstantTime;
using base::EqualsNoCase;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The user's id and stored password, as the lookup document gives them.
struct StoredUser {
    std::string id;
    std::string password;
};

// Checks that went through the password comparison on this thread.
thread_local uint64_t passwordComparisons = 0;

// An unknown name is compared against this stand-in exactly as a known one is
// against its stored password, then refused: refusing it before any hashing
// would tell, by the time taken, which names exist.
const std::string& StandInPassword() {
    static const std::string stored = platform::EncodePassword("stand-in-secret!");
    return stored;
}

// Fills `user` (reused, so that its buffers are) with the named account, or
// with the stand-in under the presented name; true for a known account.
bool LookUpUser(CUserGroupDataSource& users, std::string_view name, StoredUser& user) {
    if (users.GetUserCredentials(name, user.id, user.password)) return true;
    user.id.assign(name);
    user.password.assign(StandInPassword());
    return false;
}

StoredUser& ThreadUser() {
    thread_local StoredUser user;
    return user;
}

AuthVerdict CheckBasic(std::string_view credentials, CUserGroupDataSource& users) {
    char name[base::kMaxBasicDecoded + 1];
    char presented[base::kMaxBasicDecoded + 1];
    if (!base::ParseBasicCredentials(credentials, name, sizeof name, presented, sizeof presented))
        return AuthVerdict::Refuse;
    StoredUser& user = ThreadUser();
    const bool known = LookUpUser(users, name, user);
    ++passwordComparisons;
    // Compared in clear: a stored form does not always encode back to itself
    // (the default "QbTzWrNs" decodes to "a", which encodes shorter).
    const bool match =
        EqualsNoCase(name, user.id) && EqualsConstantTime(presented, platform::DecodePassword(user.password));
    return known && match ? AuthVerdict::Pass : AuthVerdict::Refuse;
}

// Names what a session key is made of, so that a kept key is used only for
// the same user, stored password, cnonce and algorithm. A collision could
// only make a right response fail: the key proves nothing by itself.
uint64_t SessionKeyTag(std::string_view user, std::string_view storedPassword, std::string_view cnonce,
                       std::string_view algorithm) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (std::string_view part : {user, storedPassword, cnonce, algorithm}) {
        for (char c : part) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        hash = (hash ^ 0x100u) * 1099511628211ull;  // ends the part: "ab","c" is not "a","bc"
    }
    return hash;
}

AuthVerdict CheckDigest(std::string_view credentials, std::string_view method, std::string_view target,
                        CUserGroupDataSource& users, const CNonceKeeper& nonces, uint32_t nowSeconds) {
    base::DigestCredentials presented;
    if (!base::ParseDigestCredentials(credentials, presented)) return AuthVerdict::Refuse;
    StoredUser& user = ThreadUser();
    const bool known = LookUpUser(users, presented.username, user);
    ++passwordComparisons;
    const bool ourRealm = std::string_view(presented.realm) == kAuthRealm;
    // A nonce a request passed under before carries its verdict (ours, and
    // when issued) and the session key of its user: the password is not
    // hashed again, nor the nonce's keyed hash checked, for each request.
    CNonceKeeper::SessionKey made;
    made.tag = SessionKeyTag(user.id, user.password, presented.cnonce, presented.algorithm);
    const CNonceKeeper::Seen seen = nonces.Find(presented.nonce, made.tag);
    if (known && ourRealm && seen.hasKey) {
        std::memcpy(made.key, seen.key, sizeof made.key);
    } else {
        const std::string password = platform::DecodePassword(user.password);
        base::DigestInput input;
        input.algorithm = presented.algorithm;
        input.user = user.id;
        input.realm = presented.realm;
        input.password = password;
        input.nonce = presented.nonce;
        input.cnonce = presented.cnonce;
        char key[33];
        // An algorithm we do not compute proves nothing (and leaves the key empty).
        if (!base::ComputeDigestKey(input, key)) return AuthVerdict::Refuse;
        std::memcpy(made.key, key, sizeof made.key);
    }
    // The check runs on the header block, before any body: the entity hash of
    // auth-int is that of an empty body (clients of the older form, which
    // hash no body at all, pass too).
    const bool proven = base::DigestResponseMatches(presented, user.id, {}, method, {},
                                                    std::string_view(made.key, sizeof made.key));
    if (!known || !proven) return AuthVerdict::Refuse;
    // The response proves the password; these prove it was made for this
    // request, for a challenge of ours, and not sent before.
    if (std::string_view(presented.uri) != target) return AuthVerdict::Refuse;
    if (!ourRealm) return AuthVerdict::Refuse;
    CNonceKeeper::Verdict verdict;
    if (seen.proven) {
        verdict = nowSeconds - seen.issued <= CNonceKeeper::kLifetimeSeconds ? CNonceKeeper::Verdict::Fresh
                                                                              : CNonceKeeper::Verdict::Stale;
    } else {
        verdict = nonces.Check(presented.nonce, nowSeconds);
    }
    switch (verdict) {
    case CNonceKeeper::Verdict::Fresh: {
        // Credentials without a count (no qop) count as 0, so each nonce
        // serves such a client once.
        const std::optional<uint64_t> count =
            presented.nc[0] ? base::ParseHex(presented.nc, UINT32_MAX) : std::optional<uint64_t>(0);
        if (!count || !nonces.AcceptProven(presented.nonce, static_cast<uint32_t>(*count), nowSeconds, made))
            return AuthVerdict::Refuse;
        return AuthVerdict::Pass;
    }
    case CNonceKeeper::Verdict::Stale:
        return AuthVerdict::Stale;
    default:
        return AuthVerdict::Refuse;
    }
}

}  // namespace

// ---- nonces -------------------------------------------------------------------

CNonceKeeper::CNonceKeeper() {
    uint8_t key[16] = {};
    if (!platform::RandomBytes(key)) {
        // Without the random source the secret still differs per process.
        auto seed = std::chrono::steady_clock::now().time_since_epoch().count() ^
                    std::chrono::system_clock::now().time_since_epoch().count();
        std::memcpy(key, &seed, sizeof seed);
    }
    std::memset(innerPad, 0x36, sizeof innerPad);
    std::memset(outerPad, 0x5c, sizeof outerPad);
    for (size_t i = 0; i < sizeof key; ++i) {
        innerPad[i] ^= key[i];
        outerPad[i] ^= key[i];
    }
}

// HMAC-MD5 (RFC 2104) of the text under the process's secret.
void CNonceKeeper::Mac(const char* text, size_t length, uint8_t out[16]) const {
    base::Md5 inner;
    inner.Update(innerPad, sizeof innerPad);
    inner.Update(text, length);
    auto innerDigest = inner.Final();
    base::Md5 outer;
    outer.Update(outerPad, sizeof outerPad);
    outer.Update(innerDigest.data(), innerDigest.size());
    auto digest = outer.Final();
    std::memcpy(out, digest.data(), 16);
}

void CNonceKeeper::Issue(char out[33], uint32_t random, uint32_t nowSeconds) const {
    uint8_t head[8];
    for (int i = 0; i < 4; ++i) {
        head[i] = static_cast<uint8_t>(nowSeconds >> (24 - 8 * i));
        head[4 + i] = static_cast<uint8_t>(random >> (24 - 8 * i));
    }
    base::WriteHexLower(out, head, sizeof head);
    uint8_t mac[16];
    Mac(out, 16, mac);
    base::WriteHexLower(out + 16, mac, 8);
    out[32] = '\0';
}

CNonceKeeper::Verdict CNonceKeeper::Check(std::string_view nonce, uint32_t nowSeconds) const {
    // Only the lower-case digits the keeper writes.
    if (nonce.size() != 32 || nonce.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return Verdict::Unknown;
    const uint32_t issued = static_cast<uint32_t>(base::ParseHex(nonce.substr(0, 8), UINT32_MAX).value_or(0));
    uint8_t mac[16];
    Mac(nonce.data(), 16, mac);
    char expected[16];
    base::WriteHexLower(expected, mac, 8);
    if (!EqualsConstantTime(std::string_view(expected, 16), nonce.substr(16))) return Verdict::Unknown;
    uint32_t age = nowSeconds - issued;
    return age <= kLifetimeSeconds ? Verdict::Fresh : Verdict::Stale;
}

CNonceKeeper::CountShard& CNonceKeeper::ShardOf(std::string_view nonce) const {
    return shards[std::hash<std::string_view>()(nonce) % kCountShards];
}

CNonceKeeper::Seen CNonceKeeper::Find(std::string_view nonce, uint64_t tag) const {
    Seen seen;
    if (nonce.size() != 32) return seen;
    std::array<char, 32> key;
    std::memcpy(key.data(), nonce.data(), key.size());
    CountShard& shard = ShardOf(nonce);
    std::lock_guard<std::mutex> guard(shard.lock);
    auto found = shard.counts.find(key);
    if (found == shard.counts.end() || !found->second.proven) return seen;
    seen.proven = true;
    seen.issued = found->second.issued;
    if (found->second.key.tag == tag) {
        seen.hasKey = true;
        std::memcpy(seen.key, found->second.key.key, sizeof seen.key);
    }
    return seen;
}

bool CNonceKeeper::AcceptCount(std::string_view nonce, uint32_t count, uint32_t nowSeconds) const {
    return Accept(nonce, count, nowSeconds, nullptr);
}

bool CNonceKeeper::AcceptProven(std::string_view nonce, uint32_t count, uint32_t nowSeconds,
                                const SessionKey& key) const {
    return Accept(nonce, count, nowSeconds, &key);
}

bool CNonceKeeper::Accept(std::string_view nonce, uint32_t count, uint32_t nowSeconds, const SessionKey* key) const {
    if (nonce.size() != 32) return false;
    std::array<char, 32> name;
    std::memcpy(name.data(), nonce.data(), name.size());
    const uint32_t issued = static_cast<uint32_t>(base::ParseHex(nonce.substr(0, 8), UINT32_MAX).value_or(0));
    CountShard& shard = ShardOf(nonce);
    auto& counts = shard.counts;
    std::lock_guard<std::mutex> guard(shard.lock);
    auto found = counts.find(name);
    if (found != counts.end()) {
        if (count <= found->second.count) return false;
        found->second.count = count;
        if (key) {
            found->second.proven = true;
            found->second.key = *key;
        }
        return true;
    }
    constexpr size_t kShardBound = kMaxTrackedNonces / kCountShards;
    if (counts.size() >= kShardBound) {
        for (auto it = counts.begin(); it != counts.end();) {
            if (nowSeconds - it->second.issued > kLifetimeSeconds) it = counts.erase(it);
            else ++it;
        }
        while (counts.size() >= kShardBound) {
            auto oldest = counts.begin();
            for (auto it = counts.begin(); it != counts.end(); ++it)
                if (nowSeconds - it->second.issued > nowSeconds - oldest->second.issued) oldest = it;
            counts.erase(oldest);
        }
    }
    counts.emplace(name, NonceUse{count, issued, key != nullptr, key ? *key : SessionKey{}});
    return true;
}

uint32_t CNonceKeeper::Now() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

CNonceKeeper& ServerNonces() {
    static CNonceKeeper keeper;
    return keeper;
}

// ---- the check and the refusal ----------------------------------------------------

AuthVerdict CheckAuthorization(std::string_view authorization, std::string_view method, std::string_view target,
                               const SystemConfig& config, CUserGroupDataSource& users,
                               pugi::xml_document& /*scratch*/, const CNonceKeeper& nonces, uint32_t nowSeconds) {
    if (authorization.empty()) return AuthVerdict::Refuse;
    size_t blank = authorization.find(' ');
    std::string_view scheme = authorization.substr(0, blank);
    std::string_view credentials;
    if (blank != std::string_view::npos) {
        credentials = authorization.substr(blank);
        while (!credentials.empty() && IsBlank(credentials.front())) credentials.remove_prefix(1);
    }
    // Over-long pieces are refused rather than cut: a cut text is another text.
    if (scheme.size() > kSchemeMax || credentials.size() > kCredentialsMax) return AuthVerdict::Refuse;
    if (EqualsNoCase(scheme, "basic")) {
        if (!config.useBase64) return AuthVerdict::Refuse;
        return CheckBasic(credentials, users);
    }
    if (EqualsNoCase(scheme, "digest")) return CheckDigest(credentials, method, target, users, nonces, nowSeconds);
    return AuthVerdict::Refuse;
}

void BuildChallenge(CHTTPUserClient& client, const SystemConfig& config, bool stale, char* out, size_t outSize) {
    if (outSize == 0) return;
    out[0] = '\0';
    if (config.useDigest) {
        // The session's fresh random nonce gives the random part of ours.
        AuthRecord record;
        uint32_t random = 0;
        if (client.NewNonce()) {
            client.GetAuthRecord(&record);
            random = static_cast<uint32_t>(base::ParseHex(std::string_view(record.nonce, 8), UINT32_MAX).value_or(0));
        }
        ServerNonces().Issue(record.nonce, random, CNonceKeeper::Now());
        client.SetAuthRecord(&record);
        std::snprintf(out, outSize, "Digest qop=\"auth\",algorithm=\"MD5-sess\",realm=\"%s\",nonce=\"%s\"%s",
                      kAuthRealm, record.nonce, stale ? ",stale=true" : "");
    } else if (config.useBase64) {
        std::snprintf(out, outSize, "Basic realm=\"%s\"", kAuthRealm);
    }
}

uint64_t PasswordComparisonsOnThisThread() { return passwordComparisons; }

int Authenticate(CHTTPUserClient& client, const http::Request& request, const SystemConfig& config,
                 CUserGroupDataSource& users, pugi::xml_document& scratch) {
    std::string_view target = request.target ? std::string_view(request.target) : std::string_view();
    AuthVerdict verdict = CheckAuthorization(request.Header(base::kHttpAuthorization), request.method, target, config,
                                             users, scratch, ServerNonces(), CNonceKeeper::Now());
    if (verdict == AuthVerdict::Pass) return 1;
    char challenge[160];
    BuildChallenge(client, config, verdict == AuthVerdict::Stale, challenge, sizeof challenge);
    http::Response response;
    response.major = 1;
    response.minor = 1;
    if (challenge[0]) response.SetHeader(base::kHttpWWWAuthenticate, challenge);
    // A refused request with a body ends its connection: the body is not read.
    bool close = !EqualsNoCase(request.method, "GET");
    client.SendAnswer(401, response, "Unauthorized", "text/html", 0, close);
    return 0;
}

}  // namespace wall
