// Shared reading, setting aside and atomic rewriting of the XML data files,
// and the small text rules of the stored documents.
#include "server/DataSource/BasDataSource.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/Text.h"
#include "base/Xml.h"
#include "platform/system/System.h"
#include "server/Utility/FileDbgLog.h"

namespace wall {

// The loop stops at the first character that is not a digit, so "-12x" gives -12 and "+-5" gives
// 0, since one sign at most is taken.
long long CBasDataSource::ParseDecimal(const char* text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n' || *text == '\v' || *text == '\f') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    // Clamping after each digit keeps the next multiplication far from overflow. "3000000000"
    // passes the limit at its tenth digit and becomes 2147483648, and further digits leave it
    // there.
    constexpr long long kLimit = 1LL << 31;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > kLimit) value = kLimit;
    }
    return negative ? -value : value;
}

bool CBasDataSource::IsYes(std::string_view text) {
    return base::EqualsNoCase(text, "true") || text == "1" || base::EqualsNoCase(text, "yes");
}

// An existing attribute keeps its position among the others, so repeated updates do not reorder
// the saved file.
void CBasDataSource::SetAttribute(pugi::xml_node node, const char* name, const char* value) {
    pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) attribute = node.append_attribute(name);
    attribute.set_value(value);
}

// `source` must not lie inside `old`, which is removed before the copy is made. With elements 3,
// 7, 9, replacing 7 puts the copy after 3; replacing 3 finds nothing before it and gives 7, 9, 3.
pugi::xml_node CBasDataSource::ReplaceKeepingPlace(pugi::xml_node parent, pugi::xml_node old, pugi::xml_node source) {
    pugi::xml_node before;
    if (old) {
        // The neighbour has to be found while `old` is still linked to its siblings. Comments and
        // text between elements are passed over.
        for (pugi::xml_node n = old.previous_sibling(); n; n = n.previous_sibling())
            if (n.type() == pugi::node_element) {
                before = n;
                break;
            }
        base::RemoveXmlNode(old);
    }
    return before ? parent.insert_copy_after(source, before) : parent.append_copy(source);
}

namespace {

// Removes what saves of `path` left when the server was killed between
// creating their temporary file and renaming it; nothing else is touched.
void RemoveInterruptedSaves(const std::string& path) {
    const std::filesystem::path file(path);
    const std::string fileName = file.filename().string();
    std::error_code error;
    // A folder that cannot be opened sets `error`, which ends the loop before its first round.
    // Failures on a single entry go to `ignored` instead, so the remaining entries are still
    // looked at.
    std::filesystem::directory_iterator entries(file.has_parent_path() ? file.parent_path() : ".", error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (!platform::IsAtomicWriteLeftover(name, fileName)) continue;
        std::error_code ignored;
        // is_regular_file follows links, so a link to a regular file needs the second test to be
        // left alone.
        if (!entries->is_regular_file(ignored) || entries->is_symlink(ignored)) continue;
        if (std::filesystem::remove(entries->path(), ignored))
            WALL_TRACE("removed %s, left by an interrupted save", entries->path().c_str());
    }
}

}  // namespace

void CBasDataSource::SetFileLimit(size_t bytes) {
    platform::CScopeLockEx lock(dataLock);
    fileLimit = bytes;
}

// The returned text is a literal that continues a sentence beginning with the path, as the log
// lines of LoadDataFile use it.
const char* CBasDataSource::ReadXmlFile(const std::string& path, pugi::xml_document& document, size_t limit) {
    document.reset();
    const std::optional<std::string> bytes = platform::ReadFile(path, limit);
    if (!bytes) return "cannot be read";
    if (!document.load_buffer(bytes->data(), bytes->size())) {
        document.reset();
        return "does not parse";
    }
    return nullptr;
}

CBasDataSource::FileState CBasDataSource::LoadDataFile(const std::string& path, const char* rootName,
                                                       pugi::xml_document& document) {
    document.reset();
    RemoveInterruptedSaves(path);
    std::error_code error;
    const bool exists = std::filesystem::exists(std::filesystem::path(path), error);
    // Only a definite "not there" counts as Absent. When the check itself fails, the file is
    // treated as present and goes on to the read below.
    if (!exists && !error) return FileState::Absent;

    const char* problem = ReadXmlFile(path, document, fileLimit);
    if (problem == nullptr && std::string_view(document.document_element().name()) != rootName)
        problem = "has another root element";
    if (problem == nullptr) return FileState::Loaded;
    // A document that parsed but has another root is still filled here, and callers walk it
    // without looking at the state.
    document.reset();

    // Keep the unusable file for its owner to repair; the server goes on as
    // without it, and saves only once it is out of the way.
    const platform::LocalTime now = platform::NowLocal();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d%02d%02d%02d.bad", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    // When two files are set aside within one second, the second name gets a number: the stamp
    // ends in ".bad", then ".bad1", ".bad2" and so on.
    std::string aside = path + stamp;
    for (int n = 1; std::filesystem::exists(aside, error) && n < 100; ++n) aside = path + stamp + std::to_string(n);
    std::filesystem::rename(path, aside, error);
    if (error) {
        // From here SaveDataFile refuses every write, which keeps the unusable file from being
        // overwritten. LoadScreenConfig clears the flag before it loads again.
        saveBlocked = true;
        WALL_TRACE("%s %s and cannot be set aside (%s); it is not rewritten", path.c_str(), problem, error.message().c_str());
    } else {
        WALL_TRACE("%s %s; kept as %s", path.c_str(), problem, aside.c_str());
    }
    return FileState::Unusable;
}

// The refusals come before anything is written. An empty path means no folder was loaded yet, so
// changes made before the first load fail here.
bool CBasDataSource::SaveDataFile(const std::string& path, const pugi::xml_document& document) {
    if (path.empty()) return false;
    if (saveBlocked) {
        WALL_TRACE("%s is not rewritten: an unusable file is still in its place", path.c_str());
        return false;
    }
    const std::string text = base::XmlToText(document, true);
    // A file the next start could not read would cost every screen then.
    if (text.size() > fileLimit) {
        WALL_TRACE("%s is not rewritten: %zu bytes are more than the %zu that are read back", path.c_str(),
                   text.size(), fileLimit);
        return false;
    }
    if (!platform::WriteFileAtomic(path, text)) {
        WALL_TRACE("writing %s FAILED", path.c_str());
        return false;
    }
    return true;
}

}  // namespace wall
