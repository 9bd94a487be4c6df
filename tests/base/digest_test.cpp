// Basic and Digest: responses against published vectors and vectors from
// Python's hashlib, both auth-int forms on the server side, challenge and
// credentials parsing (the cnonce trap, quoted commas, long values), the
// client's Authorization read back by the server side, and curl --digest as
// a real client of the server-side check.
#include "base/Digest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/Codec.h"
#include "base/HttpHead.h"
#include "base/Text.h"

namespace {

using namespace base;

// The precomputed digests below were hashed over these three values, so changing one breaks the
// vectors, the credentials made by CredentialText and the client's expected header alike.
constexpr const char* kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr const char* kRealm = "testrealm@host.com";
constexpr const char* kUri = "/dir/index.html";

// ---- the response ------------------------------------------------------------------

TEST(DigestResponse, Vectors) {
    static const char kBody[] = "MD5 of <Command/>";  // stands for the hash computed below
    struct Case {
        const char* name;
        const char* algorithm;
        const char* realm;
        const char* password;
        const char* method;
        // An empty qop selects the form without nc and cnonce, which is why the "noqop" row leaves
        // both unset.
        const char* qop;
        // Given as a number but hashed as eight hex digits: 1 enters the text as 00000001.
        uint32_t nc;
        const char* cnonce;
        const char* nonce;
        // Matters for auth-int only. An empty value leaves nothing after "method:uri:", the older
        // form, while the RFC form needs the 32 hex digits of the body's hash, even for an empty
        // body.
        const char* entityHash;
        const char* response;
    };
    // Python: from hashlib import md5; h = lambda s: md5(s.encode()).hexdigest()
    //   ha1 = h("Mufasa:testrealm@host.com:Circle Of Life")
    //   h(f"{ha1}:{nonce}:00000001:0a4f113b:auth-int:" + h("GET:/dir/index.html:" + h("")))
    //     -> 5e6610ecf9ba3017a4870ad48e3ad30b (auth-int, RFC form, no body)
    //   ... h("GET:/dir/index.html:") -> 087b7c9488f3191dc19f795e173854b1 (older empty-text form)
    //   ... h("POST:/dir/index.html:" + h("<Command/>")) -> 12d63c0dd3859fe384870bced0d1ac84
    //   MD5-sess: ha1 = h(ha1 + ":" + nonce + ":0a4f113b"), same POST -> 1542c62052a3721276fca12c78f75441
    const Case cases[] = {
        // RFC 2617 section 3.5.
        {"rfc2617", "", kRealm, "Circle Of Life", "GET", "auth", 1, "0a4f113b", kNonce, "",
         "66e7128c4fbc588fcd16d09cde9d8482"},
        // RFC 7616 section 3.9.1 (MD5).
        {"rfc7616", "MD5", "http-auth@example.org", "Circle of Life", "GET", "auth", 1,
         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "",
         "8ca523f5e9506fed4657c9700eebdbec"},
        // RFC 2069 form (no qop).
        {"noqop", "", kRealm, "CircleOfLife", "GET", "", 0, "", kNonce, "", "1949323746fe6a43ef61f9606e7febea"},
        {"sess", "MD5-sess", kRealm, "Circle Of Life", "GET", "auth", 1, "0a4f113b", kNonce, "",
         "8e3825c57e897f5a0dec6c2d4e5059d0"},
        {"authint-rfc-nobody", "md5", kRealm, "Circle Of Life", "GET", "auth-int", 1, "0a4f113b", kNonce,
         "d41d8cd98f00b204e9800998ecf8427e", "5e622bb3eaa78d569a00ad6121e4f2db"},
        {"authint-older", "md5", kRealm, "Circle Of Life", "GET", "auth-int", 1, "0a4f113b", kNonce, "",
         "081df3a5ebf57bd14177e12e1807bbc4"},
        {"authint-rfc-body", "", kRealm, "Circle Of Life", "POST", "auth-int", 1, "0a4f113b", kNonce, kBody,
         "128c6bdf2a522704d1def723892c1beb"},
        {"sess-authint-body", "MD5-sess", kRealm, "Circle Of Life", "POST", "auth-int", 1, "0a4f113b", kNonce,
         kBody, "1542c62052a3721276fca12c78f75441"},
    };
    // 32 hex digits and the terminating zero.
    char bodyHash[33];
    DigestEntityHash("<Command/>", bodyHash);
    for (const Case& c : cases) {
        DigestInput in;
        in.algorithm = c.algorithm;
        in.user = "Mufasa";
        in.realm = c.realm;
        in.password = c.password;
        in.method = c.method;
        in.uri = kUri;
        in.qop = c.qop;
        in.nc = c.nc;
        in.cnonce = c.cnonce;
        in.nonce = c.nonce;
        // Compares addresses, not text: a row that names kBody points at that very array and gets
        // the hash computed above. Other rows pass their own text, including the empty one that
        // selects the older form.
        in.entityHash = c.entityHash == kBody ? std::string_view(bodyHash) : std::string_view(c.entityHash);
        char out[33];
        ASSERT_TRUE(ComputeDigestResponse(in, out)) << c.name;
        EXPECT_STREQ(out, c.response) << c.name;
    }
}

TEST(DigestResponse, EntityHashAndAlgorithms) {
    char hash[33];
    DigestEntityHash("", hash);
    EXPECT_STREQ(hash, "d41d8cd98f00b204e9800998ecf8427e");
    DigestEntityHash("<Command/>", hash);
    EXPECT_EQ(std::string(hash), Md5Hex("<Command/>"));
    // Names match in any letter case, and an absent algorithm counts as MD5. "MD5-sessx" and "MD"
    // catch a comparison that looks only at a prefix, in either direction.
    for (const char* ok : {"", "MD5", "md5", "MD5-SESS", "md5-sess"}) EXPECT_TRUE(DigestAlgorithmSupported(ok)) << ok;
    for (const char* no : {"SHA-256", "SHA-256-sess", "MD5-sessx", "MD"}) EXPECT_FALSE(DigestAlgorithmSupported(no)) << no;
    DigestInput in;
    in.algorithm = "SHA-256";
    // Starts with "x" so that the check below proves a refused call empties the buffer rather than
    // leaving it as it was.
    char out[33] = "x";
    EXPECT_FALSE(ComputeDigestResponse(in, out));
    EXPECT_STREQ(out, "");
}

// ---- server side ------------------------------------------------------------------------

DigestCredentials Credentials(const std::string& text) {
    DigestCredentials c;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one. After a failed parse the caller therefore goes on with
    // whatever c holds.
    EXPECT_TRUE(ParseDigestCredentials(text, c)) << text;
    return c;
}

// The fixed nc and cnonce are those of the vector table, so a response from there can be passed in
// directly. qop and nc go out unquoted, which makes the parser handle tokens and quoted strings in
// one list. The leading std::string is needed for + to join text instead of adding pointers.
std::string CredentialText(const char* method, const char* qop, const char* response) {
    return std::string("username=\"Mufasa\", realm=\"") + kRealm + "\", nonce=\"" + kNonce + "\", uri=\"" + kUri +
           "\", qop=" + qop + ", nc=00000001, cnonce=\"0a4f113b\", response=\"" + response + "\"";
}

TEST(DigestServer, AuthIntAcceptsTheRfcFormAndTheOlderForm) {
    // RFC form with a body: only that body passes.
    DigestCredentials rfcBody = Credentials(CredentialText("POST", "auth-int", "128c6bdf2a522704d1def723892c1beb"));
    // This is the response of the "authint-rfc-body" row. The following checks change one input at
    // a time, so each refusal can be put down to the body or the password alone.
    EXPECT_TRUE(DigestResponseMatches(rfcBody, "Mufasa", "Circle Of Life", "POST", "<Command/>"));
    EXPECT_FALSE(DigestResponseMatches(rfcBody, "Mufasa", "Circle Of Life", "POST", "<Command2/>"));
    // An empty body still contributes its 32-digit MD5 in the RFC form and nothing in the older
    // form; neither text gives the response made for "<Command/>".
    EXPECT_FALSE(DigestResponseMatches(rfcBody, "Mufasa", "Circle Of Life", "POST", ""));
    EXPECT_FALSE(DigestResponseMatches(rfcBody, "Mufasa", "wrong", "POST", "<Command/>"));
    // RFC form without a body: MD5("").
    DigestCredentials rfcEmpty = Credentials(CredentialText("GET", "auth-int", "5e622bb3eaa78d569a00ad6121e4f2db"));
    EXPECT_TRUE(DigestResponseMatches(rfcEmpty, "Mufasa", "Circle Of Life", "GET", ""));
    // The older form (empty text after "method:uri:") passes whatever the body.
    DigestCredentials older = Credentials(CredentialText("GET", "auth-int", "081df3a5ebf57bd14177e12e1807bbc4"));
    EXPECT_TRUE(DigestResponseMatches(older, "Mufasa", "Circle Of Life", "GET", ""));
    DigestCredentials olderPost = Credentials(CredentialText("POST", "auth-int", "7b64016b5a9ebc3ecf0801f9f5464dd0"));
    EXPECT_TRUE(DigestResponseMatches(olderPost, "Mufasa", "Circle Of Life", "POST", "<Command/>"));
    // Even in the older form the method is hashed, so the response made for POST fails for GET
    // although the body plays no part.
    EXPECT_FALSE(DigestResponseMatches(olderPost, "Mufasa", "Circle Of Life", "GET", "<Command/>"));
}

TEST(DigestServer, AuthAndNcRules) {
    DigestCredentials auth = Credentials(CredentialText("GET", "auth", "66e7128c4fbc588fcd16d09cde9d8482"));
    // With qop=auth the body is not part of the hashed text, so any body passes.
    EXPECT_TRUE(DigestResponseMatches(auth, "Mufasa", "Circle Of Life", "GET", "ignored body"));
    EXPECT_FALSE(DigestResponseMatches(auth, "mufasa", "Circle Of Life", "GET", ""));  // the name is hashed
    EXPECT_FALSE(DigestResponseMatches(auth, "Mufasa", "Circle Of Life", "POST", ""));
    // The older auth-int form is no loophole for qop=auth.
    DigestCredentials authWithOlder = Credentials(CredentialText("GET", "auth", "081df3a5ebf57bd14177e12e1807bbc4"));
    EXPECT_FALSE(DigestResponseMatches(authWithOlder, "Mufasa", "Circle Of Life", "GET", ""));
    // nc must be hex.
    std::string badNc = CredentialText("GET", "auth", "66e7128c4fbc588fcd16d09cde9d8482");
    // The first "00000001" in the text is the value of nc, as the nonce does not contain it. Eight
    // characters replace eight, so the length stays right and only the final g lies outside the
    // hex digits.
    badNc.replace(badNc.find("00000001"), 8, "0000000g");
    EXPECT_FALSE(DigestResponseMatches(Credentials(badNc), "Mufasa", "Circle Of Life", "GET", ""));
    // No qop: checked as "auth" with the empty nc and cnonce sent.
    DigestInput in;
    in.user = "u";
    in.realm = "r";
    in.password = "p";
    in.method = "GET";
    in.uri = "/";
    in.nonce = "n";
    // The expected response is computed with qop "auth" although the credentials below send no
    // qop. nc and cnonce keep their defaults here, matching credentials that carry neither.
    in.qop = "auth";
    char expected[33];
    ASSERT_TRUE(ComputeDigestResponse(in, expected));
    DigestCredentials noQop =
        Credentials(std::string("username=u, realm=r, nonce=n, uri=/, response=\"") + expected + "\"");
    // The flag keeps a missing qop distinguishable from one that was sent, even though the check
    // then treats it as "auth".
    EXPECT_FALSE(noQop.hasQop);
    EXPECT_TRUE(DigestResponseMatches(noQop, "u", "p", "GET", ""));
}

TEST(DigestServer, ParsesCredentialListsWithAnyBlanksAndCase) {
    DigestCredentials d;
    // One list mixes the permitted spellings: names in any case, blanks before, after or not at
    // all around commas, tokens beside quoted strings, and an unknown name that is skipped without
    // failing the parse.
    ASSERT_TRUE(ParseDigestCredentials(
        "USERNAME=\"admin\",Realm=\"/123\" , nonce=abc,uri=\"/a?b=1,c\",  cnonce=\"x\\\"y\",nc=00000001,"
        "qop=auth,response=\"r\",algorithm=MD5-sess,opaque=\"o\",unknown=\"skipped\"",
        d));
    EXPECT_STREQ(d.username, "admin");
    EXPECT_STREQ(d.realm, "/123");
    EXPECT_STREQ(d.nonce, "abc");
    EXPECT_STREQ(d.uri, "/a?b=1,c");  // a comma inside quotes
    EXPECT_STREQ(d.cnonce, "x\"y");   // quoted-pair resolved
    EXPECT_STREQ(d.nc, "00000001");
    EXPECT_STREQ(d.qop, "auth");
    EXPECT_TRUE(d.hasQop);
    EXPECT_STREQ(d.algorithm, "MD5-sess");
    EXPECT_STREQ(d.opaque, "o");
}

TEST(DigestServer, CnonceNeverReadAsNonce) {
    DigestCredentials d;
    // cnonce comes first on purpose: a plain search for "nonce=" would hit the tail of "cnonce="
    // and return "client".
    ASSERT_TRUE(ParseDigestCredentials("cnonce=\"client\", nonce=\"server\"", d));
    EXPECT_STREQ(d.nonce, "server");
    EXPECT_STREQ(d.cnonce, "client");
    char buffer[64];
    // The name may be given with its equals sign, as here, or without it, as in the next call;
    // both must match a whole parameter name.
    ASSERT_TRUE(ScanAuthParam("cnonce=\"client\", nonce=\"server\"", "nonce=", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "server");
    // The buffer still holds "server" from the call before, so the empty string checked next shows
    // that a miss clears it.
    EXPECT_FALSE(ScanAuthParam("cnonce=\"client\"", "nonce", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
    // Ten digits need eleven bytes with the terminating zero, so a size of 10 is one short.
    EXPECT_FALSE(ScanAuthParam("nonce=\"0123456789\"", "nonce", buffer, 10));  // too long: never cut
}

TEST(DigestServer, RefusesMalformedDuplicatedOrTooLong) {
    // The pairs sit on either side of the limits: 255 and 256 bytes for the user name, 511 and 512
    // for the nonce. One uses a quoted string and the other a token, so both kinds of value are
    // measured.
    const std::string fitsUser = "username=\"" + std::string(255, 'u') + "\"";
    const std::string tooLongUser = "username=\"" + std::string(256, 'u') + "\"";
    const std::string fitsNonce = "nonce=" + std::string(511, 'n');
    const std::string tooLongNonce = "nonce=" + std::string(512, 'n');
    // Escapes count once resolved: 255 resolved bytes fit.
    std::string escaped = "username=\"";
    // Each round adds a backslash and a letter, 510 bytes in the text but 255 after resolving. A
    // limit applied to the raw text would wrongly refuse it.
    for (int i = 0; i < 255; ++i) escaped += "\\u";
    escaped += "\"";
    // In order: an unclosed quote, a name without a value, a value without a name, a missing
    // comma, a name repeated in another case, a line break inside quotes, a quote inside a token,
    // a control byte in a token, a backslash with nothing after it, and the two values that are
    // too long.
    const std::string bad[] = {
        "username=\"a",  "username",          "=x",  "username=\"a\" nonce=\"b\"", "nonce=\"a\", NONCE=\"b\"",
        "username=\"a\nb\"", "username=a\"b", "username=a\x01", "username=\"a\\", tooLongUser, tooLongNonce,
    };
    // One record serves every row, so a parse must not count what an earlier one left as a
    // duplicate: fitsUser and escaped both set the user name and both have to pass.
    DigestCredentials d;
    for (const std::string& text : bad) EXPECT_FALSE(ParseDigestCredentials(text, d)) << text;
    // An empty text and empty list elements parse successfully, so success does not mean that a
    // user name or nonce was present. The explicit std::string gives the braced list a single
    // element type.
    for (const std::string& text : {fitsUser, fitsNonce, escaped, std::string(""), std::string(" , ,username=a,")})
        EXPECT_TRUE(ParseDigestCredentials(text, d)) << text;
}

TEST(BasicServer, ParsesCredentials) {
    char user[64], password[64];
    ASSERT_TRUE(ParseBasicCredentials("QWgmTVQrizupeAZnTFYvy4DjXS==", user, sizeof user, password, sizeof password));
    EXPECT_STREQ(user, "Aladdin");
    EXPECT_STREQ(password, "open sesame");
    // The split is at the first colon only: "a:b:c" gives user "a" and password "b:c", so a
    // password may contain colons and a user name may not.
    ASSERT_TRUE(ParseBasicCredentials(Base64Encode("a:b:c"), user, sizeof user, password, sizeof password));
    EXPECT_STREQ(user, "a");
    EXPECT_STREQ(password, "b:c");
    // Without a colon the whole text is the user name and the password is empty; this is not an
    // error.
    ASSERT_TRUE(ParseBasicCredentials(Base64Encode("nocolon"), user, sizeof user, password, sizeof password));
    EXPECT_STREQ(user, "nocolon");
    EXPECT_STREQ(password, "");

    // These buffers must hold the longest password tested, so that the refusal one byte later
    // comes from the limit on the decoded length and not from the buffer size.
    char bigUser[300], bigPassword[300];
    // "u:" takes two bytes, so the text is exactly kMaxBasicDecoded long; one more "p" goes over.
    const std::string longest = "u:" + std::string(kMaxBasicDecoded - 2, 'p');
    EXPECT_TRUE(ParseBasicCredentials(Base64Encode(longest), bigUser, sizeof bigUser, bigPassword, sizeof bigPassword));
    EXPECT_FALSE(ParseBasicCredentials(Base64Encode(longest + "p"), bigUser, sizeof bigUser, bigPassword,
                                       sizeof bigPassword));
    // The explicit length 5 keeps the zero byte, where a plain literal would end at "a:b". Passed
    // on as a C string, the password would read as just "b".
    EXPECT_FALSE(ParseBasicCredentials(Base64Encode(std::string("a:b\0c", 5)), user, sizeof user, password,
                                       sizeof password));  // a prefix must not pass
    EXPECT_FALSE(ParseBasicCredentials("QWxh!", user, sizeof user, password, sizeof password));
    // "Aladdin" needs 8 bytes with its terminating zero, so 7 is refused and 8 passes. The
    // password buffer follows the same rule: size 2 holds "x" but not "xy".
    EXPECT_FALSE(ParseBasicCredentials(Base64Encode("Aladdin:x"), user, 7, password, sizeof password));
    EXPECT_TRUE(ParseBasicCredentials(Base64Encode("Aladdin:x"), user, 8, password, 2));
    EXPECT_FALSE(ParseBasicCredentials(Base64Encode("Aladdin:xy"), user, 8, password, 2));
}

// ---- client side ------------------------------------------------------------------------

TEST(DigestChallengeParse, MatchesTheRfcExample) {
    DigestChallenge c;
    ASSERT_TRUE(ParseDigestChallenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
        c));
    // The record keeps the one qop chosen from the list, not the list itself, and "auth" is
    // preferred when both are offered.
    EXPECT_EQ(c.qop, "auth");
    EXPECT_EQ(c.realm, kRealm);
    EXPECT_EQ(c.nonce, kNonce);
    EXPECT_EQ(c.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    EXPECT_TRUE(c.hasOpaque);
    // Tells whether the server named an algorithm. The client repeats algorithm in its answer only
    // then, as the two expected header values further down show.
    EXPECT_FALSE(c.hasAlgorithm);
    EXPECT_FALSE(c.stale);
}

TEST(DigestChallengeParse, Table) {
    struct Case {
        std::string text;
        bool ok;
        // Compared only in rows that are expected to parse. A challenge without a realm yields
        // "/", and qop is empty when none was offered or none is supported.
        std::string nonce, realm, qop;
    };
    // The rows fix several rules: a name must match whole, so xnonce and cnonce do not count;
    // "auth" wins wherever it stands in the list and auth-int is used only without it; parameters
    // after another scheme's name belong to that scheme; a missing or empty nonce fails; an
    // overlong value fails the whole challenge, even in opaque; and a backslash does not make a
    // line break acceptable.
    const Case cases[] = {
        {"Digest cnonce=\"c\", nonce=\"n\"", true, "n", "/", ""},
        {"Digest xnonce=\"bad\", realm=cam, NONCE=\"abc\", algorithm=MD5-sess", true, "abc", "cam", ""},
        {"Digest realm=\"a, b\", nonce=\"n,m\", qop=\"auth-int\"", true, "n,m", "a, b", "auth-int"},
        {"Digest realm=\"q\\\"r\", nonce=n", true, "n", "q\"r", ""},
        {"digest   nonce=n , qop=\"auth-int, auth\"", true, "n", "/", "auth"},
        {"Digest nonce=\"n\", qop=\"auth-conf\"", true, "n", "/", ""},
        {"nonce=\"n\"", true, "n", "/", ""},  // the scheme word left out
        {"Digest realm=\"r\", nonce=\"n\", Basic realm=\"other\"", true, "n", "r", ""},
        {"Digest realm=\"r\", Basic realm=\"x\", nonce=\"n\"", false, "", "", ""},  // that nonce is Basic's
        {"Digest realm=\"r\"", false, "", "", ""},
        {"Digest nonce=\"\"", false, "", "", ""},
        {"Digest nonce=\"n", false, "", "", ""},
        {"Digest nonce=\"" + std::string(kMaxChallengeValue, 'a') + "\"", true, std::string(kMaxChallengeValue, 'a'),
         "/", ""},
        {"Digest nonce=\"" + std::string(kMaxChallengeValue + 1, 'a') + "\"", false, "", "", ""},
        {"Digest nonce=n, opaque=" + std::string(kMaxChallengeValue + 1, 'o'), false, "", "", ""},
        {"Digest nonce=\"n\\\nx\"", false, "", "", ""},
    };
    for (const Case& c : cases) {
        DigestChallenge record;
        ASSERT_EQ(ParseDigestChallenge(c.text, record), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(record.nonce, c.nonce) << c.text;
        EXPECT_EQ(record.realm, c.realm) << c.text;
        EXPECT_EQ(record.qop, c.qop) << c.text;
    }
    DigestChallenge stale;
    // The value of stale is read in any letter case, and the quotes around the algorithm are
    // removed.
    ASSERT_TRUE(ParseDigestChallenge("Digest nonce=n, stale=TRUE, algorithm=\"MD5\"", stale));
    EXPECT_TRUE(stale.stale);
    EXPECT_EQ(stale.algorithm, "MD5");
}

TEST(DigestClient, BuildsTheRfcAuthorizationWithAnInjectedCnonce) {
    DigestChallenge c;
    ASSERT_TRUE(ParseDigestChallenge(std::string("Digest realm=\"") + kRealm + "\", qop=\"auth\", nonce=\"" +
                                         kNonce + "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                                     c));
    // The last argument supplies the cnonce. Fixing it makes the output repeatable, and since the
    // first request counts as nc 1, the response must equal the "rfc2617" row of the vector table.
    std::string value = BuildDigestAuthorization(kUri, "Mufasa", c, "GET", "Circle Of Life", {},
                                                 [] { return std::string("0a4f113b"); });
    EXPECT_EQ(value,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
              "response=\"66e7128c4fbc588fcd16d09cde9d8482\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    // Building a header updates the challenge record: nc goes from 0 to 1 and the cnonce used is
    // stored. The same record must therefore be kept for later requests with this nonce.
    EXPECT_EQ(c.nc, 1u);
    EXPECT_EQ(c.cnonce, "0a4f113b");
}

TEST(DigestClient, CountsInHexWithFreshCnonces) {
    DigestChallenge c;
    ASSERT_TRUE(ParseDigestChallenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5, opaque=\"o\"", c));
    std::string first, sixteenth, firstCnonce;
    // Sixteen rounds reach the point where hex gains a digit: 16 must appear as 00000010, where
    // decimal output would give 00000016.
    for (int i = 1; i <= 16; ++i) {
        std::string v = BuildDigestAuthorization("/x", "u", c, "GET", "p");
        if (i == 1) {
            first = v;
            firstCnonce = c.cnonce;
        }
        if (i == 16) sixteenth = v;
    }
    EXPECT_NE(first.find("nc=00000001"), std::string::npos) << first;
    EXPECT_NE(sixteenth.find("nc=00000010"), std::string::npos) << sixteenth;
    EXPECT_NE(first.find(", algorithm=MD5,"), std::string::npos);
    EXPECT_NE(first.find("opaque=\"o\""), std::string::npos);
    EXPECT_EQ(firstCnonce.size(), 32u);
    EXPECT_EQ(firstCnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << firstCnonce;
    // c.cnonce now belongs to the sixteenth request, so this compares the first and the last one
    // made from the same challenge.
    EXPECT_NE(firstCnonce, c.cnonce);
}

TEST(DigestClient, RefusesWhatItCannotSendSafely) {
    DigestChallenge sha;
    // Parsing accepts an algorithm that cannot be computed; the refusal comes when the header is
    // built, as an empty string.
    ASSERT_TRUE(ParseDigestChallenge("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", sha));
    EXPECT_TRUE(BuildDigestAuthorization("/x", "u", sha, "GET", "p").empty());
    DigestChallenge c;
    ASSERT_TRUE(ParseDigestChallenge("Digest realm=\"r\", nonce=\"n\", qop=auth", c));
    EXPECT_TRUE(BuildDigestAuthorization("/x", "", c, "GET", "p").empty());
    EXPECT_TRUE(BuildDigestAuthorization("", "u", c, "GET", "p").empty());
    EXPECT_TRUE(BuildDigestAuthorization("/x", "u", c, "", "p").empty());
    // A line break in the name would end the header line and let the rest of the name stand as a
    // header of its own.
    EXPECT_TRUE(BuildDigestAuthorization("/x", "u\r\nX-Evil: 1", c, "GET", "p").empty());
    // A quote in the cnonce would close its quoted value early, and the next check shows that an
    // empty cnonce is refused as well.
    EXPECT_TRUE(BuildDigestAuthorization("/x", "u", c, "GET", "p", {}, [] { return std::string("a\"b"); }).empty());
    EXPECT_TRUE(BuildDigestAuthorization("/x", "u", c, "GET", "p", {}, [] { return std::string(); }).empty());
    // The refused calls on this record must not use up a count, or the next header sent would skip
    // a number.
    EXPECT_EQ(c.nc, 0u);  // nothing was sent
}

// What the client builds, the server side parses and accepts, for every
// qop and algorithm; auth-int hashes the body.
TEST(DigestClient, ServerSideAcceptsWhatTheClientBuilds) {
    struct Case {
        const char* challenge;
        const char* method;
        const char* body;
    };
    // The rows cover both qop values with and without MD5-sess, an auth-int request with an empty
    // body, and a realm holding an escaped quote that must be resolved on parsing and escaped
    // again on building.
    const Case cases[] = {
        {"Digest realm=\"r\\\"q\", nonce=\"n1\", qop=\"auth\"", "GET", ""},
        {"Digest realm=\"r\", nonce=\"n2\", qop=\"auth-int\"", "POST", "<Command name=\"x\"/>"},
        {"Digest realm=\"r\", nonce=\"n3\", qop=\"auth-int\", algorithm=MD5-sess", "POST", ""},
        {"Digest realm=\"r\", nonce=\"n4\", algorithm=MD5-sess, qop=auth", "DESCRIBE", ""},
        {"Digest realm=\"r\", nonce=\"n5\"", "GET", ""},  // no qop: RFC 2069 form
    };
    for (const Case& c : cases) {
        DigestChallenge record;
        ASSERT_TRUE(ParseDigestChallenge(c.challenge, record)) << c.challenge;
        // The blank and quotes in the URI and the quote in the name test escaping on the way out
        // and back. The password may hold a colon because it is only hashed.
        std::string value = BuildDigestAuthorization("/a b?c=\"d\"", "us\"er", record, c.method, "pa:ss", c.body);
        // Must stop the test on failure: a refused build returns an empty string, and substr(7),
        // which skips "Digest ", would throw on it.
        ASSERT_TRUE(StartsWithNoCase(value, "Digest ")) << value;
        DigestCredentials presented;
        ASSERT_TRUE(ParseDigestCredentials(std::string_view(value).substr(7), presented)) << value;
        EXPECT_STREQ(presented.username, "us\"er");
        EXPECT_STREQ(presented.uri, "/a b?c=\"d\"");
        if (std::string_view(c.challenge).find("qop") == std::string_view::npos) {
            // The server reads a missing qop as "auth"; the RFC 2069 response
            // is checked here with the response function itself.
            EXPECT_FALSE(presented.hasQop);
            // qop stays empty here, which selects the RFC 2069 text of hash, nonce and hash.
            // DigestResponseMatches would add "auth" to the text and arrive at a different
            // response.
            DigestInput in;
            in.user = presented.username;
            in.realm = presented.realm;
            in.password = "pa:ss";
            in.method = c.method;
            in.uri = presented.uri;
            in.nonce = presented.nonce;
            char expected[33];
            ASSERT_TRUE(ComputeDigestResponse(in, expected));
            EXPECT_STREQ(presented.response, expected);
            continue;
        }
        EXPECT_TRUE(DigestResponseMatches(presented, "us\"er", "pa:ss", c.method, c.body)) << value;
        EXPECT_FALSE(DigestResponseMatches(presented, "us\"er", "pa:sS", c.method, c.body)) << value;
        // Only auth-int ties the response to the body; in the auth rows a different body would
        // still pass.
        if (std::string_view(c.challenge).find("auth-int") != std::string_view::npos) {
            EXPECT_FALSE(DigestResponseMatches(presented, "us\"er", "pa:ss", c.method, "other body")) << value;
        }
    }
}

TEST(BasicClient, BuildsTheHeaderValue) {
    EXPECT_EQ(BuildBasicAuthorization("Aladdin", "open sesame"), "Basic QWgmTVQrizupeAZnTFYvy4DjXS==");
    // An empty password keeps the colon: "u:" encodes to "dTo=". An empty user name, by contrast,
    // gives no header at all.
    EXPECT_EQ(BuildBasicAuthorization("u", ""), "Basic dTo=");
    EXPECT_TRUE(BuildBasicAuthorization("", "x").empty());
}

// ---- curl as a real client ----------------------------------------------------------------

// A loopback HTTP server that challenges with Digest and admits a request
// only when DigestResponseMatches says so, for curl to talk to.
class DigestPeer {
public:
    // The thread starts last, once the socket listens and the port is known, so a client may
    // connect at once and wait in the queue. If binding or listening fails, port stays 0 and no
    // thread is started; callers must check port first.
    explicit DigestPeer(std::string challenge) : challenge(std::move(challenge)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free one, which getsockname then reports.
        address.sin_port = 0;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0)
            return;
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        server = std::thread([this] { Serve(); });
    }
    ~DigestPeer() {
        // The order matters: set the flag, shut the listener down to wake a thread blocked in
        // accept4, join, and close last so that the descriptor cannot be reused while the thread
        // still needs it.
        stop = true;
        ::shutdown(listener, SHUT_RDWR);
        // Not joinable when the constructor returned early. Destroying a thread that is still
        // joinable would end the program.
        if (server.joinable()) server.join();
        ::close(listener);
    }
    uint16_t port = 0;
    // Atomic because the server thread counts while the test thread reads. A request is counted
    // before its answer is sent, so the number is up to date once the client has its status.
    std::atomic<int> admitted{0};
    std::atomic<int> challenged{0};

private:
    // Serves one connection at a time, and the next waits until the current client closes. accept4
    // failing, as it does after the shutdown in the destructor, ends the loop.
    void Serve() {
        while (!stop) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ServeConnection(fd);
            ::close(fd);
        }
    }
    void ServeConnection(int fd) {
        // Kept across requests, because a client may send the challenged request and its retry
        // over one connection, and one read may bring part of a head or more than one.
        std::string received;
        char buffer[4096];
        for (;;) {
            size_t end;
            // 0 means the head is not complete yet; otherwise end is its length, and the bytes
            // after it belong to the next request.
            while ((end = FindHeadEnd(received.data(), received.size(), 0, false)) == 0) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                received.append(buffer, static_cast<size_t>(n));
            }
            // The views taken from here on point into received, so it must not change until the
            // answer has been sent.
            std::string_view head(received.data(), end);
            std::string_view line, rest, method, target, authorization;
            int major, minor;
            if (!SplitFirstLine(head, false, line, rest) || !ParseRequestLine(line, method, target, major, minor))
                return;
            HeaderLines lines(rest, false);
            HeaderLine header;
            // If the header is repeated, the last one counts; if it is missing, the view stays
            // empty and the request gets the challenge.
            while (lines.Next(header))
                if (header.id == kHttpAuthorization) authorization = header.value;
            bool pass = false;
            if (StartsWithNoCase(authorization, "Digest ")) {
                DigestCredentials presented;
                // The fields of presented are used only after parsing succeeds. The uri must equal
                // the request target, since the response covers only the uri the client states.
                // The name is taken from the credentials, so the password decides.
                pass = ParseDigestCredentials(authorization.substr(7), presented) &&
                       std::string_view(presented.uri) == target &&
                       DigestResponseMatches(presented, presented.username, "Circle Of Life", method, "");
            }
            // The zero Content-Length marks where the answer ends, so the client can repeat its
            // request on the same connection.
            std::string answer = pass ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                      : "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge +
                                            "\r\nContent-Length: 0\r\n\r\n";
            (pass ? admitted : challenged)++;
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            // Drops just the head that was answered. This suits requests without a body, since a
            // body would be read as the start of the next head.
            received.erase(0, end);
        }
    }

    std::string challenge;
    int listener = -1;
    std::atomic<bool> stop{false};
    // Declared last, and started only in the constructor's body, so the members that Serve uses
    // exist before the thread runs.
    std::thread server;
};

// Returns only the status of curl's final response, as the body is discarded. With --digest curl
// answers the 401 itself, so "200" means its retry was admitted. credentials stands inside single
// quotes in a shell command and must not contain one. If curl cannot be started the result holds
// no "200", and the comparison fails.
std::string RunCurl(uint16_t port, const std::string& credentials) {
    // The query is part of the target, so this also checks that curl's uri parameter includes
    // "?x=1".
    std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 --digest -u '" + credentials +
                          "' 'http://127.0.0.1:" + std::to_string(port) + "/dir/index.html?x=1' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

TEST(DigestCurl, CurlDigestPassesTheServerSideCheck) {
    if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    for (const char* challenge : {"Digest realm=\"testrealm@host.com\", qop=\"auth\", nonce=\"dcd98b7102\", "
                                  "opaque=\"5ccc\", algorithm=MD5",
                                  "Digest realm=\"wall\", qop=\"auth\", nonce=\"abc123\", algorithm=\"MD5-sess\""}) {
        // A new server for each challenge, so the counters start at 0.
        DigestPeer peer(challenge);
        ASSERT_NE(peer.port, 0);
        EXPECT_EQ(RunCurl(peer.port, "Mufasa:Circle Of Life"), "200") << challenge;
        EXPECT_EQ(peer.admitted.load(), 1) << challenge;
        // Differs from the right password only in the case of one letter. admitted staying at 1
        // shows that the retry was refused too.
        EXPECT_EQ(RunCurl(peer.port, "Mufasa:Circle of Life"), "401") << challenge;
        EXPECT_EQ(peer.admitted.load(), 1) << challenge;
    }
}

}  // namespace
