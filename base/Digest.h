// HTTP and RTSP authentication, client and server side, written once: Basic
// and Digest (RFC 7616 with MD5 and MD5-sess, which answers RFC 2617 peers as
// well). Server-side parsing works in fixed buffers and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// ---- shared ------------------------------------------------------------------

// True for an algorithm this module computes: empty (meaning MD5), "MD5" or
// "MD5-sess", ignoring case.
bool DigestAlgorithmSupported(std::string_view algorithm);

// The 32 lower-case hex digits of MD5(entity body): the H(entity-body) that
// qop=auth-int puts into A2. MD5("") for no body.
void DigestEntityHash(std::string_view entityBody, char out[33]);

// Everything the response hash is made of.
struct DigestInput {
    std::string_view algorithm;  // "", "MD5" or "MD5-sess"
    std::string_view user;
    std::string_view realm;
    std::string_view password;
    std::string_view method;
    std::string_view uri;
    std::string_view nonce;
    std::string_view cnonce;
    std::string_view qop;         // "auth", "auth-int" or empty (RFC 2069 form)
    uint32_t nc = 0;              // hashed as 8 lower-case hex digits
    std::string_view entityHash;  // qop=auth-int only: what follows "method:uri:" in A2
    std::string_view key;         // when 32 hex digits: H(A1) as ComputeDigestKey made it (user, realm,
                                  // password, and for MD5-sess nonce and cnonce, are then not hashed)
};

// H(A1): MD5 of user:realm:password, and for MD5-sess the session key made
// of it with nonce and cnonce. 32 lower-case hex digits and a zero byte into
// `out`; false (and `out` empty) for an unsupported algorithm. A server that
// keeps it per nonce need not hash the password again for each request.
bool ComputeDigestKey(const DigestInput& input, char out[33]);

// The response: 32 lower-case hex digits and a zero byte into `out`.
// A2 = method:uri, or method:uri:entityHash for auth-int (case ignored);
// with a qop the response covers nonce:nc:cnonce:qop, without one nonce
// alone. False (and `out` empty) for an unsupported algorithm. No allocation.
bool ComputeDigestResponse(const DigestInput& input, char out[33]);

// ---- client side ---------------------------------------------------------------

// Longest challenge value kept; a longer one makes the challenge unusable.
inline constexpr size_t kMaxChallengeValue = 1023;

// A server's Digest challenge and the client's running state for it.
struct DigestChallenge {
    std::string cnonce;     // of the last Authorization built
    uint32_t nc = 0;        // requests answered under this nonce
    std::string qop;        // "auth", "auth-int" or empty
    std::string realm;      // "/" when the challenge named none
    std::string nonce;
    std::string opaque;
    std::string algorithm;  // as the server wrote it; empty when absent
    bool hasAlgorithm = false;
    bool hasOpaque = false;
    bool stale = false;
};

// Parses a WWW-Authenticate value that begins "Digest" (the word may be left
// out). Keys are matched ignoring case as whole auth-params, so "cnonce=" is
// never taken for "nonce="; quoted values may hold commas and quoted-pairs.
// Parsing stops where another challenge begins ("..., Basic realm=x").
// qop: "auth" when offered (auth-int needs the body's hash, which an endless
// upload cannot give), else "auth-int" when offered, else empty. False when
// no nonce came, a quote is not closed or a value exceeds kMaxChallengeValue.
bool ParseDigestChallenge(std::string_view challenge, DigestChallenge& record);

// Gives a fresh client nonce: printable text without '"', '\' or blanks.
using CnonceSource = std::function<std::string()>;
// 32 lower-case hex digits from std::random_device, the default source.
std::string MakeCnonce();

// The Authorization value for the next request under the challenge:
// `Digest username="..", realm="..", nonce="..", uri="..", [algorithm=..,]
// response="..", [qop=.., nc=........, cnonce="..",] [opaque=".."]`.
// Increments record.nc and takes record.cnonce from `cnonceSource` (the
// default MakeCnonce when empty; a test or the engine injects its own).
// For qop auth-int the entity body is hashed as RFC 7616 says (MD5("") when
// there is none). Empty when user or nonce is missing, the algorithm is not
// an MD5 one, method or uri is empty, or the cnonce source gives bad text.
std::string BuildDigestAuthorization(std::string_view uri, std::string_view user, DigestChallenge& record,
                                     std::string_view method, std::string_view password,
                                     std::string_view entityBody = {}, const CnonceSource& cnonceSource = {});

// "Basic " + Base64("user:password"); empty for an empty user.
std::string BuildBasicAuthorization(std::string_view user, std::string_view password);

// ---- server side ---------------------------------------------------------------

// The parameters of Digest credentials, each copied (quoted-pairs resolved)
// into its own zero-terminated buffer.
struct DigestCredentials {
    char username[256];
    char nonce[512];
    char uri[512];
    char cnonce[512];
    char response[512];
    char nc[256];
    char qop[256];
    char algorithm[256];
    char realm[512];
    char opaque[512];
    bool hasQop;
};

// Parses the credentials text (after the word "Digest") as an auth-param
// list: name = token or quoted-string, separated by commas with optional
// blanks; names compared ignoring case; unknown names skipped. False for a
// malformed list, a parameter given twice, or a value too long for its
// buffer (never cut, so no cut value can match). Missing ones stay empty,
// except qop, which stays "auth" (hasQop false). No allocation.
bool ParseDigestCredentials(std::string_view text, DigestCredentials& out);

// The value of `key` (such as "nonce"; a trailing '=' is ignored) in an
// auth-param list, copied with quoted-pairs resolved and a zero byte into
// `buffer`; false (and `buffer` empty) when absent, malformed or too long.
bool ScanAuthParam(std::string_view text, std::string_view key, char* buffer, size_t bufferSize);

// True when the presented response is the one `user` with `password` makes
// for this request. `user` is the name hashed (the stored account's spelling;
// pass credentials.username for the presented one); `entityBody` is the
// request body (empty when none). For qop=auth-int both the RFC 7616 form
// (MD5 of the body) and the form of older clients of this system (an empty
// text after "method:uri:") pass. The nc must be hex (empty counts as 0).
// Compared in constant time. No allocation.
// `key`, when 32 hex digits, is H(A1) of these credentials (ComputeDigestKey),
// which then stands for user and password.
bool DigestResponseMatches(const DigestCredentials& credentials, std::string_view user,
                           std::string_view password, std::string_view method, std::string_view entityBody,
                           std::string_view key = {});

// Longest decoded Basic credentials ("user:password") accepted.
inline constexpr size_t kMaxBasicDecoded = 255;
// Decodes Basic credentials (the Base64 after the word "Basic", strict) into
// zero-terminated user and password. Without a colon the whole text is the
// user and the password is empty. False for bad Base64, a decoded text above
// kMaxBasicDecoded, a zero byte in it (it would end the text early and let a
// prefix pass), or a part too long for its buffer. No allocation.
bool ParseBasicCredentials(std::string_view base64, char* user, size_t userSize, char* password,
                           size_t passwordSize);

}  // namespace base
