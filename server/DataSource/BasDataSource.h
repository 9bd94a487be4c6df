// The common ground of the wall server's data sources: one re-entrant lock
// held for the whole of every operation, the data folder, and the safe way to
// read and rewrite an XML data file (atomic writes; a file that exists but
// cannot be used is set aside, never overwritten).
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

#include "platform/sync/ScopeLock.h"

namespace wall {

class CBasDataSource {
public:
    CBasDataSource() = default;
    virtual ~CBasDataSource() = default;
    CBasDataSource(const CBasDataSource&) = delete;
    CBasDataSource& operator=(const CBasDataSource&) = delete;

    // Data files larger than this are not read, and so never written either.
    static constexpr size_t kMaxDataFileBytes = 64u << 20;

    // Lowers (or restores) the limit above for this data source's own file;
    // tests reach it with small data.
    void SetFileLimit(size_t bytes);

    // Helpers shared by the data sources and the wall API.
    // Decimal like atoi: leading blanks and a sign, then digits; anything else
    // ends the number, and text without digits is 0. Clamped to +-2^31.
    static long long ParseDecimal(const char* text);
    // "true", "1" or "yes" in any case.
    static bool IsYes(std::string_view text);
    // Replaces the value of an existing attribute in place, else appends it.
    static void SetAttribute(pugi::xml_node node, const char* name, const char* value);
    // Puts a copy of `source` in the place of `old`: after the element that
    // preceded it, or at the end of `parent` when `old` is null or was first.
    static pugi::xml_node ReplaceKeepingPlace(pugi::xml_node parent, pugi::xml_node old, pugi::xml_node source);

    // Reads and parses a data file whose BOM or declaration names its
    // encoding (base::LoadXmlFile reads UTF-8 only). Null when it parsed, else
    // what went wrong; `document` is then empty.
    static const char* ReadXmlFile(const std::string& path, pugi::xml_document& document,
                                   size_t limit = kMaxDataFileBytes);


protected:
    enum class FileState { Loaded, Absent, Unusable };

    // Reads and parses `path` into `document`, which must then have the root
    // element `rootName`. A file that exists but cannot be read, does not
    // parse or has another root is renamed aside with a time stamp and
    // logged; when even that fails, saving is blocked so that it is never
    // overwritten. `document` is empty unless the result is Loaded. The
    // temporary files that saves of `path` cut short by a kill left beside
    // it are removed first.
    FileState LoadDataFile(const std::string& path, const char* rootName, pugi::xml_document& document);

    // Writes `document` atomically (no declaration, UTF-8); false when the
    // write failed, saving is blocked, or the text would be larger than the
    // loader takes (the file on disk is then left as it was).
    bool SaveDataFile(const std::string& path, const pugi::xml_document& document);

    mutable platform::CriticalSection dataLock;  // guards everything of the data source
    std::string dataFolder;
    bool saveBlocked = false;
    size_t fileLimit = kMaxDataFileBytes;
};

}  // namespace wall
