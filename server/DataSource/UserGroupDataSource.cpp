// Users and groups: loading with the default account, the merge of a user's
// groups into one group-data document, and the lookups of authentication.
#include "server/DataSource/UserGroupDataSource.h"

#include <vector>

#include "base/Text.h"
#include "base/Xml.h"
#include "platform/fs/Paths.h"
#include "platform/system/System.h"
#include "server/Utility/FileDbgLog.h"
#include "platform/registry/PasswordSetting.h"

namespace wall {

namespace {

using ItemMap = std::map<std::string, pugi::xml_node>;

// Skips anything before the first element, such as a declaration or comment, and gives a null node
// when there is none, so callers test the result before copying it.
pugi::xml_node RootElement(const pugi::xml_document& document) {
    for (pugi::xml_node child : document.children())
        if (child.type() == pugi::node_element) return child;
    return {};
}

// Device or Source permissions of one group merged into the items so far: a
// grant ("1") from any group wins, otherwise the first group's value stands.
void MergeItems(pugi::xml_node container, const char* itemName, ItemMap& merged, pugi::xml_node holder) {
    for (pugi::xml_node item : container.children(itemName)) {
        const std::string id = item.attribute("id").value();
        // The first sight of an id creates a null handle in the map, which is then filled with a
        // new element under holder. Items with no id attribute share the empty key and so merge
        // into one element.
        pugi::xml_node& target = merged[id];
        if (!target) {
            target = holder.append_child(itemName);
            target.append_attribute("id").set_value(id.c_str());
        }
        for (pugi::xml_node permission : item.children()) {
            if (permission.type() != pugi::node_element) continue;
            const char* name = permission.name();
            const char* value = permission.child_value();
            const bool grant = base::EqualsNoCase(value, "1");
            // With "0" from the first group and "1" from the second, the "0" element is removed
            // and "1" is appended. With "1" first and "0" second, the existing element stays. A
            // permission no earlier group named is added with whatever value it has, even "0".
            if (grant)
                base::RemoveXmlNode(target.child(name));
            else if (target.child(name))
                continue;
            // Only the name and text are carried over; attributes and nested elements of the
            // permission are not.
            pugi::xml_node added = target.append_child(name);
            if (*value != '\0') added.text().set(value);
        }
    }
}

// A user id names a file under UserData only when it is a plain file name.
bool IsPlainFileName(const std::string& name) {
    // Both separators are refused whatever the platform, and so is an embedded zero character,
    // which would cut the path short once it is passed on as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

CUserGroupDataSource::~CUserGroupDataSource() {
    platform::CScopeLockEx lock(dataLock);
    userGroupDataTable.clear();
    userTable.clear();
    userGroupTable.clear();
    filePath.clear();
}

std::string CUserGroupDataSource::FilePath() const {
    platform::CScopeLockEx lock(dataLock);
    return filePath;
}

// The user's group reference must match the group's id, because BuildUserGroupData joins the two
// by that id alone. The Password element is created even for an empty setting; only its text is
// left out.
void CUserGroupDataSource::BuildDefaultUserConfig(pugi::xml_document& document, std::string_view adminStoredPassword) {
    document.reset();
    pugi::xml_node config = document.append_child("UserConfig");
    pugi::xml_node group = config.append_child("UserGroups").append_child("UserGroup");
    group.append_attribute("id").set_value("Administrator");
    group.append_child("Name").text().set("Administrator");
    group.append_child("Description").text().set("Administrator");
    pugi::xml_node user = config.append_child("Users").append_child("User");
    user.append_attribute("id").set_value("admin");
    user.append_child("Description").text().set("Admin");
    user.append_child("Image").text().set("/Images/Admin.jpg");
    user.append_child("Mail");
    user.append_child("Name").text().set("Admin");
    const std::string password(adminStoredPassword);
    pugi::xml_node passwordNode = user.append_child("Password");
    if (!password.empty()) passwordNode.text().set(password.c_str());
    user.append_child("UserGroups").append_child("UserGroup").append_attribute("id").set_value("Administrator");
}

// The lock is held throughout, while BuildUserGroupData, SaveUserConfig and PublishCredentials
// each take it again, so dataLock must allow repeated locking by one thread.
bool CUserGroupDataSource::LoadUserConfig(std::string_view folder) {
    platform::CScopeLockEx lock(dataLock);
    dataFolder = std::string(folder);
    filePath = platform::JoinPath(dataFolder, "UserConfig.xml");
    saveBlocked = false;
    userGroupTable.clear();
    userTable.clear();
    userGroupDataTable.clear();

    // The password settings are read here, at start, whatever the file holds.
    (void)platform::PasswordScrambler();
    const std::string& adminPassword = platform::AdminPasswordSetting();

    pugi::xml_document file;
    // Every state other than Loaded ends with the default account in memory, and the loops below
    // then fill the tables from it just as they would from a file.
    if (LoadDataFile(filePath, "UserConfig", file) != FileState::Loaded) BuildDefaultUserConfig(file, adminPassword);

    pugi::xml_node config = file.child("UserConfig");
    // Groups have to be in their table before the users are read, since each user's merged group
    // data is built as soon as that user is stored.
    for (pugi::xml_node group : config.child("UserGroups").children()) {
        if (group.type() != pugi::node_element) continue;
        auto [it, added] = userGroupTable.try_emplace(group.attribute("id").value());
        if (!added) continue;  // a later duplicate is dropped
        it->second = std::make_unique<pugi::xml_document>();
        it->second->append_copy(group);
    }
    for (pugi::xml_node user : config.child("Users").children()) {
        if (user.type() != pugi::node_element) continue;
        // The element name is not checked here: an element that is not a User still takes its id,
        // so a later User with the same id is dropped, and SaveUserConfig writes the stored
        // element back.
        auto [it, added] = userTable.try_emplace(user.attribute("id").value());
        if (!added) continue;
        it->second = std::make_unique<pugi::xml_document>();
        it->second->append_copy(user);
        // Needs the entry filled on the line before, because the user's group list is read from
        // userTable rather than passed in.
        BuildUserGroupData(it->first);
    }
    // Writes back what was kept, so defaults reach the file and dropped duplicates leave it. The
    // outcome of the save does not affect the return value.
    SaveUserConfig();
    PublishCredentials();
    return true;
}

// Builds a complete new table and swaps it in, so a reader still holding the old one is
// undisturbed. GetUserCredentials answers from this copy, so a change to userTable shows there
// only after another call.
void CUserGroupDataSource::PublishCredentials() {
    platform::CScopeLockEx lock(dataLock);
    auto table = std::make_shared<CredentialTable>();
    for (const auto& [key, document] : userTable) {
        const pugi::xml_node user = document ? document->child("User") : pugi::xml_node();
        if (!user) continue;  // not a user: looked up, it is unknown
        // The entry is made even without a Password child. That keeps "known user, no stored
        // password" apart from "unknown user", and GetUserCredentials treats the two differently.
        Credentials& entry = (*table)[key];
        if (pugi::xml_node password = user.child("Password")) {
            entry.id = user.attribute("id").value();
            entry.password = password.text().get();
            entry.stored = true;
        }
    }
    credentials.Publish(std::move(table));
}

bool CUserGroupDataSource::SaveUserConfig() {
    platform::CScopeLockEx lock(dataLock);
    pugi::xml_document document;
    pugi::xml_node config = document.append_child("UserConfig");
    pugi::xml_node groups = config.append_child("UserGroups");
    pugi::xml_node users = config.append_child("Users");
    for (const auto& [id, group] : userGroupTable)
        if (pugi::xml_node root = RootElement(*group)) groups.append_copy(root);
    for (const auto& [id, user] : userTable) {
        pugi::xml_node root = RootElement(*user);
        if (!root) continue;
        // Virtual users stay in userTable and can be looked up, but are left out of the file.
        if (std::string_view(root.name()) == "User" && IsYes(root.attribute("virtual").value())) continue;
        users.append_copy(root);
    }
    return SaveDataFile(filePath, document);
}

// An unknown id leaves target untouched. A known one appends a deep copy, so the caller can keep
// or alter it without touching the table.
bool CUserGroupDataSource::GetUserGroupConfig(const std::string& groupId, pugi::xml_node target) {
    platform::CScopeLockEx lock(dataLock);
    auto it = userGroupTable.find(groupId);
    if (it == userGroupTable.end()) return false;
    pugi::xml_node holder = target.append_child("UserGroupConfig");
    if (pugi::xml_node root = RootElement(*it->second)) holder.append_copy(root);
    return true;
}

// Merges the user's groups in the order the user lists them, which decides every "first one wins"
// case below, and replaces any earlier result for that user. An id that names no group contributes
// nothing.
bool CUserGroupDataSource::BuildUserGroupData(const std::string& userId) {
    platform::CScopeLockEx lock(dataLock);
    auto user = userTable.find(userId);
    if (user == userTable.end()) return false;

    std::vector<std::string> groupIds;
    for (pugi::xml_node group : user->second->child("User").child("UserGroups").children("UserGroup"))
        groupIds.emplace_back(group.attribute("id").value());

    // Parts are gathered apart and put together at the end, so that their
    // order does not depend on which group brought them.
    pugi::xml_document scratch;
    // The handles in devices, sources and the three nodes below point into scratch, so it must
    // live until the final copies are made. Each fetched document dies with its loop pass, which
    // is why its parts are copied here first.
    pugi::xml_node holder = scratch.append_child("Scratch");
    pugi::xml_node defaultView, defaultMap, permissions;
    ItemMap devices, sources;
    for (const std::string& groupId : groupIds) {
        pugi::xml_document fetched;
        if (!GetUserGroupConfig(groupId, fetched)) continue;
        pugi::xml_node group = fetched.child("UserGroupConfig").child("UserGroup");
        if (!group) continue;
        if (pugi::xml_node view = group.child("DefaultView"); view && !defaultView) defaultView = holder.append_copy(view);
        if (pugi::xml_node map = group.child("DefaultMap"); map && !defaultMap) defaultMap = holder.append_copy(map);
        MergeItems(group.child("DevicesPermissions").child("Devices"), "Device", devices, holder);
        MergeItems(group.child("SourcesPermissions").child("Sources"), "Source", sources, holder);
        if (pugi::xml_node granted = group.child("Permissions")) {
            // The first group with Permissions supplies the whole element, refusals included.
            // Later groups only contribute items with access "1": an item at "0" in the first
            // group and "1" in the second ends as "1", while a "0" that only the second group has
            // is ignored.
            if (!permissions) {
                permissions = holder.append_copy(granted);
                continue;
            }
            for (pugi::xml_node item : granted.children()) {
                if (item.type() != pugi::node_element || !base::EqualsNoCase(item.attribute("access").value(), "1"))
                    continue;
                ReplaceKeepingPlace(permissions, permissions.child(item.name()), item);
            }
        }
    }

    auto data = std::make_unique<pugi::xml_document>();
    pugi::xml_node root = data->append_child("UserGroupData");
    if (defaultView) root.append_copy(defaultView);
    if (defaultMap) root.append_copy(defaultMap);
    if (permissions) root.append_copy(permissions);
    pugi::xml_node deviceList = root.append_child("DevicesPermissions").append_child("Devices");
    // Items come out in text order of their ids, so "10" precedes "2". Both lists are present even
    // when no group brought an item.
    for (const auto& [id, node] : devices) deviceList.append_copy(node);
    pugi::xml_node sourceList = root.append_child("SourcesPermissions").append_child("Sources");
    for (const auto& [id, node] : sources) sourceList.append_copy(node);
    userGroupDataTable[userId] = std::move(data);
    return true;
}

bool CUserGroupDataSource::GetUserGroupData(const std::string& userId, pugi::xml_document& target) {
    platform::CScopeLockEx lock(dataLock);
    target.reset();
    // Merged data is kept per user and built only on a miss, so a later change to a group or user
    // does not show here until BuildUserGroupData runs again for that user.
    if (userGroupDataTable.find(userId) == userGroupDataTable.end()) BuildUserGroupData(userId);
    auto it = userGroupDataTable.find(userId);
    if (it == userGroupDataTable.end()) return false;
    target.reset(*it->second);
    return true;
}

// With a published table, a user with a stored password is answered without taking dataLock. An
// unknown user returns false with both outputs unchanged, and a known user without a Password
// falls through to the full document.
bool CUserGroupDataSource::GetUserCredentials(std::string_view userId, std::string& id,
                                              std::string& storedPassword) {
    if (const std::shared_ptr<const CredentialTable> table = credentials.Get()) {
        const auto found = table->find(userId);
        if (found == table->end()) return false;
        if (found->second.stored) {
            id = found->second.id;
            storedPassword = found->second.password;
            return true;
        }
    } else {
        // Before any table is published, the same three outcomes are worked out from userTable
        // under the lock.
        platform::CScopeLockEx lock(dataLock);
        auto it = userTable.find(std::string(userId));
        if (it == userTable.end()) return false;
        pugi::xml_node stored = it->second->child("User");
        if (!stored) return false;
        if (pugi::xml_node password = stored.child("Password")) {
            id = stored.attribute("id").value();
            storedPassword = password.text().get();
            return true;
        }
    }
    // No stored Password: the group or user data may bring one; read the
    // whole lookup document as the check would.
    pugi::xml_document document;
    if (!GetUserInfo(document, std::string(userId))) return false;
    pugi::xml_node user = document.child("UserConfig").child("User");
    if (!user) return false;
    id = user.attribute("id").value();
    storedPassword = user.child("Password").text().get();
    return true;
}

// On failure target still holds an empty UserConfig element. On success the user's own children
// come first, then the group data, then the UserData file; equal names are not merged, so a lookup
// by name finds the earliest.
bool CUserGroupDataSource::GetUserInfo(pugi::xml_document& target, const std::string& userId) {
    platform::CScopeLockEx lock(dataLock);
    target.reset();
    pugi::xml_node config = target.append_child("UserConfig");
    auto it = userTable.find(userId);
    if (it == userTable.end()) return false;
    pugi::xml_node stored = it->second->child("User");
    if (!stored) return false;
    pugi::xml_node user = config.append_copy(stored);

    pugi::xml_document groupData;
    if (GetUserGroupData(userId, groupData))
        for (pugi::xml_node child : groupData.child("UserGroupData").children()) user.append_copy(child);

    // The user id comes from the user file and is matched exactly before it
    // names a file; still, only a plain file name is looked up.
    if (IsPlainFileName(userId)) {
        const std::string path = platform::JoinPath(platform::JoinPath(dataFolder, "UserData"), userId + ".xml");
        pugi::xml_document userData;
        // A null result means the file was read. Otherwise the user is still returned, just
        // without these additions.
        if (ReadXmlFile(path, userData) == nullptr) {
            pugi::xml_node root = userData.child("UserData");
            // Views is dropped from the loaded copy only; the file on disk keeps it.
            base::RemoveXmlNode(root.child("Views"));
            for (pugi::xml_node child : root.children()) user.append_copy(child);
        }
    }
    return true;
}

}  // namespace wall
