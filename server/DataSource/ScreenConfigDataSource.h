// The wall's screens: one XML document per screen, keyed by screen id, kept
// in ScreenConfig.xml in the data folder and rewritten after every change;
// matched to the attached monitors; and the views and changes of the wall API.
#pragma once

#include <pugixml.hpp>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>

#include "server/DataSource/BasDataSource.h"
#include "server/Utility/Snapshot.h"


namespace platform {
class CMonitors;
}

namespace wall {

// The whole-table views of one version of the screen table, made once when
// the table changes: each as a document and as the texts of its answer (XML,
// and the fixed JSON form). Never changed once made, so any number of
// readers share it without a lock.
struct ScreenViews {
    enum View { kScreenList, kScreenConfig, kLayoutConfig, kWindowConfig, kViewCount };
    pugi::xml_document documents[kViewCount];
    std::string xml[kViewCount];
    std::string json[kViewCount];
};

class CScreenConfigDataSource : public CBasDataSource {
public:
    // Every screen a file, the inbound pipe or a monitor names is kept,
    // whatever its id; the operations on one screen address ids from 1 up
    // only, so a screen 0 (or below) shows in the whole-table views and the
    // file alone.
    static bool IsAddressable(long long screenId) { return screenId >= 1; }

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
    bool GetScreenConfig(long long screenId, pugi::xml_document& target) const;
    bool GetAllScreenConfig(pugi::xml_document& target) const;
    bool GetScreenList(pugi::xml_document& target) const;
    bool GetLayoutConfig(pugi::xml_document& target, long long screenId) const;
    bool GetAllLayoutConfig(pugi::xml_document& target) const;
    bool GetWindowConfig(pugi::xml_document& target, long long screenId) const;
    bool GetAllWindowConfig(pugi::xml_document& target) const;

    // Changes. Each saves once at its end and returns false when that save
    // failed, in which case the table is left as it was before the call.
    bool UpdateLayoutConfig(const pugi::xml_node& request);
    bool SetWindowConfig(const pugi::xml_node& request);
    bool MonitorSetWindowConfig(const pugi::xml_node& request);
    bool UpdateWindowConfig(const pugi::xml_node& request);
    // False also when the screen does not exist (nothing is saved then).
    bool SetEnlargeWindow(long long screenId, long long windowId);
    bool DeleteAllWindows();
    bool DeleteScreenWindows(long long screenId);
    bool DeleteWindow(long long screenId, long long windowId);

    // The views of the current table. Reads take neither the data lock nor,
    // while the table stays as it is, any other: each thread keeps the
    // views it saw last and compares one version number.
    std::shared_ptr<const ScreenViews> Views() const;

    // Whether the display program of the screen runs, as the server that
    // starts the programs knows it. A screen whose program ended and has not
    // been started again shows status "0" in every view (and so in the
    // screen status events), whatever its monitor says; the file keeps the
    // monitor's. True when this changed what the views show.
    bool SetProgramRunning(long long screenId, bool running);

    bool ScreenExists(long long screenId) const;
    std::string FilePath() const;

private:
    using ScreenDocument = std::unique_ptr<pugi::xml_document>;
    // Ascending id, as views and the file list them; a large id costs one
    // entry, not a table of that size.
    using Table = std::map<long long, ScreenDocument>;

    pugi::xml_node StoredScreen(long long screenId) const;
    void AppendScreen(pugi::xml_node screens, long long id, const ScreenDocument& entry, bool withWindows) const;
    // Locked views: every stored screen (always true), or one screen (false,
    // with no screens in the view, when it is not stored).
    bool AllScreensView(pugi::xml_document& target, const char* root, bool withWindows) const;
    bool OneScreenView(pugi::xml_document& target, const char* root, bool withWindows, long long screenId) const;
    void ClearAllWindows();
    Table CopyTable() const;
    // Runs a change and saves; on a failed save the table is restored.
    template <class Change>
    bool ChangeAndSave(Change&& change);
    // Calls apply(stored screen, request screen) for each <root><Screens><Screen>
    // of the request whose id names a stored screen.
    template <class Apply>
    void ForEachRequestScreen(const pugi::xml_node& request, const char* root, Apply&& apply);

    // Under the data lock, after every change of the table (kept or undone):
    // makes the views of the table as it now is and hands them out.
    void PublishViews();

    std::string filePath;
    Table screenTable;
    std::set<long long> programStopped;  // screens whose display program ended

    CSnapshot<ScreenViews> views;
};

}  // namespace wall
