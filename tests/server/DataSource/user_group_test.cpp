// The user and group data source: the default account, the file's own order,
// virtual users, the merge of a user's groups, the lookup document and
// unusable files kept aside.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/DataSource/UserGroupDataSource.h"
#include "base/PasswordForm.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

// Runs CUserGroupDataSource against real files in a temporary folder: tests write the user file as
// text, load it, then check both the file the source writes back and the documents it returns for
// a user or group. The text builders below supply input, and the small node printers turn results
// into strings, so one comparison covers both content and order. A source must be loaded before it
// is looked up or saved. GoogleTest builds a new fixture for each test, so neither folder nor
// loaded data carries over.
class UserData : public ::testing::Test {
protected:
    void SetUp() override {
        root = testing_support::MakeSettingsFolder("dorivan-users");
        // A fatal failure here leaves SetUp and makes GoogleTest skip the test body, so no folder
        // is created relative to an empty root.
        ASSERT_FALSE(root.empty());
        data = root / "DataSource";
        fs::create_directories(data / "UserData");
    }
    void TearDown() override {
        // With an error_code, remove_all reports file system errors instead of throwing, so a
        // failed clean-up does not fail the test.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the source reads it. Binary mode keeps the bytes exact for later comparison.
    void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string Read(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // The load result is deliberately left unchecked, because unusable text goes through here too;
    // tests judge by the stored file and the lookups.
    void Load(const std::string& text) {
        Write(data / "UserConfig.xml", text);
        source.LoadUserConfig(data.string());
    }
    pugi::xml_document Stored() {
        // A second, independent parser must also accept the written file. xmllint has to be on the
        // PATH, since a missing command gives a nonzero status as well. The single quotes keep the
        // path one shell word.
        const std::string command = "xmllint --noout '" + (data / "UserConfig.xml").string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        pugi::xml_document document;
        EXPECT_TRUE(document.load_file((data / "UserConfig.xml").c_str()));
        return document;
    }
    // Returns the document even when the lookup is expected to fail, so that a test can also check
    // what a failed lookup leaves in it.
    pugi::xml_document Lookup(const std::string& user, bool expected = true) {
        pugi::xml_document document;
        EXPECT_EQ(source.GetUserInfo(document, user), expected) << user;
        return document;
    }

    fs::path root, data;
    // Tests that load in a loop reuse this object, so they also depend on each load replacing the
    // data of the one before.
    CUserGroupDataSource source;
};

// Raw format adds no indentation or line breaks, so the result can be compared with a single
// literal.
std::string Raw(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

// A space follows every name, the last one too, so expected strings end in a space and a node
// without children gives an empty string.
std::string ChildNames(const pugi::xml_node& node) {
    std::string out;
    for (pugi::xml_node child : node.children()) out += std::string(child.name()) + " ";
    return out;
}

std::string UserIds(const pugi::xml_node& users) {
    std::string out;
    for (pugi::xml_node user : users.children()) out += std::string(user.attribute("id").value()) + " ";
    return out;
}

std::string Users(const std::string& groups, const std::string& users) {
    return "<UserConfig><UserGroups>" + groups + "</UserGroups><Users>" + users + "</Users></UserConfig>";
}

// The extra text is pasted straight after the id attribute and must bring its own leading space.
// The password is the same for all these users, and the credentials test compares against it.
std::string User(const std::string& id, const std::vector<std::string>& groups, const std::string& extra = "") {
    std::string text = "<User id=\"" + id + "\"" + extra + "><Password>QbQ=</Password><UserGroups>";
    for (const auto& group : groups) text += "<UserGroup id=\"" + group + "\"/>";
    return text + "</UserGroups></User>";
}

TEST_F(UserData, MissingFileGetsTheDefaultAccount) {
    EXPECT_TRUE(source.LoadUserConfig(data.string()));
    const pugi::xml_document stored = Stored();
    EXPECT_EQ(UserIds(stored.child("UserConfig").child("UserGroups")), "Administrator ");
    EXPECT_EQ(UserIds(stored.child("UserConfig").child("Users")), "admin ");

    // The document must stay alive in a named variable, because a pugixml node is only a handle
    // into it.
    const pugi::xml_document info = Lookup("admin");
    pugi::xml_node user = info.child("UserConfig").child("User");
    EXPECT_STREQ(user.child_value("Password"), "QbTzWrNs");
    EXPECT_EQ(base::DecodePassword(base::PairScrambler(), user.child_value("Password")), "a");
    EXPECT_STREQ(user.child_value("Image"), "/Images/Admin.jpg");
    // Both permission elements are present even for an account whose groups grant nothing; the
    // next checks show that they hold no entries.
    EXPECT_EQ(ChildNames(user), "Description Image Mail Name Password UserGroups DevicesPermissions SourcesPermissions ");
    EXPECT_FALSE(user.child("DevicesPermissions").child("Devices").first_child());
    EXPECT_FALSE(user.child("SourcesPermissions").child("Sources").first_child());
}

TEST_F(UserData, FileIsRewrittenInKeyOrderAndDuplicatesDropped) {
    // The second b and the second zed carry a dup marker, so the checks below can tell which copy
    // survived: the first one.
    Load(Users("<UserGroup id=\"b\"/><UserGroup id=\"a\"/><UserGroup id=\"b\" dup=\"1\"/>",
               User("zed", {}) + User("amy", {}) + User("zed", {}, " dup=\"1\"") + User("Amy", {})));
    const pugi::xml_document stored = Stored();
    EXPECT_EQ(UserIds(stored.child("UserConfig").child("UserGroups")), "a b ");
    // Ids sort by character code, which puts "Amy" before "amy", and ids that differ only in case
    // remain two users.
    EXPECT_EQ(UserIds(stored.child("UserConfig").child("Users")), "Amy amy zed ");
    EXPECT_FALSE(stored.child("UserConfig").child("Users").find_child_by_attribute("User", "dup", "1"));
    EXPECT_FALSE(stored.child("UserConfig").child("UserGroups").find_child_by_attribute("UserGroup", "dup", "1"));
}

TEST_F(UserData, VirtualUsersAreLookedUpButNotWritten) {
    for (const char* flag : {"Yes", "TRUE", "1"}) {
        SCOPED_TRACE(flag);
        // The real user has virtual="no", which shows that the attribute's value counts and not
        // its mere presence.
        Load(Users("", User("ghost", {}, std::string(" virtual=\"") + flag + "\"") + User("real", {}, " virtual=\"no\"")));
        EXPECT_EQ(UserIds(Stored().child("UserConfig").child("Users")), "real ");
        Lookup("ghost");
    }
}

TEST_F(UserData, LookupIsCaseSensitive) {
    Load(Users("", User("admin", {})));
    const pugi::xml_document info = Lookup("Admin", false);
    // A failed lookup still leaves an empty UserConfig root in the document.
    EXPECT_TRUE(info.child("UserConfig"));
    EXPECT_FALSE(info.child("UserConfig").first_child());
}

std::string Group(const std::string& id, const std::string& body) {
    return "<UserGroup id=\"" + id + "\"><Name>" + id + "</Name>" + body + "</UserGroup>";
}

std::string Device(const std::string& id, const std::string& name, const std::string& value) {
    return "<DevicesPermissions><Devices><Device id=\"" + id + "\"><" + name + ">" + value + "</" + name +
           "></Device></Devices></DevicesPermissions>";
}

TEST_F(UserData, DevicePermissionsMerge) {
    struct Row {
        const char* first;   // nullptr: the first group says nothing
        const char* second;
        const char* merged;
    };
    // A 1 from either group wins, whatever the order. A 2 gives way to the other group's value: 0
    // with 2 gives 0, and 2 with 1 gives 1. A group that says nothing leaves the other's value as
    // it is.
    const Row rows[] = {
        {"0", "1", "1"}, {"0", "2", "0"}, {"1", "0", "1"}, {"2", "1", "1"}, {nullptr, "0", "0"}, {"1", "1", "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.first ? row.first : "-") + "/" + row.second);
        Load(Users(Group("A", row.first ? Device("cam", "Live", row.first) : "") + Group("B", Device("cam", "Live", row.second)),
                   User("u", {"A", "B"})));
        const pugi::xml_document info = Lookup("u");
        pugi::xml_node device = info.child("UserConfig").child("User").child("DevicesPermissions").child("Devices").child("Device");
        EXPECT_STREQ(device.attribute("id").value(), "cam");
        EXPECT_STREQ(device.child_value("Live"), row.merged);
        // Both groups name the same device and permission, so the merge must leave one Live
        // element, not one per group.
        EXPECT_EQ(ChildNames(device), "Live ");
    }
}

TEST_F(UserData, MergedGroupDataKeepsItsOrder) {
    // Source s2 is written before s1 on purpose: the merged sources come out ordered by id, unlike
    // Permissions, which keep the order in which grants were added.
    const std::string groupA = Group("A",
                                     "<Permissions><X access=\"0\">a</X><Y access=\"1\">a</Y></Permissions>"
                                     "<SourcesPermissions><Sources><Source id=\"s2\"><View>1</View></Source>"
                                     "<Source id=\"s1\"><View>0</View></Source></Sources></SourcesPermissions>");
    // W has access 0 and is absent from the merged Permissions, while Z with access 1 is added.
    const std::string groupB = Group("B",
                                     "<DefaultView>viewB</DefaultView><DefaultMap>mapB</DefaultMap>"
                                     "<Permissions><X access=\"1\">b</X><Z access=\"1\">b</Z><W access=\"0\">b</W></Permissions>");
    const std::string groupC = Group("C", "<DefaultView>viewC</DefaultView>");
    // The group "missing" is not defined and is passed over without failing the lookup. A has no
    // default view, so B's is taken, and C's comes too late to replace it.
    Load(Users(groupA + groupB + groupC, User("u", {"A", "missing", "B", "C"})));
    const pugi::xml_document info = Lookup("u");
    pugi::xml_node user = info.child("UserConfig").child("User");
    EXPECT_EQ(ChildNames(user), "Password UserGroups DefaultView DefaultMap Permissions DevicesPermissions SourcesPermissions ");
    EXPECT_STREQ(user.child_value("DefaultView"), "viewB");
    EXPECT_STREQ(user.child_value("DefaultMap"), "mapB");
    // B's grant of X replaces A's, which stood first, so it goes to the end.
    EXPECT_EQ(Raw(user.child("Permissions")),
              "<Permissions><Y access=\"1\">a</Y><X access=\"1\">b</X><Z access=\"1\">b</Z></Permissions>");
    EXPECT_EQ(UserIds(user.child("SourcesPermissions").child("Sources")), "s1 s2 ");

    pugi::xml_document groupData;
    // This call gives the merged group part alone, under its own root, without the user's own
    // elements such as Password.
    EXPECT_TRUE(source.GetUserGroupData("u", groupData));
    EXPECT_EQ(ChildNames(groupData.child("UserGroupData")),
              "DefaultView DefaultMap Permissions DevicesPermissions SourcesPermissions ");
    EXPECT_FALSE(source.GetUserGroupData("nobody", groupData));
    pugi::xml_document group;
    EXPECT_TRUE(source.GetUserGroupConfig("C", group));
    EXPECT_STREQ(group.child("UserGroupConfig").child("UserGroup").attribute("id").value(), "C");
    EXPECT_FALSE(source.GetUserGroupConfig("c", group));
}

TEST_F(UserData, FirstListedGroupGivesTheDefaultView) {
    // Both users have the same two groups in opposite order, so the result must follow the user's
    // own list and not the order of groups in the file.
    Load(Users(Group("A", "<DefaultView>a</DefaultView>") + Group("B", "<DefaultView>b</DefaultView>"),
               User("ab", {"A", "B"}) + User("ba", {"B", "A"})));
    EXPECT_STREQ(Lookup("ab").child("UserConfig").child("User").child_value("DefaultView"), "a");
    EXPECT_STREQ(Lookup("ba").child("UserConfig").child("User").child_value("DefaultView"), "b");
}

TEST_F(UserData, UserDataFileAddsAllButViews) {
    Load(Users("", User("u", {})));
    Write(data / "UserData" / "u.xml", "<UserData><Views><View/></Views><Favourite>cam1</Favourite></UserData>");
    pugi::xml_document info = Lookup("u");
    pugi::xml_node user = info.child("UserConfig").child("User");
    EXPECT_EQ(ChildNames(user), "Password UserGroups DevicesPermissions SourcesPermissions Favourite ");
    // No new load follows, so the lookup has to read the user's data file afresh each time to
    // notice this change.
    Write(data / "UserData" / "u.xml", "<UserData><Favourite>");  // malformed: adds nothing
    // Assigning a new document discards the old one, which leaves the earlier user node unusable;
    // the next line therefore starts again from info.
    info = Lookup("u");
    EXPECT_EQ(ChildNames(info.child("UserConfig").child("User")), "Password UserGroups DevicesPermissions SourcesPermissions ");
}

TEST_F(UserData, UserIdNeverLeadsOutOfUserData) {
    Load(Users("", User("../secret", {})));
    // This is where UserData/../secret.xml would lead if the id were used as a path unchecked. The
    // user itself is still found, only without the Leaked element.
    Write(data / "secret.xml", "<UserData><Leaked/></UserData>");
    pugi::xml_document info = Lookup("../secret");
    EXPECT_FALSE(info.child("UserConfig").child("User").child("Leaked"));
}

TEST_F(UserData, UnusableFileIsKeptAsideAndDefaultUsed) {
    // Three kinds of unusable file: cut off in the middle, well formed with the wrong root, and
    // empty.
    for (const std::string& body : {std::string("<UserConfig><Users>"), std::string("<Other/>"), std::string()}) {
        SCOPED_TRACE(body);
        // Emptying the folder each round removes the file set aside in the previous one, so
        // exactly one extra file is expected below.
        fs::remove_all(data);
        fs::create_directories(data);
        Load(body);
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(data))
            if (entry.path().filename() != "UserConfig.xml") aside.push_back(entry.path());
        // This must be fatal, because the next line indexes the first element.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(Read(aside[0]), body);
        EXPECT_EQ(UserIds(Stored().child("UserConfig").child("Users")), "admin ");
        Lookup("admin");
    }
}

TEST_F(UserData, FailedSaveIsReported) {
    Load(Users("", User("u", {})));
    EXPECT_TRUE(source.SaveUserConfig());
    // With its folder gone the save cannot write, yet the users in memory must survive the
    // failure, as the final lookup shows.
    fs::remove_all(data);
    EXPECT_FALSE(source.SaveUserConfig());
    Lookup("u");
}

}  // namespace

// The login check's short lookup must read what the full lookup document
// would give it, including when only the user's data file has a Password.
TEST_F(UserData, CredentialsMatchTheLookupDocument) {
    // The user "bare" has no Password element, so only the data file can supply one. For "u" both
    // places have one, and the value from the user file must win.
    Load(Users("", User("u", {}) + "<User id=\"bare\"><UserGroups/></User>"));
    Write(data / "UserData" / "u.xml", "<UserData><Password>other</Password></UserData>");
    Write(data / "UserData" / "bare.xml", "<UserData><Password>fromData</Password></UserData>");
    struct Case {
        std::string user;
        bool found;
        std::string id, password;
    };
    for (const Case& c : {Case{"u", true, "u", "QbQ="}, Case{"bare", true, "bare", "fromData"},
                          Case{"U", false, "", ""}, Case{"nobody", false, "", ""}}) {
        std::string id, password;
        EXPECT_EQ(source.GetUserCredentials(c.user, id, password), c.found) << c.user;
        // After a failed lookup the output strings are not examined, so nothing is required of
        // them.
        if (!c.found) continue;
        const pugi::xml_document lookup = Lookup(c.user);  // the node below lives in it
        pugi::xml_node user = lookup.child("UserConfig").child("User");
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(password, user.child_value("Password")) << c.user;
    }
}
