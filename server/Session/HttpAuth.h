// HTTP authentication of wall requests: Basic and Digest (RFC 2617, MD5 and
// MD5-sess) credentials checked against the user data, and the 401 answer
// with its challenge. Works from the request's header block alone, so a POST
// is judged before its body is collected.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <string_view>

namespace wall {

struct SystemConfig;
class CHTTPUserClient;
class CUserGroupDataSource;
namespace http {
struct Request;
}

inline constexpr const char* kAuthRealm = "/123";

// Nonces of the Digest challenges. A nonce carries the time it was issued, a
// random part and a keyed hash of both under a secret of this process, so any
// connection can prove a nonce is ours without a table of issued ones; it is
// stale once older than kLifetimeSeconds.
class CNonceKeeper {
public:
    static constexpr uint32_t kLifetimeSeconds = 300;
    enum class Verdict { Fresh, Stale, Unknown };

    CNonceKeeper();
    // 32 lower-case hex digits and a zero byte into `out`. `random` gives
    // four bytes of the random part (the session's own random nonce).
    void Issue(char out[33], uint32_t random, uint32_t nowSeconds) const;
    Verdict Check(std::string_view nonce, uint32_t nowSeconds) const;

    // Records the nonce count of a request that passed under one of our
    // nonces; false when the nonce was used before and the count does not
    // rise above the highest seen with it, so a captured Authorization cannot be sent again (with
    // another body). The table forgets a nonce once it is stale and, when
    // full, the oldest first. It is split in shards by nonce, each with its
    // own lock and its share of the bound, so that checks on many
    // connections do not queue on one lock.
    static constexpr size_t kMaxTrackedNonces = 65536;
    static constexpr size_t kCountShards = 32;
    bool AcceptCount(std::string_view nonce, uint32_t count, uint32_t nowSeconds) const;

    // H(A1) of one user's credentials under a nonce, kept with its count:
    // `tag` names what it was made of (user, stored password, cnonce,
    // algorithm), so a request with anything else among them makes its own.
    struct SessionKey {
        uint64_t tag = 0;
        char key[32] = {};
    };
    // What the table knows of a nonce a request of the server passed under:
    // that it is ours (its keyed hash was checked then), when it was
    // issued, and its session key when `tag` matches the one kept.
    struct Seen {
        bool proven = false;
        uint32_t issued = 0;
        bool hasKey = false;
        char key[32] = {};
    };
    Seen Find(std::string_view nonce, uint64_t tag) const;
    // AcceptCount for a request whose nonce was checked (Check said Fresh)
    // and whose response `key` proved: later requests under the nonce
    // skip both the keyed hash and the password hashing.
    bool AcceptProven(std::string_view nonce, uint32_t count, uint32_t nowSeconds, const SessionKey& key) const;

    // Seconds on a monotonic clock.
    static uint32_t Now();

private:
    void Mac(const char* text, size_t length, uint8_t out[16]) const;
    bool Accept(std::string_view nonce, uint32_t count, uint32_t nowSeconds, const SessionKey* key) const;
    uint8_t innerPad[64];
    uint8_t outerPad[64];

    struct NonceKeyHash {
        size_t operator()(const std::array<char, 32>& key) const {
            return std::hash<std::string_view>()(std::string_view(key.data(), key.size()));
        }
    };
    struct NonceUse {
        uint32_t count;
        uint32_t issued;
        bool proven;
        SessionKey key;
    };
    struct alignas(64) CountShard {
        std::mutex lock;  // guards counts
        std::unordered_map<std::array<char, 32>, NonceUse, NonceKeyHash> counts;
    };
    CountShard& ShardOf(std::string_view nonce) const;
    mutable CountShard shards[kCountShards];
};

// The keeper of this process.
CNonceKeeper& ServerNonces();

enum class AuthVerdict { Pass, Refuse, Stale };

// The decision alone: the Authorization value checked against the user data.
// Stale when Digest credentials are right but their (own) nonce is too old.
AuthVerdict CheckAuthorization(std::string_view authorization, std::string_view method, std::string_view target,
                               const SystemConfig& config, CUserGroupDataSource& users,
                               pugi::xml_document& scratch, const CNonceKeeper& nonces, uint32_t nowSeconds);

// For tests: the credentials this thread has compared with a stored
// password, those of an unknown user name included (checked against a
// stand-in, so that a refusal takes the same work whether the name exists).
uint64_t PasswordComparisonsOnThisThread();

// The WWW-Authenticate value of a refusal into `out` (empty when neither
// scheme is on); Digest makes a new session nonce.
void BuildChallenge(CHTTPUserClient& client, const SystemConfig& config, bool stale, char* out, size_t outSize);

// 1 when the request's credentials pass; 0 when they do not, the 401 answer
// with its challenge then sent on the session already. `scratch` is the
// caller's document for the user lookup.
int Authenticate(CHTTPUserClient& client, const http::Request& request, const SystemConfig& config,
                 CUserGroupDataSource& users, pugi::xml_document& scratch);

}  // namespace wall
