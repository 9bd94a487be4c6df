// HTTP authentication: Digest responses against published vectors, the
// auth-param parser (names ignoring case, the cnonce trap, duplicates, long
// values), our nonces (issued, stale, forged), Basic and Digest checks
// against a user file, and the 401 answers with their challenges.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "server/DataSource/UserGroupDataSource.h"
#include "server/Utility/SystemConfig.h"
#include "server/Session/HTTPUserClient.h"
#include "server/Session/HttpRequest.h"
#include "server/Session/HttpAuth.h"
#include "platform/registry/PasswordSetting.h"
#include "base/Codec.h"
#include "tests/support/SessionOnSocketPair.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

// The Digest and Basic parsers and the response are tested with the shared
// module (tests/base/digest_test.cpp); here, the wall's use of them.

// ---- nonces ---------------------------------------------------------------------------

TEST(AuthNonces, IssuedFreshThenStaleForgedUnknown) {
    CNonceKeeper keeper;
    char nonce[33];
    keeper.Issue(nonce, 0x12345678, 1000);
    ASSERT_EQ(std::strlen(nonce), 32u);
    for (char c : std::string(nonce)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    EXPECT_EQ(keeper.Check(nonce, 1000), CNonceKeeper::Verdict::Fresh);
    // The lifetime counts to its last second: at exactly kLifetimeSeconds the nonce is still
    // fresh, one second later it is stale and yet recognised as ours.
    EXPECT_EQ(keeper.Check(nonce, 1000 + CNonceKeeper::kLifetimeSeconds), CNonceKeeper::Verdict::Fresh);
    EXPECT_EQ(keeper.Check(nonce, 1001 + CNonceKeeper::kLifetimeSeconds), CNonceKeeper::Verdict::Stale);
    // The swap always changes the digit and keeps it lower-case hex, so the refusal is for the
    // value and not the form.
    std::string forged = nonce;
    forged[31] = forged[31] == '0' ? '1' : '0';
    EXPECT_EQ(keeper.Check(forged, 1000), CNonceKeeper::Verdict::Unknown);
    std::string moved = nonce;  // a later time stamp with the old hash
    moved[7] = moved[7] == '0' ? '1' : '0';
    EXPECT_EQ(keeper.Check(moved, 1000), CNonceKeeper::Verdict::Unknown);
    EXPECT_EQ(keeper.Check(std::string(32, 'a'), 1000), CNonceKeeper::Verdict::Unknown);
    EXPECT_EQ(keeper.Check(std::string(nonce).substr(0, 31), 1000), CNonceKeeper::Verdict::Unknown);
    // Another process (another secret) never recognises ours.
    CNonceKeeper other;
    EXPECT_EQ(other.Check(nonce, 1000), CNonceKeeper::Verdict::Unknown);
}

// ---- checks against a user file -----------------------------------------------------------

class AuthCheck : public ::testing::Test {
protected:
    // Writes a settings folder with its own user file, loads it and turns both schemes on. The
    // stored passwords are encoded, as EncodePassword gives them.
    void SetUp() override {
        root = testing_support::MakeSettingsFolder("dorivan-auth");
        ASSERT_FALSE(root.empty());
        fs::create_directories(root / "DataSource");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before LoadUserConfig reads it. The users cover a colon in the password, an empty
        // password and no Password element at all.
        std::ofstream(root / "DataSource" / "UserConfig.xml")
            << "<UserConfig><UserGroups/><Users>"
            << "<User id=\"admin\"><Password>" << platform::EncodePassword("a") << "</Password></User>"
            << "<User id=\"colon\"><Password>" << platform::EncodePassword("p:q") << "</Password></User>"
            << "<User id=\"empty\"><Password></Password></User>"
            << "<User id=\"nopass\"/>"
            << "</Users></UserConfig>";
        users.LoadUserConfig((root / "DataSource").string());
        config.useBase64 = 1;
        config.useDigest = 1;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Checks against the fixture's own keeper, so nonces and their counts carry over from call to
    // call within a test; GoogleTest builds a new fixture for the next test. method and target are
    // those of the request, apart from what the credentials were hashed with.
    AuthVerdict Check(const std::string& authorization, const std::string& method = "GET",
                      const std::string& target = "/Media/Dorivan/getScreenList", uint32_t now = kNow) {
        return CheckAuthorization(authorization, method, target, config, users, scratch, keeper, now);
    }
    static std::string Basic(const std::string& credentials) {
        return "Basic " + base::Base64Encode(credentials);
    }
    // Digest credentials as a client makes them for a nonce.
    std::string Digest(const std::string& user, const std::string& password, const std::string& nonce,
                       const std::string& uri = "/Media/Dorivan/getScreenList", const std::string& method = "GET",
                       const std::string& separator = ", ", const std::string& ncHashed = "00000001",
                       const std::string& ncSent = "00000001") {
        // The MD5-sess form: user, realm and password are hashed first, then that hash again with
        // the nonce and the cnonce c0ffee. The realm is fixed at /123.
        std::string ha1 = base::Md5Hex(user + ":/123:" + password);
        ha1 = base::Md5Hex(ha1 + ":" + nonce + ":c0ffee");
        std::string ha2 = base::Md5Hex(method + ":" + uri);
        // The response covers ncHashed while the header carries ncSent, so a test can make the two
        // differ.
        std::string response = base::Md5Hex(ha1 + ":" + nonce + ":" + ncHashed + ":c0ffee:auth:" + ha2);
        return "Digest username=\"" + user + "\"" + separator + "realm=\"/123\"" + separator + "nonce=\"" + nonce +
               "\"" + separator + "uri=\"" + uri + "\"" + separator + "cnonce=\"c0ffee\"" + separator + "nc=" +
               ncSent + separator + "qop=auth" + separator + "response=\"" + response + "\"" + separator +
               "algorithm=MD5-sess";
    }
    // nextRandom rises with every call, so two nonces of the same second still differ and each has
    // its own count.
    std::string Nonce(uint32_t at = kNow) {
        char nonce[33];
        keeper.Issue(nonce, nextRandom++, at);
        return nonce;
    }

    // A fixed clock keeps these checks independent of the real time. It has to stay above
    // kLifetimeSeconds + 1, since an old nonce is made by subtracting from it and the unsigned
    // value would wrap.
    static constexpr uint32_t kNow = 50000;
    uint32_t nextRandom = 7;
    fs::path root;
    SystemConfig config;
    CUserGroupDataSource users;
    pugi::xml_document scratch;
    CNonceKeeper keeper;
};

TEST_F(AuthCheck, BasicTable) {
    // The row "empty", with no colon, passes: it counts as that user with an empty password. A
    // missing Password element is treated as an empty one too.
    struct Row {
        const char* credentials;
        AuthVerdict verdict;
    } rows[] = {
        {"admin:a", AuthVerdict::Pass},     {"admin:b", AuthVerdict::Refuse}, {"admin:", AuthVerdict::Refuse},
        {"Admin:a", AuthVerdict::Refuse},   // names are looked up exactly
        {"colon:p:q", AuthVerdict::Pass},   // split at the first colon
        {"empty:", AuthVerdict::Pass},      {"empty", AuthVerdict::Pass}, {"empty:x", AuthVerdict::Refuse},
        {"nopass:", AuthVerdict::Pass},     {"nobody:a", AuthVerdict::Refuse},
        {"", AuthVerdict::Refuse},
    };
    for (const auto& row : rows) EXPECT_EQ(Check(Basic(row.credentials)), row.verdict) << row.credentials;
    EXPECT_EQ(Check("basic " + base::Base64Encode("admin:a")), AuthVerdict::Pass);  // scheme in any case
    EXPECT_EQ(Check("Basic    " + base::Base64Encode("admin:a")), AuthVerdict::Pass);
    EXPECT_EQ(Check("Basic !!!notbase64"), AuthVerdict::Refuse);
    // The length 9 is given because a C string would end at the zero byte and leave admin:a, which
    // passes.
    EXPECT_EQ(Check(Basic(std::string("admin:a\0b", 9))), AuthVerdict::Refuse);
    EXPECT_EQ(Check(Basic("admin:" + std::string(300, 'a'))), AuthVerdict::Refuse);
    EXPECT_EQ(Check(""), AuthVerdict::Refuse);
    EXPECT_EQ(Check("Bearer abc"), AuthVerdict::Refuse);
    config.useBase64 = 0;
    EXPECT_EQ(Check(Basic("admin:a")), AuthVerdict::Refuse);
}

TEST_F(AuthCheck, DigestPassesWithOurNonce) {
    EXPECT_EQ(Check(Digest("admin", "a", Nonce())), AuthVerdict::Pass);
    EXPECT_EQ(Check(Digest("admin", "a", Nonce(), "/Media/Dorivan/getScreenList", "GET", ",")), AuthVerdict::Pass);
    // The method and the whole uri with its query go into the hash, so both calls must be given
    // the same values.
    EXPECT_EQ(Check(Digest("admin", "a", Nonce(), "/x?screenid=1&a=b", "POST"), "POST", "/x?screenid=1&a=b"),
              AuthVerdict::Pass);
    EXPECT_EQ(Check(Digest("admin", "b", Nonce())), AuthVerdict::Refuse);
    EXPECT_EQ(Check(Digest("nobody", "a", Nonce())), AuthVerdict::Refuse);
    // Digest is checked whatever UseDigest says.
    config.useDigest = 0;
    EXPECT_EQ(Check(Digest("admin", "a", Nonce())), AuthVerdict::Pass);
}

// A name that does not exist is refused only after the same comparison a
// known name gets (against a stand-in), so the time taken does not tell
// which names exist; and whatever the stand-in's password, it lets nobody in.
TEST_F(AuthCheck, UnknownNamesAreRefusedAfterTheSameWork) {
    // Each Digest row takes a nonce of its own, so no row can be refused for a used count.
    struct Row {
        std::string authorization;
        AuthVerdict verdict;
    } rows[] = {
        {Basic("admin:a"), AuthVerdict::Pass},
        {Basic("admin:b"), AuthVerdict::Refuse},
        {Basic("nobody:a"), AuthVerdict::Refuse},
        {Basic("nobody:stand-in-secret!"), AuthVerdict::Refuse},
        {Basic("nobody:"), AuthVerdict::Refuse},
        {Digest("admin", "a", Nonce()), AuthVerdict::Pass},
        {Digest("admin", "b", Nonce()), AuthVerdict::Refuse},
        {Digest("nobody", "a", Nonce()), AuthVerdict::Refuse},
        {Digest("nobody", "stand-in-secret!", Nonce()), AuthVerdict::Refuse},
        {Digest("", "", Nonce()), AuthVerdict::Refuse},
    };
    for (const Row& row : rows) {
        // The counter belongs to the thread and is not reset here, so the difference is taken: one
        // comparison for a pass and for a refusal alike.
        const uint64_t before = PasswordComparisonsOnThisThread();
        EXPECT_EQ(Check(row.authorization), row.verdict) << row.authorization;
        EXPECT_EQ(PasswordComparisonsOnThisThread(), before + 1) << row.authorization;
    }
    // Credentials that do not parse name nobody: nothing to compare.
    const uint64_t before = PasswordComparisonsOnThisThread();
    EXPECT_EQ(Check("Basic !!!notbase64"), AuthVerdict::Refuse);
    EXPECT_EQ(Check("Digest username=\"a\", username=\"b\""), AuthVerdict::Refuse);
    EXPECT_EQ(PasswordComparisonsOnThisThread(), before);
}

// A captured Authorization sent again (with any body) is refused: each use of
// a nonce must raise its count. The realm must be the one we challenge with.
TEST_F(AuthCheck, DigestReplayIsRefusedAndCountsMustRise) {
    const std::string nonce = Nonce();
    const std::string uri = "/Media/Dorivan/setWindowConfig";
    // Hashes and sends the same count, so every header has a correct response and a refusal can
    // come from the count alone.
    auto withCount = [&](const char* nc) { return Digest("admin", "a", nonce, uri, "POST", ", ", nc, nc); };
    EXPECT_EQ(Check(withCount("00000001"), "POST", uri), AuthVerdict::Pass);
    EXPECT_EQ(Check(withCount("00000001"), "POST", uri), AuthVerdict::Refuse);
    EXPECT_EQ(Check(withCount("00000003"), "POST", uri), AuthVerdict::Pass);  // counts may skip
    // 2 was never sent before, yet is refused: what matters is the highest count accepted, now 3,
    // and not a list of used ones.
    EXPECT_EQ(Check(withCount("00000002"), "POST", uri), AuthVerdict::Refuse);
    EXPECT_EQ(Check(withCount("00000003"), "POST", uri), AuthVerdict::Refuse);
    // Another nonce has its own count.
    EXPECT_EQ(Check(Digest("admin", "a", Nonce(), uri, "POST"), "POST", uri), AuthVerdict::Pass);

    std::string otherRealm = Digest("admin", "a", Nonce());
    otherRealm.replace(otherRealm.find("realm=\"/123\""), 13, "realm=\"/xyz\"");
    EXPECT_EQ(Check(otherRealm), AuthVerdict::Refuse);
}

TEST(AuthNonces, CountTableStaysBoundedAndForgetsStaleNonces) {
    const CNonceKeeper keeper;
    char nonce[33];
    for (uint32_t i = 0; i < CNonceKeeper::kMaxTrackedNonces + 100; ++i) {
        // The index as random value gives each nonce a different one though the time is the same,
        // so every count of 1 is a first use.
        keeper.Issue(nonce, i, 1000);
        ASSERT_TRUE(keeper.AcceptCount(nonce, 1, 1000));
    }
    // New nonces are still taken when the table is full, and the newest
    // still remembers its count.
    EXPECT_FALSE(keeper.AcceptCount(nonce, 1, 1000));
    EXPECT_TRUE(keeper.AcceptCount(nonce, 2, 1000));
    // Stale entries go first: after the lifetime, the table makes room.
    keeper.Issue(nonce, 1u << 30, 1000 + CNonceKeeper::kLifetimeSeconds + 1);
    EXPECT_TRUE(keeper.AcceptCount(nonce, 1, 1000 + CNonceKeeper::kLifetimeSeconds + 1));
}

TEST_F(AuthCheck, DigestNonceMustBeOursAndFresh) {
    // The form and the response are right for this nonce, but the keeper did not issue it.
    EXPECT_EQ(Check(Digest("admin", "a", "dcd98b7102dd2f0e8b11d0f600bfb0c0")), AuthVerdict::Refuse);
    std::string old = Nonce(kNow - CNonceKeeper::kLifetimeSeconds - 1);
    // Stale by one second. The verdict differs from Refuse so that the client can try again with a
    // new nonce and the same password.
    EXPECT_EQ(Check(Digest("admin", "a", old)), AuthVerdict::Stale);
    // Stale is said only to a client that knew the password.
    EXPECT_EQ(Check(Digest("admin", "b", old)), AuthVerdict::Refuse);
}

TEST_F(AuthCheck, DigestUriMustMatchTarget) {
    std::string nonce = Nonce();
    // The response is right for the uri in the header; the refusal comes from comparing that uri
    // with the request's target. Without it, credentials made for one target would serve another.
    EXPECT_EQ(Check(Digest("admin", "a", nonce, "/Media/Dorivan/getScreenList"), "GET",
                    "/Media/Dorivan/getScreenConfig"),
              AuthVerdict::Refuse);
    EXPECT_EQ(Check(Digest("admin", "a", nonce, "/a"), "GET", "/a?x=1"), AuthVerdict::Refuse);
}

TEST_F(AuthCheck, DigestCnonceFirstAndParamsTwice) {
    std::string nonce = Nonce();
    std::string header = Digest("admin", "a", nonce);
    // Move cnonce to the front: "nonce=" must not be found inside it.
    std::string reordered = "Digest cnonce=\"c0ffee\", " + header.substr(7);
    // The search text starts with a comma, so it finds the old cnonce and not the one now in
    // front; without the erase the parameter would stand twice.
    size_t later = reordered.find(", cnonce=\"c0ffee\"");
    ASSERT_NE(later, std::string::npos);
    reordered.erase(later, std::strlen(", cnonce=\"c0ffee\""));
    EXPECT_EQ(Check(reordered), AuthVerdict::Pass) << reordered;
    EXPECT_EQ(Check(header + ", nonce=\"" + Nonce() + "\""), AuthVerdict::Refuse);
}

TEST_F(AuthCheck, DigestNonceCountIsLowerCaseHex) {
    std::string nonce = Nonce();
    std::string uri = "/Media/Dorivan/getScreenList";
    // The count 10 is sent as 0000000A but hashed as 0000000a: the server hashes it in lower case
    // whatever the client sent.
    EXPECT_EQ(Check(Digest("admin", "a", nonce, uri, "GET", ", ", "0000000a", "0000000A")), AuthVerdict::Pass);
    EXPECT_EQ(Check(Digest("admin", "a", Nonce(), uri, "GET", ", ", "0000000A", "0000000A")), AuthVerdict::Refuse);
}

TEST_F(AuthCheck, DigestWithoutQopUsesAuthAndEmptyCounts) {
    std::string nonce = Nonce();
    std::string uri = "/Media/Dorivan/getScreenList";
    // No algorithm is named, so this is the plain MD5 form, without the second hash over nonce and
    // cnonce.
    std::string ha1 = base::Md5Hex("admin:/123:a");
    std::string ha2 = base::Md5Hex("GET:" + uri);
    // The missing count goes in as 00000000, the missing cnonce as nothing between two colons, and
    // qop as auth.
    std::string response = base::Md5Hex(ha1 + ":" + nonce + ":00000000::auth:" + ha2);
    const std::string header = "Digest username=\"admin\", realm=\"/123\", nonce=\"" + nonce + "\", uri=\"" + uri +
                               "\", response=\"" + response + "\"";
    EXPECT_EQ(Check(header), AuthVerdict::Pass);
    // Without a count there is nothing to raise: the nonce serves once.
    EXPECT_EQ(Check(header), AuthVerdict::Refuse);
}

// ---- the 401 answers on a connection ----------------------------------------------------------

class AuthWire : public AuthCheck, protected testing_support::SessionOnSocketPair {
protected:
    // The user file comes before the session and TearDown goes the other way round, so the session
    // is closed before its folder is removed.
    void SetUp() override {
        AuthCheck::SetUp();
        OpenSession();
    }
    void TearDown() override {
        CloseSession();
        AuthCheck::TearDown();
    }
    // Parses a request line with header lines, each ended by CRLF, and returns what Authenticate
    // gives: 1 for a pass, 0 after a 401 has been written. Authenticate judges nonces by
    // ServerNonces(), not by the fixture's keeper, so a nonce has to come from a challenge or from
    // ServerNonces(), not from Nonce().
    int Run(const std::string& block) {
        request = std::make_unique<http::Request>();
        request->Clear();
        EXPECT_TRUE(http::ParseHeaderBlock(block.data(), block.size(), *request));
        return Authenticate(*client, *request, config, users, scratch);
    }
    std::string Wire() { return TakeWire(); }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Takes the 32 characters after the opening quote, or gives an empty string when the answer
    // has no nonce.
    static std::string ChallengeNonce(const std::string& wire) {
        size_t at = wire.find("nonce=\"");
        return at == std::string::npos ? std::string() : wire.substr(at + 7, 32);
    }

    std::unique_ptr<http::Request> request;
};

TEST_F(AuthWire, GetWithoutCredentialsGetsOneDigestChallenge) {
    EXPECT_EQ(Run("GET /Media/Dorivan/getScreenList HTTP/1.1\r\nHost: x\r\n"), 0);
    std::string wire = Wire();
    // rfind from position 0 can match at the start alone, so this asks whether the answer begins
    // with the status line.
    EXPECT_EQ(wire.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << wire;
    EXPECT_EQ(Count(wire, "WWW-Authenticate:"), 1u);
    EXPECT_NE(wire.find("WWW-Authenticate: Digest qop=\"auth\",algorithm=\"MD5-sess\",realm=\"/123\",nonce=\""),
              std::string::npos)
        << wire;
    EXPECT_EQ(wire.find("Connection: close"), std::string::npos);
    EXPECT_EQ(wire.find("stale"), std::string::npos);
    // The connection stays open after a refused GET, so the length has to tell the client where
    // the answer ends.
    EXPECT_NE(wire.find("Content-Length: 0\r\n"), std::string::npos);
    // The challenge's nonce is ours, and the session keeps it.
    std::string nonce = ChallengeNonce(wire);
    EXPECT_EQ(ServerNonces().Check(nonce, CNonceKeeper::Now()), CNonceKeeper::Verdict::Fresh);
    AuthRecord record;
    client->GetAuthRecord(&record);
    EXPECT_EQ(nonce, record.nonce);
}

TEST_F(AuthWire, PostRefusalCloses) {
    EXPECT_EQ(Run("POST /Media/Dorivan/setWindowConfig HTTP/1.1\r\nContent-Length: 0\r\n"), 0);
    std::string wire = Wire();
    EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(wire.find("Pragma: no-cache\r\n"), std::string::npos);
}

TEST_F(AuthWire, ChallengeFollowsSwitches) {
    // Basic is offered when Digest is off; with both off the 401 goes out without a challenge.
    config.useDigest = 0;
    EXPECT_EQ(Run("GET /Media/Message HTTP/1.1\r\n"), 0);
    std::string wire = Wire();
    EXPECT_NE(wire.find("WWW-Authenticate: Basic realm=\"/123\"\r\n"), std::string::npos) << wire;
    config.useBase64 = 0;
    EXPECT_EQ(Run("GET /Media/Message HTTP/1.1\r\n"), 0);
    wire = Wire();
    EXPECT_EQ(wire.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << wire;
    EXPECT_EQ(wire.find("WWW-Authenticate"), std::string::npos);
}

TEST_F(AuthWire, RoundTripThroughChallengeAndStale) {
    EXPECT_EQ(Run("GET /Media/Dorivan/getScreenList?screenid=1 HTTP/1.1\r\n"), 0);
    std::string nonce = ChallengeNonce(Wire());
    ASSERT_EQ(nonce.size(), 32u);
    std::string uri = "/Media/Dorivan/getScreenList?screenid=1";
    EXPECT_EQ(Run("GET " + uri + " HTTP/1.1\r\nAuthorization: " + Digest("admin", "a", nonce, uri) + "\r\n"), 1);
    EXPECT_EQ(Wire(), "");
    // A proxy's credentials header is not ours.
    EXPECT_EQ(Run("GET " + uri + " HTTP/1.1\r\nProxy-Authorization: " + Digest("admin", "a", nonce, uri) + "\r\n"),
              0);
    // Takes the 401 off the wire so that the text read below belongs to the next request alone.
    Wire();
    // A right answer to an old nonce of ours is told it is stale.
    char old[33];
    // Five seconds past the lifetime by the real clock, and issued by the server's keeper, or it
    // would be unknown and not stale.
    ServerNonces().Issue(old, 1, CNonceKeeper::Now() - CNonceKeeper::kLifetimeSeconds - 5);
    EXPECT_EQ(Run("GET " + uri + " HTTP/1.1\r\nAuthorization: " + Digest("admin", "a", old, uri) + "\r\n"), 0);
    std::string wire = Wire();
    EXPECT_NE(wire.find(",stale=true\r\n"), std::string::npos) << wire;
    EXPECT_NE(ChallengeNonce(wire), old);
}

}  // namespace
