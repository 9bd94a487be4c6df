// The registry file: <Registry><Key name="HKLM\..."><Value name=".." type="REG_SZ">..</Value></Key></Registry>.
// Reads parse the file afresh and never create it; writes rewrite it whole,
// atomically, under a process-wide lock.
#include "platform/registry/Registry.h"

#include <mutex>

#include <pugixml.hpp>

#include "base/Text.h"
#include "base/Xml.h"
#include "platform/fs/Paths.h"
#include "platform/system/System.h"

namespace platform {

namespace {

// Keeps a tree of typed settings in one XML file and holds nothing in memory between calls. A read
// parses the file, finds the key, then the value, and checks the type before it converts the text.
// A write goes through Modify, which holds the lock while it loads, changes and saves the
// document. Keys are compared in normalised form and without regard to case, so callers may spell
// them with either slash and with long or short hive names.
constexpr size_t kRegistryLimit = 16u << 20;
// The default flags drop text made only of blanks; the extra flag keeps it when it is a node's
// sole child, so a value of a few spaces survives a round trip.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata_single;

// One mutex serves all Registry objects, whatever their path. Being a function-local static, it is
// ready even for a caller that runs during static initialisation.
std::mutex& WriteLock() {
    static std::mutex registryWriteLock;  // serialises read-modify-write cycles
    return registryWriteLock;
}

using base::EqualsNoCase;
using base::StartsWithNoCase;

// "HKEY_LOCAL_MACHINE/Software\\X\\" -> "HKEY_LOCAL_MACHINE" abbreviated, one
// backslash between parts, none at either end.
std::string NormaliseKey(std::string_view key) {
    std::string out;
    for (char ch : key) {
        if (ch == '/') ch = '\\';
        if (ch == '\\' && (out.empty() || out.back() == '\\')) continue;
        out.push_back(ch);
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    static constexpr std::pair<std::string_view, std::string_view> kHives[] = {
        {"HKEY_LOCAL_MACHINE", "HKLM"}, {"HKEY_CURRENT_USER", "HKCU"}, {"HKEY_CLASSES_ROOT", "HKCR"},
        {"HKEY_USERS", "HKU"},          {"HKEY_CURRENT_CONFIG", "HKCC"}};
    for (auto [longName, shortName] : kHives) {
        // The hive name must be a whole part: HKEY_USERS is 10 characters long, so HKEY_USERSX
        // fails because its character at index 10 is X and not a backslash.
        if (StartsWithNoCase(out, longName) && (out.size() == longName.size() || out[longName.size()] == '\\')) {
            out = std::string(shortName) + out.substr(longName.size());
            break;
        }
    }
    return out;
}

// nullopt: no file. A file that does not parse yields a document flagged bad.
struct Loaded {
    pugi::xml_document document;
    bool exists = false;
    bool valid = false;
};

// Leaves three outcomes for the caller: no file, a file that is there but unusable, and a valid
// document. Readers treat the first two alike, but Modify must tell them apart.
void Load(const std::string& path, Loaded& loaded) {
    auto text = ReadFile(path, kRegistryLimit);
    if (!text) {
        loaded.exists = FileExists(path);  // present but unreadable or too large
        loaded.valid = false;
        return;
    }
    loaded.exists = true;
    // Well-formed XML is not enough: without a Registry root the file counts as invalid, and
    // Modify then refuses to touch it.
    loaded.valid = base::LoadXmlText(*text, loaded.document, nullptr, kParseFlags) &&
                   loaded.document.child("Registry");
}

// Expects `key` already normalised; only the names from the file are normalised here. With
// duplicate keys the first in document order wins, for reads and writes alike.
pugi::xml_node FindKey(const pugi::xml_node& root, std::string_view key) {
    for (pugi::xml_node node : root.children("Key")) {
        if (EqualsNoCase(NormaliseKey(node.attribute("name").as_string()), key)) return node;
    }
    return {};
}

// A value name is matched as it stands apart from case: slashes in it are not changed, unlike
// those in a key.
pugi::xml_node FindValue(const pugi::xml_node& keyNode, std::string_view name) {
    for (pugi::xml_node node : keyNode.children("Value")) {
        if (EqualsNoCase(node.attribute("name").as_string(), name)) return node;
    }
    return {};
}

// The value node with its type, when the file, key and value exist.
std::optional<std::pair<std::string, std::string>> ReadRaw(const std::string& path, std::string_view key,
                                                           std::string_view name) {
    Loaded loaded;
    Load(path, loaded);
    if (!loaded.valid) return std::nullopt;
    pugi::xml_node keyNode = FindKey(loaded.document.child("Registry"), NormaliseKey(key));
    if (!keyNode) return std::nullopt;
    pugi::xml_node valueNode = FindValue(keyNode, name);
    if (!valueNode) return std::nullopt;
    // Copies both texts, because the node's strings belong to `loaded` and end with it on return.
    return std::make_pair(std::string(valueNode.attribute("type").as_string("REG_SZ")),
                          std::string(valueNode.text().get()));
}

bool Save(const std::string& path, const pugi::xml_document& document) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !CreateFolderTree(path.substr(0, slash))) return false;
    return WriteFileAtomic(path, base::XmlToText(document, true, true));
}

// Runs `change` on the loaded document (made empty when there is no file) and
// saves it when `change` says something changed. A file that exists but does
// not parse is never overwritten.
template <class Change>
bool Modify(const std::string& path, Change change) {
    // Held from load to save. If two writers loaded the same state, the later save would drop the
    // other's change.
    std::lock_guard<std::mutex> guard(WriteLock());
    Loaded loaded;
    Load(path, loaded);
    if (loaded.exists && !loaded.valid) return false;
    if (!loaded.exists) {
        loaded.document.reset();
        auto declaration = loaded.document.append_child(pugi::node_declaration);
        declaration.append_attribute("version") = "1.0";
        declaration.append_attribute("encoding") = "UTF-8";
        loaded.document.append_child("Registry");
    }
    pugi::xml_node root = loaded.document.child("Registry");
    // False therefore means either that there was nothing to change or that saving failed; callers
    // cannot tell which.
    if (!change(root)) return false;
    return Save(path, loaded.document);
}

// The type attribute's names; REG_SZ when a value has none.
constexpr std::pair<RegistryType, std::string_view> kTypeNames[] = {
    {RegistryType::String, "REG_SZ"},   {RegistryType::ExpandString, "REG_EXPAND_SZ"},
    {RegistryType::MultiString, "REG_MULTI_SZ"}, {RegistryType::Dword, "REG_DWORD"},
    {RegistryType::Qword, "REG_QWORD"}, {RegistryType::Binary, "REG_BINARY"},
};

// A REG_MULTI_SZ value keeps each of its strings in a <String> child.
bool WriteValue(const std::string& path, std::string_view key, std::string_view name, const char* type,
                const std::string& data, const std::vector<std::string>* strings = nullptr) {
    std::string normalised = NormaliseKey(key);
    // A key made only of separators normalises to nothing and would create a nameless Key node.
    if (normalised.empty()) return false;
    return Modify(path, [&](pugi::xml_node& root) {
        pugi::xml_node keyNode = FindKey(root, normalised);
        if (!keyNode) {
            keyNode = root.append_child("Key");
            // A new key is stored in normalised form with the caller's letter case; an existing
            // one keeps the spelling it has in the file.
            keyNode.append_attribute("name") = normalised.c_str();
        }
        pugi::xml_node valueNode = FindValue(keyNode, name);
        if (!valueNode) {
            valueNode = keyNode.append_child("Value");
            valueNode.append_attribute("name") = std::string(name).c_str();
        }
        if (!valueNode.attribute("type")) valueNode.append_attribute("type");
        valueNode.attribute("type") = type;
        while (valueNode.first_child()) base::RemoveXmlNode(valueNode.first_child());
        // The old children are gone by now, so a value that changes from REG_MULTI_SZ to another
        // type leaves no String child behind.
        if (strings) {
            for (const std::string& one : *strings) valueNode.append_child("String").text().set(one.c_str());
        } else {
            valueNode.text().set(data.c_str());
        }
        // Counts as a change even when the data is the same, so each write that gets this far
        // saves the file.
        return true;
    });
}

}  // namespace

// Inside the initialiser `path` is the parameter, not the member; an empty one selects the default
// registry file.
Registry::Registry(std::string path) : path(path.empty() ? RegistryPath() : std::move(path)) {}

std::optional<std::string> Registry::ReadString(std::string_view key, std::string_view name) const {
    auto raw = ReadRaw(path, key, name);
    // The type name must match exactly, case included. Text of a REG_EXPAND_SZ value comes back as
    // stored, with its variables unexpanded.
    if (!raw || !(raw->first == "REG_SZ" || raw->first == "REG_EXPAND_SZ")) return std::nullopt;
    return raw->second;
}

std::optional<uint32_t> Registry::ReadDword(std::string_view key, std::string_view name) const {
    auto raw = ReadRaw(path, key, name);
    if (!raw || raw->first != "REG_DWORD") return std::nullopt;
    // The upper bound passed here is what lets the cast below lose nothing.
    std::optional<uint64_t> value = base::ParseDecimal(base::Trim(raw->second), 0xFFFFFFFFu);
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<std::vector<uint8_t>> Registry::ReadBinary(std::string_view key, std::string_view name) const {
    auto raw = ReadRaw(path, key, name);
    if (!raw || raw->first != "REG_BINARY") return std::nullopt;
    std::vector<uint8_t> bytes;
    // Holds the first digit of a pair, or -1 between pairs. For "0A ff", 0 and 10 give 10, then 15
    // and 15 give 255. Blanks are skipped even inside a pair.
    int high = -1;
    for (char ch : raw->second) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f') continue;
        const int digit = base::HexDigitValue(ch);
        if (digit < 0) return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // An odd number of digits rejects the whole value, while no digits at all give an empty
    // vector, not nullopt.
    if (high >= 0) return std::nullopt;
    return bytes;
}

bool Registry::WriteString(std::string_view key, std::string_view name, std::string_view value) {
    return WriteValue(path, key, name, "REG_SZ", std::string(value));
}

bool Registry::WriteExpandString(std::string_view key, std::string_view name, std::string_view value) {
    return WriteValue(path, key, name, "REG_EXPAND_SZ", std::string(value));
}

bool Registry::WriteMultiString(std::string_view key, std::string_view name, const std::vector<std::string>& values) {
    // The pointer, not the list's length, selects the String form, so an empty list is stored
    // without children and reads back as an empty list.
    return WriteValue(path, key, name, "REG_MULTI_SZ", {}, &values);
}

bool Registry::WriteQword(std::string_view key, std::string_view name, uint64_t value) {
    return WriteValue(path, key, name, "REG_QWORD", std::to_string(value));
}

std::optional<RegistryData> Registry::ReadValue(std::string_view key, std::string_view name) const {
    Loaded loaded;
    Load(path, loaded);
    if (!loaded.valid) return std::nullopt;
    const pugi::xml_node keyNode = FindKey(loaded.document.child("Registry"), NormaliseKey(key));
    const pugi::xml_node valueNode = keyNode ? FindValue(keyNode, name) : pugi::xml_node();
    if (!valueNode) return std::nullopt;
    const std::string_view typeName = valueNode.attribute("type").as_string("REG_SZ");
    RegistryData data;
    // Needed beside data.type, which holds some type even when no name matched. An unlisted type
    // name makes the value unreadable here rather than passing it off as text.
    bool known = false;
    for (const auto& [type, typeText] : kTypeNames)
        if (typeName == typeText) {
            data.type = type;
            known = true;
        }
    if (!known) return std::nullopt;
    switch (data.type) {
        case RegistryType::String:
        case RegistryType::ExpandString: data.text = valueNode.text().get(); return data;
        case RegistryType::MultiString:
            for (const pugi::xml_node one : valueNode.children("String")) data.strings.emplace_back(one.text().get());
            return data;
        case RegistryType::Dword:
        case RegistryType::Qword: {
            // The stored type sets the range, so a REG_DWORD is held to 32 bits although the
            // result field has 64.
            const uint64_t largest = data.type == RegistryType::Dword ? 0xFFFFFFFFull : UINT64_MAX;
            const std::optional<uint64_t> number = base::ParseDecimal(base::Trim(valueNode.text().get()), largest);
            if (!number) return std::nullopt;
            data.number = *number;
            return data;
        }
        case RegistryType::Binary: {
            // ReadBinary finds the value again by itself, parsing the file a second time, and
            // keeps the digit rules in one place.
            std::optional<std::vector<uint8_t>> bytes = ReadBinary(key, name);
            if (!bytes) return std::nullopt;
            data.bytes = std::move(*bytes);
            return data;
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> Registry::ReadQword(std::string_view key, std::string_view name) const {
    std::optional<RegistryData> data = ReadValue(key, name);
    // The type must match exactly: a REG_DWORD value is not widened to 64 bits.
    if (!data || data->type != RegistryType::Qword) return std::nullopt;
    return data->number;
}

std::optional<std::vector<std::string>> Registry::ReadMultiString(std::string_view key, std::string_view name) const {
    std::optional<RegistryData> data = ReadValue(key, name);
    if (!data || data->type != RegistryType::MultiString) return std::nullopt;
    return std::move(data->strings);
}

bool Registry::WriteDword(std::string_view key, std::string_view name, uint32_t value) {
    return WriteValue(path, key, name, "REG_DWORD", std::to_string(value));
}

bool Registry::DeleteValue(std::string_view key, std::string_view name) {
    std::string normalised = NormaliseKey(key);
    if (!FileExists(path)) return false;
    return Modify(path, [&](pugi::xml_node& root) {
        pugi::xml_node keyNode = FindKey(root, normalised);
        if (!keyNode) return false;
        pugi::xml_node valueNode = FindValue(keyNode, name);
        if (!valueNode) return false;
        // The Key node stays even when its last value goes, so HasKey still finds it.
        return base::RemoveXmlNode(valueNode);
    });
}

bool Registry::HasKey(std::string_view key) const {
    std::string normalised = NormaliseKey(key);
    Loaded loaded;
    Load(path, loaded);
    if (normalised.empty() || !loaded.valid) return false;
    for (pugi::xml_node node : loaded.document.child("Registry").children("Key")) {
        std::string name = NormaliseKey(node.attribute("name").as_string());
        // A key also exists when only something below it is stored: HKLM\A\B makes HKLM\A present.
        // HKLM\AB does not, since its character at index 6 is B and not a backslash.
        if (EqualsNoCase(name, normalised) ||
            (name.size() > normalised.size() && StartsWithNoCase(name, normalised) && name[normalised.size()] == '\\'))
            return true;
    }
    return false;
}

bool Registry::DeleteKey(std::string_view key) {
    std::string normalised = NormaliseKey(key);
    if (normalised.empty() || !FileExists(path)) return false;
    // The key goes with every key below it.
    return Modify(path, [&](pugi::xml_node& root) {
        // Matches are collected first and removed afterwards, because removing a node during the
        // walk would break the iteration over its siblings.
        std::vector<pugi::xml_node> doomed;
        for (pugi::xml_node node : root.children("Key")) {
            std::string name = NormaliseKey(node.attribute("name").as_string());
            if (EqualsNoCase(name, normalised) ||
                (name.size() > normalised.size() && StartsWithNoCase(name, normalised) && name[normalised.size()] == '\\')) {
                doomed.push_back(node);
            }
        }
        for (auto& node : doomed) base::RemoveXmlNode(node);
        return !doomed.empty();
    });
}

std::string Setting(std::string_view name, std::string_view fallback) {
    // Parses the file on each call, so callers that need a setting often should keep it. The
    // fallback also serves when the value has a type other than the two string ones, but a stored
    // empty string is returned as it is.
    auto value = Registry().ReadString("HKLM\\SOFTWARE\\Dorivan\\Settings", name);
    return value ? *value : std::string(fallback);
}

}  // namespace platform
