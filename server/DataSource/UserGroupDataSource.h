// The wall server's users and user groups: read from UserConfig.xml in the
// data folder at start (or a built-in default account when there is none),
// each user's groups merged into one group-data document, and the user
// lookups of authentication. Read-only once loaded.
#pragma once

#include <pugixml.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "server/DataSource/BasDataSource.h"
#include "server/Utility/Snapshot.h"

namespace wall {

class CUserGroupDataSource : public CBasDataSource {
public:
    CUserGroupDataSource() = default;
    ~CUserGroupDataSource() override;

    // Fills the tables from "<folder>/UserConfig.xml", builds every user's
    // group data and rewrites the file in its own order. An absent file is
    // created from the default document; an unusable one is set aside (see
    // CBasDataSource) and the default is used. Always true.
    bool LoadUserConfig(std::string_view folder);
    // Writes the tables (virtual users left out); false when the write failed.
    bool SaveUserConfig();
    bool BuildUserGroupData(const std::string& userId);
    bool GetUserGroupData(const std::string& userId, pugi::xml_document& target);
    // Appends UserGroupConfig holding a copy of the group to `target`.
    bool GetUserGroupConfig(const std::string& groupId, pugi::xml_node target);
    // `target` becomes UserConfig/User: the user, its merged group data and
    // the content of UserData/<user>.xml (less Views). False, with an empty
    // UserConfig, for an unknown user (ids compare case-sensitively).
    bool GetUserInfo(pugi::xml_document& target, const std::string& userId);

    // What a login check reads of GetUserInfo's document (the User's id and
    // the text of its first Password), without building the document or
    // reading the user's data file, which cannot add a Password ahead of the
    // stored one. False for an unknown user.
    bool GetUserCredentials(std::string_view userId, std::string& id, std::string& storedPassword);

    // The built-in document: group "Administrator" and user "admin" whose
    // Password is `adminStoredPassword`.
    static void BuildDefaultUserConfig(pugi::xml_document& document, std::string_view adminStoredPassword);

    std::string FilePath() const;

private:
    using Documents = std::map<std::string, std::unique_ptr<pugi::xml_document>>;

    // What the login checks read of each user, made once per load so that
    // checks on many connections take no lock: the User's id and the text
    // of its stored Password (`stored` false when it has none, and the check
    // looks the user up the whole way).
    struct Credentials {
        std::string id;
        std::string password;
        bool stored = false;
    };
    using CredentialTable = std::map<std::string, Credentials, std::less<>>;
    void PublishCredentials();

    std::string filePath;
    CSnapshot<CredentialTable> credentials;
    Documents userGroupTable;      // group id -> UserGroup
    Documents userTable;           // user id -> User
    Documents userGroupDataTable;  // user id -> UserGroupData
};

}  // namespace wall
