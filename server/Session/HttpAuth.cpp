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
#include "platform/PasswordSetting.h"
#include "base/Codec.h"
#include "platform/Debug.h"
#include "platform/System.h"

namespace wall {

namespace {

constexpr size_t kSchemeMax = 255;
constexpr size_t kCredentialsMax = 4095;
constexpr size_t kBasicDecodedMax = 255;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// Compares without an early exit, so the time taken tells nothing of where
// a guess went wrong.
bool EqualsConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

void HexBytes(const uint8_t* bytes, size_t count, char* out) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 15];
    }
}

void Md5HexOf(std::string_view text, char out[33]) {
    base::Md5 md5;
    md5.Update(text);
    auto digest = md5.Final();
    HexBytes(digest.data(), digest.size(), out);
    out[32] = '\0';
}

bool IsTchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One parameter of an auth-param list as found in the text.
struct RawParam {
    std::string_view name;
    std::string_view value;  // inside the quotes for a quoted-string
    bool quoted;
};

// Walks an auth-param list; `visit` returns false to stop with failure.
// False for text that is not such a list.
template <typename Visit>
bool WalkAuthParams(std::string_view text, Visit&& visit) {
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && (IsBlank(text[i]) || text[i] == ',')) ++i;
        if (i >= n) return true;
        size_t nameStart = i;
        while (i < n && IsTchar(text[i])) ++i;
        if (i == nameStart) return false;
        RawParam param{text.substr(nameStart, i - nameStart), {}, false};
        while (i < n && IsBlank(text[i])) ++i;
        if (i >= n || text[i] != '=') return false;
        ++i;
        while (i < n && IsBlank(text[i])) ++i;
        if (i < n && text[i] == '"') {
            size_t valueStart = ++i;
            bool closed = false;
            while (i < n) {
                char c = text[i];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (++i >= n) return false;
                    c = text[i];
                }
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
                ++i;
            }
            if (!closed) return false;
            param.value = text.substr(valueStart, i - valueStart);
            param.quoted = true;
            ++i;
        } else {
            // A bare value: a token, leniently anything up to a comma or blank
            // (some clients leave a uri unquoted).
            size_t valueStart = i;
            while (i < n && text[i] != ',' && !IsBlank(text[i])) {
                if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == '"') return false;
                ++i;
            }
            param.value = text.substr(valueStart, i - valueStart);
        }
        while (i < n && IsBlank(text[i])) ++i;
        if (i < n && text[i] != ',') return false;
        if (!visit(param)) return false;
    }
}

// Copies a parameter's value with quoted-pairs resolved; false when it does
// not fit (with its zero byte).
bool CopyValue(const RawParam& param, char* buffer, size_t size) {
    size_t n = 0;
    for (size_t i = 0; i < param.value.size(); ++i) {
        char c = param.value[i];
        if (param.quoted && c == '\\' && i + 1 < param.value.size()) c = param.value[++i];
        if (n + 1 >= size) return false;
        buffer[n++] = c;
    }
    if (size == 0) return false;
    buffer[n] = '\0';
    return true;
}

std::string_view StripKeyEquals(std::string_view key) {
    if (!key.empty() && key.back() == '=') key.remove_suffix(1);
    return key;
}

// The user's id and stored password, as the lookup document gives them.
struct StoredUser {
    std::string id;
    std::string password;
};

std::optional<StoredUser> LookUpUser(CUserGroupDataSource& users, pugi::xml_document&, std::string_view name) {
    StoredUser user;
    if (!users.GetUserCredentials(name, user.id, user.password)) return std::nullopt;
    return user;
}

AuthVerdict CheckBasic(std::string_view credentials, CUserGroupDataSource& users, pugi::xml_document& scratch) {
    std::optional<std::string> decoded = base::Base64Decode(credentials);
    if (!decoded || decoded->size() > kBasicDecodedMax) return AuthVerdict::Refuse;
    // A zero byte would end the text early and let a prefix of the password pass.
    if (decoded->find('\0') != std::string::npos) return AuthVerdict::Refuse;
    std::string_view text(*decoded);
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    std::string presented;
    if (colon != std::string_view::npos) presented = text.substr(colon + 1);
    std::optional<StoredUser> user = LookUpUser(users, scratch, name);
    if (!user) return AuthVerdict::Refuse;
    // Compared in clear: a stored form does not always encode back to itself
    // (the default "QbTzWrNs" decodes to "a", which encodes shorter).
    bool pass = EqualsNoCase(name, user->id) && EqualsConstantTime(presented, platform::DecodePassword(user->password));
    return pass ? AuthVerdict::Pass : AuthVerdict::Refuse;
}

AuthVerdict CheckDigest(std::string_view credentials, std::string_view method, std::string_view target,
                        CUserGroupDataSource& users, pugi::xml_document& scratch, const CNonceKeeper& nonces,
                        uint32_t nowSeconds) {
    DigestCredentials presented;
    if (!ParseDigestCredentials(credentials, presented)) return AuthVerdict::Refuse;
    std::optional<StoredUser> user = LookUpUser(users, scratch, presented.username);
    if (!user) return AuthVerdict::Refuse;
    std::string password = platform::DecodePassword(user->password);
    char expected[33];
    ComputeDigestResponse(presented.algorithm, user->id, presented.realm, password, method, presented.uri,
                          presented.qop, ParseHexNumber(presented.nc), presented.cnonce, presented.nonce,
                          expected);
    if (!EqualsConstantTime(expected, presented.response)) {
        platform::DebugOutput("????\n");
        return AuthVerdict::Refuse;
    }
    // The response proves the password; these prove it was made for this
    // request and for a challenge of ours.
    if (std::string_view(presented.uri) != target) return AuthVerdict::Refuse;
    switch (nonces.Check(presented.nonce, nowSeconds)) {
    case CNonceKeeper::Verdict::Fresh:
        return AuthVerdict::Pass;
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
    HexBytes(head, sizeof head, out);
    uint8_t mac[16];
    Mac(out, 16, mac);
    HexBytes(mac, 8, out + 16);
    out[32] = '\0';
}

CNonceKeeper::Verdict CNonceKeeper::Check(std::string_view nonce, uint32_t nowSeconds) const {
    if (nonce.size() != 32) return Verdict::Unknown;
    uint32_t issued = 0;
    for (size_t i = 0; i < 32; ++i) {
        char c = nonce[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex) return Verdict::Unknown;
        if (i < 8) issued = (issued << 4) | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    uint8_t mac[16];
    Mac(nonce.data(), 16, mac);
    char expected[16];
    HexBytes(mac, 8, expected);
    if (!EqualsConstantTime(std::string_view(expected, 16), nonce.substr(16))) return Verdict::Unknown;
    uint32_t age = nowSeconds - issued;
    return age <= kLifetimeSeconds ? Verdict::Fresh : Verdict::Stale;
}

uint32_t CNonceKeeper::Now() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

CNonceKeeper& ServerNonces() {
    static CNonceKeeper keeper;
    return keeper;
}

// ---- Digest parameters ----------------------------------------------------------

bool ParseDigestCredentials(std::string_view text, DigestCredentials& out) {
    struct Slot {
        const char* name;
        char* buffer;
        size_t size;
        bool seen;
    };
    Slot slots[] = {
        {"username", out.username, sizeof out.username, false},
        {"nonce", out.nonce, sizeof out.nonce, false},
        {"uri", out.uri, sizeof out.uri, false},
        {"cnonce", out.cnonce, sizeof out.cnonce, false},
        {"response", out.response, sizeof out.response, false},
        {"nc", out.nc, sizeof out.nc, false},
        {"qop", out.qop, sizeof out.qop, false},
        {"algorithm", out.algorithm, sizeof out.algorithm, false},
        {"realm", out.realm, sizeof out.realm, false},
    };
    for (auto& slot : slots) slot.buffer[0] = '\0';
    bool ok = WalkAuthParams(text, [&](const RawParam& param) {
        for (auto& slot : slots) {
            if (!EqualsNoCase(param.name, slot.name)) continue;
            if (slot.seen) return false;  // given twice: which one counts is unclear
            slot.seen = true;
            return CopyValue(param, slot.buffer, slot.size);
        }
        return true;  // a parameter this server does not use
    });
    out.hasQop = slots[6].seen;
    if (!out.hasQop) std::strcpy(out.qop, "auth");
    return ok;
}

bool ScanAuthParam(std::string_view text, std::string_view key, char* buffer, size_t bufferSize) {
    if (!buffer || bufferSize == 0) return false;
    buffer[0] = '\0';
    key = StripKeyEquals(key);
    bool found = false;
    bool ok = WalkAuthParams(text, [&](const RawParam& param) {
        if (found || !EqualsNoCase(param.name, key)) return true;
        found = true;
        return CopyValue(param, buffer, bufferSize);
    });
    if (!ok || !found) buffer[0] = '\0';
    return ok && found;
}

uint32_t ParseHexNumber(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    uint32_t value = 0;
    for (char c : text) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        value = (value << 4) | digit;
    }
    return value;
}

void ComputeDigestResponse(std::string_view algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view qop, uint32_t nonceCount, std::string_view cnonce,
                           std::string_view nonce, char result[33]) {
    char ncText[9];
    std::snprintf(ncText, sizeof ncText, "%08x", nonceCount);
    char ha1[33], ha2[33];
    std::string text;
    text.reserve(1100);
    text.append(user).append(":").append(realm).append(":").append(password);
    Md5HexOf(text, ha1);
    if (EqualsNoCase(algorithm, "md5-sess")) {
        text.assign(ha1, 32).append(":").append(nonce).append(":").append(cnonce);
        Md5HexOf(text, ha1);
    }
    text.assign(method).append(":").append(uri);
    // The body is not hashed: the entity hash of auth-int is taken as empty.
    if (EqualsNoCase(qop, "auth-int")) text.append(":");
    Md5HexOf(text, ha2);
    text.assign(ha1, 32).append(":").append(nonce).append(":");
    if (!qop.empty()) text.append(ncText, 8).append(":").append(cnonce).append(":").append(qop).append(":");
    text.append(ha2, 32);
    Md5HexOf(text, result);
}

// ---- the check and the refusal ----------------------------------------------------

AuthVerdict CheckAuthorization(std::string_view authorization, std::string_view method, std::string_view target,
                               const SystemConfig& config, CUserGroupDataSource& users,
                               pugi::xml_document& scratch, const CNonceKeeper& nonces, uint32_t nowSeconds) {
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
        return CheckBasic(credentials, users, scratch);
    }
    if (EqualsNoCase(scheme, "digest"))
        return CheckDigest(credentials, method, target, users, scratch, nonces, nowSeconds);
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
            random = ParseHexNumber(std::string_view(record.nonce, 8));
        }
        ServerNonces().Issue(record.nonce, random, CNonceKeeper::Now());
        client.SetAuthRecord(&record);
        std::snprintf(out, outSize, "Digest qop=\"auth\",algorithm=\"MD5-sess\",realm=\"%s\",nonce=\"%s\"%s",
                      kAuthRealm, record.nonce, stale ? ",stale=true" : "");
    } else if (config.useBase64) {
        std::snprintf(out, outSize, "Basic realm=\"%s\"", kAuthRealm);
    }
}

int Authenticate(CHTTPUserClient& client, const http::Request& request, const SystemConfig& config,
                 CUserGroupDataSource& users, pugi::xml_document& scratch) {
    std::string_view target = request.target ? std::string_view(request.target) : std::string_view();
    AuthVerdict verdict = CheckAuthorization(request.Header(http::kAuthorization), request.method, target, config,
                                             users, scratch, ServerNonces(), CNonceKeeper::Now());
    if (verdict == AuthVerdict::Pass) return 1;
    char challenge[160];
    BuildChallenge(client, config, verdict == AuthVerdict::Stale, challenge, sizeof challenge);
    http::Response response;
    response.major = 1;
    response.minor = 1;
    if (challenge[0]) response.SetHeader(http::kWWWAuthenticate, challenge);
    // A refused request with a body ends its connection: the body is not read.
    bool close = !EqualsNoCase(request.method, "GET");
    client.SendAnswer(401, response, "Unauthorized", "text/html", 0, close);
    return 0;
}

}  // namespace wall
