// The wall's screens: one XML document per screen, indexed by screen id, kept
// in ScreenConfig.xml in the data folder and rewritten after every change;
// matched to the attached monitors; and the views and changes of the wall API.
#pragma once

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/DataSource/BasDataSource.h"


namespace platform {
class CMonitors;
}

namespace wall {

class CScreenConfigDataSource : public CBasDataSource {
public:
    // Screen ids are accepted only in this range, wherever they come from.
    static constexpr int kMinScreenId = 1;
    static constexpr int kMaxScreenId = 256;
    static bool IsValidScreenId(long long id) { return id >= kMinScreenId && id <= kMaxScreenId; }

    CScreenConfigDataSource();
    ~CScreenConfigDataSource() override;

    // Fills the table from "<folder>/ScreenConfig.xml". An absent file is
    // created with no screens; an unusable one is set aside (see
    // CBasDataSource). Always true.
    bool LoadScreenConfig(std::string_view folder);
    // Writes the whole table; false when the file could not be written.
    bool SaveScreenConfig();
    // Matches the screens to the attached monitors (memory only).
    void RefreshMonitors();
    void RefreshMonitors(const platform::CMonitors& monitors);
    // Applies a `ScreenInfo` description of the inbound pipe and saves;
    // false when the save failed (the table is then left as it was).
    bool UpdateScreenInfo(const pugi::xml_node& document);

    // Views: copies built into `target`, which is cleared first. The one-screen
    // views return false (leaving the empty envelope) for a screen that does
    // not exist.
    bool GetScreenConfig(int screenId, pugi::xml_document& target) const;
    bool GetAllScreenConfig(pugi::xml_document& target) const;
    bool GetScreenList(pugi::xml_document& target) const;
    bool GetLayoutConfig(pugi::xml_document& target, int screenId) const;
    bool GetAllLayoutConfig(pugi::xml_document& target) const;
    bool GetWindowConfig(pugi::xml_document& target, int screenId) const;
    bool GetAllWindowConfig(pugi::xml_document& target) const;

    // Changes. Each saves once at its end and returns false when that save
    // failed, in which case the table is left as it was before the call.
    bool UpdateLayoutConfig(const pugi::xml_node& request);
    bool SetWindowConfig(const pugi::xml_node& request);
    bool MonitorSetWindowConfig(const pugi::xml_node& request);
    bool UpdateWindowConfig(const pugi::xml_node& request);
    // False also when the screen does not exist (nothing is saved then).
    bool SetEnlargeWindow(int screenId, int windowId);
    bool DeleteAllWindows();
    bool DeleteScreenWindows(int screenId);
    bool DeleteWindow(int screenId, int windowId);

    bool ScreenExists(long long screenId) const;
    std::string FilePath() const;

private:
    using ScreenDocument = std::unique_ptr<pugi::xml_document>;
    using Table = std::vector<ScreenDocument>;

    pugi::xml_node StoredScreen(long long screenId) const;
    void BuildView(pugi::xml_document& target, const char* root, bool withWindows, int onlyScreen) const;
    // Locked views: every stored screen (always true), or one screen (false,
    // with no screens in the view, when it is not stored).
    bool AllScreensView(pugi::xml_document& target, const char* root, bool withWindows) const;
    bool OneScreenView(pugi::xml_document& target, const char* root, bool withWindows, int screenId) const;
    void ClearAllWindows();
    Table CopyTable() const;
    // Runs a change and saves; on a failed save the table is restored.
    template <class Change>
    bool ChangeAndSave(Change&& change);
    // Calls apply(stored screen, request screen) for each <root><Screens><Screen>
    // of the request whose id names a stored screen.
    template <class Apply>
    void ForEachRequestScreen(const pugi::xml_node& request, const char* root, Apply&& apply);

    std::string filePath;
    Table screenTable;  // index = screen id; 0 stays empty
};

}  // namespace wall
