// Basic and Digest authentication for clients and servers (see Digest.h).
#include "base/Digest.h"

#include <cstring>
#include <random>

#include "base/Codec.h"
#include "base/Text.h"

namespace base {

namespace {

// Builds and checks Basic and Digest credentials. On the client side ParseDigestChallenge fills a
// record, and BuildDigestAuthorization turns it into a header value, updating the record's count
// and cnonce on the way. On the server side ParseDigestCredentials copies the parameters into
// fixed buffers, and DigestResponseMatches computes the expected response from them and compares.
// Both sides share ComputeDigestResponse for the hashing and WalkAuthParams for the parsing, which
// hands each parameter to a callback as views into the text.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsTchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The zero byte is excluded first because strchr would find it as the end of the list.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsControl(char c) {
    // Compared as unsigned, so that bytes from 0x80 up are not taken for controls where char is
    // signed.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// One parameter of an auth-param list as it stands in the text.
struct RawParam {
    std::string_view name;
    std::string_view value;  // inside the quotes for a quoted-string, quoted-pairs unresolved
    // Decides whether a backslash escapes the next character; in a bare value it is an ordinary
    // byte.
    bool quoted = false;
};

// Length of the value with quoted-pairs resolved.
size_t ResolvedLength(const RawParam& param) {
    if (!param.quoted) return param.value.size();
    // Must count exactly what ForEachValueByte writes, since CopyValue checks its room with it:
    // the four raw characters a\"b count as 3.
    size_t n = 0;
    for (size_t i = 0; i < param.value.size(); ++i, ++n)
        if (param.value[i] == '\\' && i + 1 < param.value.size()) ++i;
    return n;
}

// Calls `write` with each byte of the value, quoted-pairs resolved.
template <typename Write>
void ForEachValueByte(const RawParam& param, Write&& write) {
    for (size_t i = 0; i < param.value.size(); ++i) {
        char c = param.value[i];
        // A backslash at the very end has nothing to escape and is passed on as itself.
        if (param.quoted && c == '\\' && i + 1 < param.value.size()) c = param.value[++i];
        write(c);
    }
}

enum class ListEnd {
    kStrict,       // credentials: anything but a well-formed list fails
    kAtNextScheme  // a challenge: an item that is no name=value begins another
                   // challenge, where the list ends
};

// Walks an auth-param list: name = token or quoted-string, separated by
// commas with optional blanks. `visit` returns false to stop with failure.
template <typename Visit>
bool WalkAuthParams(std::string_view text, ListEnd mode, Visit&& visit) {
    const bool strict = mode == ListEnd::kStrict;
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && (IsBlank(text[i]) || text[i] == ',')) ++i;
        // Reaching the end here is success in both modes, so an empty text or a trailing comma is
        // accepted.
        if (i >= n) return true;
        const size_t nameStart = i;
        while (i < n && IsTchar(text[i])) ++i;
        if (i == nameStart) return !strict;
        RawParam param;
        param.name = text.substr(nameStart, i - nameStart);
        while (i < n && IsBlank(text[i])) ++i;
        // A word without "=" begins another challenge: in nonce="x", Basic realm="y" the walk ends
        // at Basic, and the nonce already visited counts. Credentials fail here instead.
        if (i >= n || text[i] != '=') return !strict;
        ++i;
        while (i < n && IsBlank(text[i])) ++i;
        if (i < n && text[i] == '"') {
            const size_t valueStart = ++i;
            bool closed = false;
            while (i < n) {
                char c = text[i];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    // Steps over the backslash so that an escaped quote does not close the value;
                    // a backslash with nothing behind it fails in either mode.
                    if (++i >= n) return false;
                    c = text[i];
                }
                // The escaped character is tested as well, so a control byte cannot get in behind
                // a backslash.
                if (IsControl(c) && c != '\t') return false;
                ++i;
            }
            if (!closed) return false;
            param.value = text.substr(valueStart, i - valueStart);
            param.quoted = true;
            ++i;
        } else {
            // A bare value: a token, leniently anything up to a comma or blank
            // (some clients leave a uri unquoted).
            const size_t valueStart = i;
            while (i < n && text[i] != ',' && !IsBlank(text[i])) {
                // A quote inside a bare value is an error even in a challenge.
                if (IsControl(text[i]) || text[i] == '"') return false;
                ++i;
            }
            param.value = text.substr(valueStart, i - valueStart);
        }
        while (i < n && IsBlank(text[i])) ++i;
        if (i < n && text[i] != ',') {
            if (strict) return false;
            // "nonce=abc Basic ..." : this value still counts, then the list ends.
            return visit(param);
        }
        if (!visit(param)) return false;
    }
}

// Copies a value with quoted-pairs resolved and a zero byte; false when it
// does not fit.
bool CopyValue(const RawParam& param, char* buffer, size_t size) {
    // One byte more than the resolved length is needed for the closing zero. The check comes
    // before any writing, so a value that does not fit leaves the buffer untouched.
    if (size == 0 || ResolvedLength(param) + 1 > size) return false;
    size_t n = 0;
    ForEachValueByte(param, [&](char c) { buffer[n++] = c; });
    buffer[n] = '\0';
    return true;
}

std::string ValueText(const RawParam& param) {
    std::string out;
    out.reserve(ResolvedLength(param));
    ForEachValueByte(param, [&](char c) { out.push_back(c); });
    return out;
}

// Writes 32 digits and no zero byte, so callers that need a C string add it themselves. The object
// is finished afterwards and cannot hash another text.
void Md5Into(Md5& md5, char out[32]) {
    auto digest = md5.Final();
    WriteHexLower(out, digest.data(), digest.size());
}

// A value written into a quoted-string: '"' and '\' escaped. Control bytes
// would end the header line early, so texts holding one are refused before.
void AppendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

bool HasControl(std::string_view text) {
    for (char c : text)
        if (IsControl(c)) return true;
    return false;
}

// The cnonce goes into the header without escaping, so it is limited to printable ASCII without
// blank, quote, backslash or comma. The hashed text and the sent text are then the same.
bool UsableCnonce(std::string_view cnonce) {
    if (cnonce.empty() || cnonce.size() > kMaxChallengeValue) return false;
    for (char c : cnonce) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == ',') return false;
    }
    return true;
}

}  // namespace

// ---- shared --------------------------------------------------------------------

bool DigestAlgorithmSupported(std::string_view algorithm) {
    // An empty name is accepted because a challenge may leave the algorithm out, which means MD5.
    return algorithm.empty() || EqualsNoCase(algorithm, "MD5") || EqualsNoCase(algorithm, "MD5-sess");
}

void DigestEntityHash(std::string_view entityBody, char out[33]) {
    Md5 md5;
    md5.Update(entityBody);
    Md5Into(md5, out);
    out[32] = '\0';
}

bool ComputeDigestKey(const DigestInput& in, char out[33]) {
    // Emptied first, so a refused algorithm leaves an empty string behind.
    out[0] = '\0';
    if (!DigestAlgorithmSupported(in.algorithm)) return false;
    char ha1[32];
    {
        // The long-lived part of the key is the MD5 of user:realm:password, written as hex.
        Md5 md5;
        md5.Update(in.user);
        md5.Update(":");
        md5.Update(in.realm);
        md5.Update(":");
        md5.Update(in.password);
        Md5Into(md5, ha1);
    }
    // The session variant hashes the 32 hex digits of the first result, not its 16 raw bytes,
    // together with nonce and cnonce. Its key is therefore valid only for that pair.
    if (EqualsNoCase(in.algorithm, "MD5-sess")) {
        Md5 md5;
        md5.Update(ha1, sizeof ha1);
        md5.Update(":");
        md5.Update(in.nonce);
        md5.Update(":");
        md5.Update(in.cnonce);
        Md5Into(md5, ha1);
    }
    std::memcpy(out, ha1, sizeof ha1);
    out[32] = '\0';
    return true;
}

bool ComputeDigestResponse(const DigestInput& in, char out[33]) {
    out[0] = '\0';
    if (!DigestAlgorithmSupported(in.algorithm)) return false;
    char ha1[33], ha2[32];
    // A ready key of 32 characters takes the place of user, realm and password, which are then not
    // read. With MD5-sess it must already be the session key. A key of another length is ignored
    // and the key is computed.
    if (in.key.size() == 32) {
        std::memcpy(ha1, in.key.data(), 32);
    } else if (!ComputeDigestKey(in, ha1)) {
        return false;
    }
    {
        Md5 md5;
        md5.Update(in.method);
        md5.Update(":");
        md5.Update(in.uri);
        // With auth-int the hash of the body is bound into the second hash, after method and uri.
        if (EqualsNoCase(in.qop, "auth-int")) {
            md5.Update(":");
            md5.Update(in.entityHash);
        }
        Md5Into(md5, ha2);
    }
    Md5 md5;
    md5.Update(ha1, 32);
    md5.Update(":");
    md5.Update(in.nonce);
    md5.Update(":");
    // Without a qop the response covers only key, nonce and the second hash; count, cnonce and qop
    // enter it together or not at all.
    if (!in.qop.empty()) {
        char nc[8];
        // The count is hashed as eight hex digits, high byte first, so 1 becomes "00000001", the
        // same text that BuildDigestAuthorization sends.
        const uint8_t count[4] = {static_cast<uint8_t>(in.nc >> 24), static_cast<uint8_t>(in.nc >> 16),
                                  static_cast<uint8_t>(in.nc >> 8), static_cast<uint8_t>(in.nc)};
        WriteHexLower(nc, count, sizeof count);
        md5.Update(nc, sizeof nc);
        md5.Update(":");
        md5.Update(in.cnonce);
        md5.Update(":");
        md5.Update(in.qop);
        md5.Update(":");
    }
    md5.Update(ha2, sizeof ha2);
    Md5Into(md5, out);
    out[32] = '\0';
    return true;
}

// ---- client side ------------------------------------------------------------------

bool ParseDigestChallenge(std::string_view text, DigestChallenge& record) {
    // A reused record keeps nothing from an earlier challenge.
    record = DigestChallenge{};
    text = Trim(text);
    // The scheme name is optional, and it is removed only when a blank or the end follows, so a
    // parameter whose name merely begins with Digest stays whole.
    if (StartsWithNoCase(text, "Digest") && (text.size() == 6 || IsBlank(text[6]))) text.remove_prefix(6);
    bool haveRealm = false;
    bool haveNonce = false;
    std::string qopList;
    const bool ok = WalkAuthParams(text, ListEnd::kAtNextScheme, [&](const RawParam& param) {
        // The limit applies to each parameter, known or not, and one value beyond it fails the
        // whole challenge. When a name is repeated, the last value counts.
        if (ResolvedLength(param) > kMaxChallengeValue) return false;
        if (EqualsNoCase(param.name, "realm")) {
            record.realm = ValueText(param);
            haveRealm = true;
        } else if (EqualsNoCase(param.name, "nonce")) {
            record.nonce = ValueText(param);
            haveNonce = true;
        } else if (EqualsNoCase(param.name, "opaque")) {
            record.opaque = ValueText(param);
            record.hasOpaque = true;
        } else if (EqualsNoCase(param.name, "algorithm")) {
            record.algorithm = ValueText(param);
            record.hasAlgorithm = true;
        } else if (EqualsNoCase(param.name, "qop")) {
            // Kept as a list and settled after the walk, because the server may offer several
            // values, as in qop="auth,auth-int". If neither known value is in it, the record's qop
            // stays empty and the response is built without one.
            qopList = ValueText(param);
        } else if (EqualsNoCase(param.name, "stale")) {
            record.stale = EqualsNoCase(ValueText(param), "true");
        }
        return true;
    });
    if (!ok) return false;
    // "auth" first: auth-int needs the body's hash, which an endless upload
    // cannot give.
    if (HasToken(qopList, "auth")) record.qop = "auth";
    else if (HasToken(qopList, "auth-int")) record.qop = "auth-int";
    // Only a missing realm is replaced; one given as an empty string stays empty.
    if (!haveRealm) record.realm = "/";
    return haveNonce && !record.nonce.empty();
}

std::string MakeCnonce() {
    std::random_device random;
    uint8_t bytes[16];
    for (size_t i = 0; i < sizeof bytes; i += 4) {
        const uint32_t word = random();
        // Each 32-bit word from the random device supplies four bytes, so four words make 16 bytes
        // and 32 hex digits.
        for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    std::string out;
    AppendHexLower(out, bytes, sizeof bytes);
    return out;
}

std::string BuildDigestAuthorization(std::string_view uri, std::string_view user, DigestChallenge& record,
                                     std::string_view method, std::string_view password,
                                     std::string_view entityBody, const CnonceSource& cnonceSource) {
    // An empty result means that no header could be built. The checks up to the cnonce leave the
    // record unchanged, so a refused call does not use up a count.
    if (user.empty() || record.nonce.empty() || method.empty() || uri.empty()) return {};
    if (!DigestAlgorithmSupported(record.algorithm)) return {};
    // Everything echoed goes into one header line.
    if (HasControl(user) || HasControl(uri) || HasControl(method) || HasControl(record.realm) ||
        HasControl(record.nonce) || HasControl(record.opaque))
        return {};
    if (!record.qop.empty() && record.qop != "auth" && record.qop != "auth-int") return {};
    std::string cnonce = cnonceSource ? cnonceSource() : MakeCnonce();
    // Applies to a cnonce from the caller's source as well as to one made here.
    if (!UsableCnonce(cnonce)) return {};
    record.cnonce = std::move(cnonce);
    // Raised before use, so a record whose count is 0 sends 1 first. The caller must keep the
    // record between requests, because the same nonce needs a higher count each time.
    ++record.nc;

    char entityHash[33] = {};
    // For other qop values the hash stays an empty string and is not read.
    if (record.qop == "auth-int") DigestEntityHash(entityBody, entityHash);
    DigestInput input;
    input.algorithm = record.algorithm;
    input.user = user;
    input.realm = record.realm;
    input.password = password;
    input.method = method;
    input.uri = uri;
    // The input holds views into the record, which must not change until the response is computed.
    input.nonce = record.nonce;
    input.cnonce = record.cnonce;
    input.qop = record.qop;
    input.nc = record.nc;
    input.entityHash = std::string_view(entityHash);
    char response[33];
    if (!ComputeDigestResponse(input, response)) return {};

    std::string out = "Digest username=";
    AppendQuoted(out, user);
    out += ", realm=";
    AppendQuoted(out, record.realm);
    out += ", nonce=";
    AppendQuoted(out, record.nonce);
    out += ", uri=";
    AppendQuoted(out, uri);
    // Written without quotes and only when the challenge named an algorithm; the check above
    // admits only known names.
    if (record.hasAlgorithm) out.append(", algorithm=").append(record.algorithm);
    out.append(", response=\"").append(response, 32).append("\"");
    // Count and cnonce go out only with a qop, matching what was hashed into the response.
    if (!record.qop.empty()) {
        char nc[9];
        const uint8_t count[4] = {static_cast<uint8_t>(record.nc >> 24), static_cast<uint8_t>(record.nc >> 16),
                                  static_cast<uint8_t>(record.nc >> 8), static_cast<uint8_t>(record.nc)};
        WriteHexLower(nc, count, sizeof count);
        nc[8] = '\0';
        out.append(", qop=").append(record.qop).append(", nc=").append(nc, 8);
        out.append(", cnonce=\"").append(record.cnonce).append("\"");
    }
    // An opaque value that was given but empty is still echoed, which is why a flag decides and
    // not the text.
    if (record.hasOpaque) {
        out += ", opaque=";
        AppendQuoted(out, record.opaque);
    }
    return out;
}

std::string BuildBasicAuthorization(std::string_view user, std::string_view password) {
    if (user.empty()) return {};
    std::string pair;
    pair.reserve(user.size() + 1 + password.size());
    pair.append(user).append(":").append(password);
    return "Basic " + Base64Encode(pair);
}

// ---- server side ---------------------------------------------------------------------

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
        {"opaque", out.opaque, sizeof out.opaque, false},
    };
    // Every buffer becomes an empty string before parsing, so each can be read as a C string even
    // after a failure.
    for (auto& slot : slots) slot.buffer[0] = '\0';
    // Must stay equal to the place of "qop" in the table above, counted from 0.
    constexpr size_t kQopSlot = 6;
    const bool ok = WalkAuthParams(text, ListEnd::kStrict, [&](const RawParam& param) {
        for (auto& slot : slots) {
            if (!EqualsNoCase(param.name, slot.name)) continue;
            if (slot.seen) return false;  // given twice: which one counts is unclear
            slot.seen = true;
            // A value too long for its buffer fails the whole list and is not cut.
            return CopyValue(param, slot.buffer, slot.size);
        }
        return true;  // a parameter nobody here uses
    });
    out.hasQop = slots[kQopSlot].seen;
    // A missing qop reads as "auth", and hasQop tells the two cases apart.
    if (!out.hasQop) std::strcpy(out.qop, "auth");
    return ok;
}

bool ScanAuthParam(std::string_view text, std::string_view key, char* buffer, size_t bufferSize) {
    if (!buffer || bufferSize == 0) return false;
    buffer[0] = '\0';
    // The key may be passed with or without its "=", so "nonce=" and "nonce" find the same
    // parameter.
    if (!key.empty() && key.back() == '=') key.remove_suffix(1);
    bool found = false;
    const bool ok = WalkAuthParams(text, ListEnd::kStrict, [&](const RawParam& param) {
        // The first match counts. The walk still goes on to the end, so a malformed remainder
        // makes the call fail.
        if (found || !EqualsNoCase(param.name, key)) return true;
        found = true;
        return CopyValue(param, buffer, bufferSize);
    });
    // A fault later in the list also takes back a value that was already copied.
    if (!ok || !found) buffer[0] = '\0';
    return ok && found;
}

bool DigestResponseMatches(const DigestCredentials& credentials, std::string_view user,
                           std::string_view password, std::string_view method, std::string_view entityBody,
                           std::string_view key) {
    // An absent count is taken as 0. A given one must be hex of at most 32 bits and is hashed
    // again as eight digits, so "1" is treated like "00000001".
    uint32_t nc = 0;
    if (credentials.nc[0] != '\0') {
        std::optional<uint64_t> parsed = ParseHex(credentials.nc, 0xFFFFFFFFu);
        if (!parsed) return false;
        nc = static_cast<uint32_t>(*parsed);
    }
    DigestInput input;
    input.algorithm = credentials.algorithm;
    input.user = user;
    input.realm = credentials.realm;
    input.password = password;
    input.method = method;
    input.uri = credentials.uri;
    input.nonce = credentials.nonce;
    input.cnonce = credentials.cnonce;
    input.qop = credentials.qop;
    input.nc = nc;
    // A 32-character key spares the plain password; otherwise user and password are hashed.
    input.key = key;
    const std::string_view presented(credentials.response);
    char expected[33];
    // The body is hashed only for auth-int; any other qop needs a single comparison.
    if (!EqualsNoCase(input.qop, "auth-int")) {
        return ComputeDigestResponse(input, expected) && EqualsConstantTime(expected, presented);
    }
    char entityHash[33];
    DigestEntityHash(entityBody, entityHash);
    input.entityHash = std::string_view(entityHash, 32);
    if (!ComputeDigestResponse(input, expected)) return false;
    bool match = EqualsConstantTime(expected, presented);
    // Older clients of this system hashed an empty text in place of the
    // body's hash; they are still let in.
    input.entityHash = {};
    char older[33];
    ComputeDigestResponse(input, older);
    // Combined without short-circuit, so both comparisons run whatever the first one gave.
    match |= EqualsConstantTime(older, presented);
    return match;
}

bool ParseBasicCredentials(std::string_view base64, char* user, size_t userSize, char* password,
                           size_t passwordSize) {
    if (!user || !password || userSize == 0 || passwordSize == 0) return false;
    // Both outputs are empty strings from here on, and every failure below leaves them so.
    user[0] = '\0';
    password[0] = '\0';
    char decoded[kMaxBasicDecoded];
    // The size of the local buffer also limits the input: credentials that decode to more bytes
    // are refused.
    std::optional<size_t> length = Base64DecodeInto(base64, decoded, sizeof decoded);
    if (!length) return false;
    std::string_view text(decoded, *length);
    // A zero byte would end the C strings early, and the caller would see a shorter name or
    // password than was sent.
    if (text.find('\0') != std::string_view::npos) return false;
    // The first colon separates the two, so a password may contain more: "ab:c:d" gives user "ab"
    // and password "c:d". Without a colon the whole text is the user and the password is empty.
    const size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    std::string_view secret = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    // Both lengths are checked before either copy, so the outputs are filled together or not at
    // all.
    if (name.size() + 1 > userSize || secret.size() + 1 > passwordSize) return false;
    name.copy(user, name.size());
    user[name.size()] = '\0';
    secret.copy(password, secret.size());
    password[secret.size()] = '\0';
    return true;
}

}  // namespace base
