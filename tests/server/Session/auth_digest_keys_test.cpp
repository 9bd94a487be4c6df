// Digest checks once a nonce has served a request: the session key and the
// nonce's verdict kept with its count are used only for the same user,
// stored password, cnonce and algorithm, never let a wrong response in,
// never bring back a replayed count, and age as the nonce does; counts kept
// in shards stay exact when many threads use one nonce.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Codec.h"
#include "platform/registry/PasswordSetting.h"
#include "server/DataSource/UserGroupDataSource.h"
#include "server/Session/HttpAuth.h"
#include "server/Utility/SystemConfig.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kNow = 90000;
const std::string kUri = "/Media/Dorivan/getScreenList";

struct Credentials {
    std::string user = "admin";
    std::string password = "a";
    std::string cnonce = "c0ffee";
    std::string nc = "00000001";
    std::string algorithm = "MD5-sess";
};

// Digest credentials as a client makes them.
std::string Digest(const std::string& nonce, const Credentials& c) {
    std::string ha1 = base::Md5Hex(c.user + ":/123:" + c.password);
    if (c.algorithm == "MD5-sess") ha1 = base::Md5Hex(ha1 + ":" + nonce + ":" + c.cnonce);
    const std::string ha2 = base::Md5Hex("GET:" + kUri);
    const std::string response = base::Md5Hex(ha1 + ":" + nonce + ":" + c.nc + ":" + c.cnonce + ":auth:" + ha2);
    return "Digest username=\"" + c.user + "\", realm=\"/123\", nonce=\"" + nonce + "\", uri=\"" + kUri +
           "\", cnonce=\"" + c.cnonce + "\", nc=" + c.nc + ", qop=auth, response=\"" + response +
           "\", algorithm=" + c.algorithm;
}

class DigestKeys : public ::testing::Test {
protected:
    void SetUp() override {
        root = testing_support::MakeSettingsFolder("dorivan-digest-keys");
        ASSERT_FALSE(root.empty());
        fs::create_directories(root / "DataSource");
        WriteUsers("a");
        config.useBase64 = 1;
        config.useDigest = 1;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void WriteUsers(const std::string& adminPassword) {
        std::ofstream(root / "DataSource" / "UserConfig.xml", std::ios::trunc)
            << "<UserConfig><UserGroups/><Users>"
            << "<User id=\"admin\"><Password>" << platform::EncodePassword(adminPassword) << "</Password></User>"
            << "<User id=\"other\"><Password>" << platform::EncodePassword("b") << "</Password></User>"
            << "</Users></UserConfig>";
        users.LoadUserConfig((root / "DataSource").string());
    }
    AuthVerdict Check(const std::string& authorization, uint32_t now = kNow) {
        return CheckAuthorization(authorization, "GET", kUri, config, users, scratch, keeper, now);
    }
    std::string Nonce(uint32_t at = kNow) {
        char nonce[33];
        keeper.Issue(nonce, nextRandom++, at);
        return nonce;
    }

    uint32_t nextRandom = 11;
    fs::path root;
    SystemConfig config;
    CUserGroupDataSource users;
    pugi::xml_document scratch;
    CNonceKeeper keeper;
};

// Each row follows a first request that passed under the nonce (so its key
// and verdict are kept) with one more request; rows run on fresh nonces.
TEST_F(DigestKeys, KeptKeysServeOnlyWhatTheyWereMadeOf) {
    struct Row {
        const char* what;
        Credentials next;
        AuthVerdict verdict;
    } rows[] = {
        {"next count", {"admin", "a", "c0ffee", "00000002"}, AuthVerdict::Pass},
        {"the same count again", {"admin", "a", "c0ffee", "00000001"}, AuthVerdict::Refuse},
        {"a lower count", {"admin", "a", "c0ffee", "00000000"}, AuthVerdict::Refuse},
        {"wrong password, same cnonce", {"admin", "x", "c0ffee", "00000002"}, AuthVerdict::Refuse},
        {"another cnonce", {"admin", "a", "beef", "00000002"}, AuthVerdict::Pass},
        {"another cnonce, wrong password", {"admin", "x", "beef", "00000002"}, AuthVerdict::Refuse},
        {"another user", {"other", "b", "c0ffee", "00000002"}, AuthVerdict::Pass},
        {"another user with the first one's password", {"other", "a", "c0ffee", "00000002"}, AuthVerdict::Refuse},
        {"plain MD5", {"admin", "a", "c0ffee", "00000002", "MD5"}, AuthVerdict::Pass},
        {"plain MD5, wrong password", {"admin", "x", "c0ffee", "00000002", "MD5"}, AuthVerdict::Refuse},
    };
    for (const Row& row : rows) {
        const std::string nonce = Nonce();
        ASSERT_EQ(Check(Digest(nonce, Credentials{})), AuthVerdict::Pass) << row.what;
        EXPECT_EQ(Check(Digest(nonce, row.next)), row.verdict) << row.what;
    }
}

// A nonce used over and over: every count once, in rising order only.
TEST_F(DigestKeys, ReplayedCountsAreRefusedAfterManyUses) {
    const std::string nonce = Nonce();
    Credentials c;
    for (int n = 1; n <= 50; ++n) {
        char nc[9];
        std::snprintf(nc, sizeof nc, "%08x", n);
        c.nc = nc;
        const std::string authorization = Digest(nonce, c);
        EXPECT_EQ(Check(authorization), AuthVerdict::Pass) << n;
        EXPECT_EQ(Check(authorization), AuthVerdict::Refuse) << n;  // the very same header again
    }
    c.nc = "00000019";
    EXPECT_EQ(Check(Digest(nonce, c)), AuthVerdict::Refuse);
}

// A stored password changed: a key kept for the old one lets nobody in.
TEST_F(DigestKeys, ChangedPasswordIsNotServedByAKeptKey) {
    const std::string nonce = Nonce();
    Credentials c;
    ASSERT_EQ(Check(Digest(nonce, c)), AuthVerdict::Pass);
    WriteUsers("new");
    c.nc = "00000002";
    EXPECT_EQ(Check(Digest(nonce, c)), AuthVerdict::Refuse);
    c.password = "new";
    c.nc = "00000003";
    EXPECT_EQ(Check(Digest(nonce, c)), AuthVerdict::Pass);
}

// The kept verdict ages with the nonce: stale after its lifetime, and said
// only to a client that knows the password.
TEST_F(DigestKeys, KeptVerdictGoesStale) {
    const std::string nonce = Nonce();
    Credentials c;
    ASSERT_EQ(Check(Digest(nonce, c)), AuthVerdict::Pass);
    c.nc = "00000002";
    EXPECT_EQ(Check(Digest(nonce, c), kNow + CNonceKeeper::kLifetimeSeconds), AuthVerdict::Pass);
    c.nc = "00000003";
    EXPECT_EQ(Check(Digest(nonce, c), kNow + CNonceKeeper::kLifetimeSeconds + 1), AuthVerdict::Stale);
    c.password = "x";
    EXPECT_EQ(Check(Digest(nonce, c), kNow + CNonceKeeper::kLifetimeSeconds + 1), AuthVerdict::Refuse);
}

// A count recorded for a nonce nobody proved (as AcceptCount alone does)
// is no verdict: the nonce is still checked.
TEST_F(DigestKeys, CountsAloneProveNoNonce) {
    const std::string forged = "0001" + std::string(28, 'f');
    ASSERT_TRUE(keeper.AcceptCount(forged, 1, kNow));
    Credentials c;
    c.nc = "00000002";
    EXPECT_EQ(Check(Digest(forged, c)), AuthVerdict::Refuse);
}

// Many threads on one nonce: each count passes at most once, whoever sends it.
TEST_F(DigestKeys, CountsStayExactAcrossThreads) {
    const std::string nonce = Nonce();
    constexpr int kThreads = 6;
    constexpr int kCounts = 300;
    std::vector<std::string> headers;
    for (int n = 1; n <= kCounts; ++n) {
        Credentials c;
        char nc[9];
        std::snprintf(nc, sizeof nc, "%08x", n);
        c.nc = nc;
        headers.push_back(Digest(nonce, c));
    }
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            pugi::xml_document own;
            for (const std::string& header : headers)
                if (CheckAuthorization(header, "GET", kUri, config, users, own, keeper, kNow) == AuthVerdict::Pass)
                    ++passed;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_GE(passed.load(), 1);
    EXPECT_LE(passed.load(), kCounts);
    // Every thread's own nonces pass in full beside each other.
    std::atomic<int> own{0};
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        const std::string mine = Nonce();
        threads.emplace_back([&, mine] {
            pugi::xml_document scratchOfThread;
            for (int n = 1; n <= 50; ++n) {
                Credentials c;
                char nc[9];
                std::snprintf(nc, sizeof nc, "%08x", n);
                c.nc = nc;
                if (CheckAuthorization(Digest(mine, c), "GET", kUri, config, users, scratchOfThread, keeper, kNow) ==
                    AuthVerdict::Pass)
                    ++own;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(own.load(), kThreads * 50);
}

}  // namespace
