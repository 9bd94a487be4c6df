// Screen data: loading, saving, monitor matching and inbound descriptions,
// and the views and changes that the wall API makes on screens, layouts and
// windows. Every operation holds the data lock from start to end.
#include "server/DataSource/ScreenConfigDataSource.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Json.h"
#include "base/Text.h"
#include "base/Xml.h"
#include "platform/window/Monitors.h"
#include "platform/fs/Paths.h"
#include "server/Utility/FileDbgLog.h"

namespace wall {

namespace {

// The non-empty parts of a text split at ':' ("1:5" -> "1", "5").
std::vector<std::string_view> NonEmptyParts(std::string_view text) {
    // For "1:5" the first round takes "1" and moves to 2, the second finds no ':' and takes "5",
    // and start 4 then ends the loop. Empty text gives no parts. The parts point into `text`,
    // which must outlive them.
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The stored enlargement value is read as the original did: at most 63 characters.
std::string_view EnlargeValue(pugi::xml_node screen) {
    // The result points into the attribute's own text, so it must not be used after
    // "enlargewindow" is set again.
    std::string_view value = screen.attribute("enlargewindow").value();
    return value.substr(0, 63);
}

// The value is "state:window id". "1:5" means window 5 is enlarged; "0:5", "0:0" and a lone "1"
// mean that none is.
bool IsEnlarged(pugi::xml_node screen) {
    const auto parts = NonEmptyParts(EnlargeValue(screen));
    return parts.size() >= 2 && base::EqualsNoCase(parts[0], "1");
}

// Asks for the first window again after each removal, because a removed node cannot lead to its
// next sibling. The Windows element itself stays.
void RemoveWindows(pugi::xml_node screen) {
    pugi::xml_node windows = screen.child("Windows");
    while (pugi::xml_node window = windows.child("Window")) base::RemoveXmlNode(window);
}

// The first window of `windows` with this id, or null.
pugi::xml_node FindWindow(pugi::xml_node windows, long long id) {
    // Ids are compared as numbers, so "07" matches 7, and a window without an id matches 0.
    for (pugi::xml_node w = windows.child("Window"); w; w = w.next_sibling("Window"))
        if (CBasDataSource::ParseDecimal(w.attribute("id").value()) == id) return w;
    return {};
}

// Stores one request window: a stored window of the same id is replaced in
// its place (the first stored window's replacement goes to the end).
void StoreWindow(pugi::xml_node screen, pugi::xml_node requestWindow) {
    // A screen may have been stored without a Windows element, so one is made on demand.
    pugi::xml_node windows = screen.child("Windows");
    if (!windows) windows = screen.append_child("Windows");
    const long long id = CBasDataSource::ParseDecimal(requestWindow.attribute("id").value());
    // With no stored window of this id FindWindow gives null and the copy is appended. Storing 3,
    // 7 and again 3 therefore leaves 7 and the later 3.
    CBasDataSource::ReplaceKeepingPlace(windows, FindWindow(windows, id), requestWindow);
}

// A missing root or Screens element gives a null node, whose child loop simply runs zero times.
pugi::xml_node RequestScreens(const pugi::xml_node& request, const char* root) {
    return request.child(root).child("Screens");
}

// The empty Windows element is made at once, so that windows can later be stored without a special
// case for new screens.
void NewScreen(pugi::xml_document& document, long long id, const char* name, bool primary, const char* sequence,
               const char* rect) {
    pugi::xml_node screen = document.append_child("Screen");
    screen.append_attribute("id").set_value(id);
    screen.append_attribute("name").set_value(name);
    screen.append_attribute("primary").set_value(primary ? "true" : "false");
    screen.append_attribute("status").set_value("1");
    screen.append_attribute("enable").set_value("true");
    screen.append_attribute("layoutproto").set_value("");
    screen.append_attribute("sequence").set_value(sequence);
    screen.append_attribute("rect").set_value(rect);
    screen.append_child("Windows");
}

// A screen now present: the stored one takes the new values and is marked
// present and enabled; one not stored yet is added.
void PutPresentScreen(std::unique_ptr<pugi::xml_document>& entry, long long id, const char* name, bool primary,
                      const char* sequence, const char* rect) {
    // The caller passes screenTable[id], which makes a null entry for an unknown id; it is filled
    // here so that the table does not keep the null.
    if (!entry) {
        entry = std::make_unique<pugi::xml_document>();
        NewScreen(*entry, id, name, primary, sequence, rect);
        return;
    }
    pugi::xml_node screen = entry->child("Screen");
    if (!screen) return;
    // Only what describes the monitor is overwritten. The stored layout, enlargement and windows
    // stay, so a screen that comes back shows what it had before.
    CBasDataSource::SetAttribute(screen, "name", name);
    CBasDataSource::SetAttribute(screen, "primary", primary ? "true" : "false");
    CBasDataSource::SetAttribute(screen, "status", "1");
    CBasDataSource::SetAttribute(screen, "enable", "true");
    CBasDataSource::SetAttribute(screen, "sequence", sequence);
    CBasDataSource::SetAttribute(screen, "rect", rect);
}

// Copies a request attribute onto the stored screen when the request gives one.
void TakeIfGiven(pugi::xml_node screen, pugi::xml_node item, const char* name) {
    // A missing attribute and an empty one both read as "", so a request can change a value but
    // cannot blank it.
    const char* value = item.attribute(name).value();
    if (*value != '\0') CBasDataSource::SetAttribute(screen, name, value);
}

}  // namespace

// Publishes views of the empty table, because GetScreenList uses the result of Views() without a
// null check and may be called before any load.
CScreenConfigDataSource::CScreenConfigDataSource() { PublishViews(); }

CScreenConfigDataSource::~CScreenConfigDataSource() {
    platform::CScopeLockEx lock(dataLock);
    filePath.clear();
    screenTable.clear();
}

bool CScreenConfigDataSource::ScreenExists(long long screenId) const {
    // The routes ask while other threads change or restore the table.
    platform::CScopeLockEx lock(dataLock);
    return static_cast<bool>(StoredScreen(screenId));
}

// The caller holds dataLock, and keeps it as long as it uses the returned node, which points into
// the table. Null when the id is not addressable, not stored, or stored without a Screen element.
pugi::xml_node CScreenConfigDataSource::StoredScreen(long long screenId) const {
    if (!IsAddressable(screenId)) return {};
    const auto found = screenTable.find(screenId);
    return found != screenTable.end() && found->second ? found->second->child("Screen") : pugi::xml_node();
}

std::string CScreenConfigDataSource::FilePath() const {
    platform::CScopeLockEx lock(dataLock);
    return filePath;
}

// Copies every document in full, since the table owns its documents and a change edits them in
// place. Null entries are left out.
CScreenConfigDataSource::Table CScreenConfigDataSource::CopyTable() const {
    Table copy;
    for (const auto& [id, entry] : screenTable)
        if (entry) {
            auto document = std::make_unique<pugi::xml_document>();
            document->reset(*entry);
            copy.emplace(id, std::move(document));
        }
    return copy;
}

// Every change requested through the API runs through here: copy, change, save, then restore on
// failure. The lock spans all steps, so no other thread sees a change that is later taken back.
// The views are published in both cases.
template <class Change>
bool CScreenConfigDataSource::ChangeAndSave(Change&& change) {
    platform::CScopeLockEx lock(dataLock);
    // The copy is the fallback while `change` works on the original documents. Nodes looked up
    // before this call therefore stay valid inside `change`, but not after a failed save, which
    // replaces the documents.
    Table before = CopyTable();
    change();
    const bool saved = SaveScreenConfig();
    // The caller reports the failure, so memory must not run ahead of the file.
    if (!saved) screenTable = std::move(before);
    PublishViews();
    return saved;
}

bool CScreenConfigDataSource::LoadScreenConfig(std::string_view folder) {
    platform::CScopeLockEx lock(dataLock);
    dataFolder = std::string(folder);
    filePath = platform::JoinPath(dataFolder, "ScreenConfig.xml");
    // A block left by an earlier load concerned the file as it was then; LoadDataFile sets it
    // again if the file still cannot be moved.
    saveBlocked = false;
    screenTable.clear();

    pugi::xml_document file;
    const FileState state = LoadDataFile(filePath, "ScreenConfig", file);
    // Unless the file was loaded, `file` is empty and this loop does nothing, so the table starts
    // without screens.
    for (pugi::xml_node screen : file.child("ScreenConfig").child("Screens").children("Screen")) {
        auto document = std::make_unique<pugi::xml_document>();
        document->append_copy(screen);
        // Any id is kept, so that the rewrite below never loses a screen; a
        // later duplicate wins.
        screenTable[ParseDecimal(screen.attribute("id").value())] = std::move(document);
    }
    // Rewritten on every start, so a missing file is created. An unusable file
    // has been renamed aside by now (or else saving stays blocked).
    (void)state;
    SaveScreenConfig();
    PublishViews();
    return true;
}

// Takes the re-entrant lock again when called from ChangeAndSave or LoadScreenConfig. Only
// elements are written, so comments beside a Screen in its document are dropped.
bool CScreenConfigDataSource::SaveScreenConfig() {
    platform::CScopeLockEx lock(dataLock);
    pugi::xml_document document;
    pugi::xml_node screens = document.append_child("ScreenConfig").append_child("Screens");
    for (const auto& [id, entry] : screenTable)
        if (entry)
            for (pugi::xml_node child : entry->children())
                if (child.type() == pugi::node_element) screens.append_copy(child);
    return SaveDataFile(filePath, document);
}

// The monitors are read before the other overload takes dataLock, so requests are not held up
// meanwhile.
void CScreenConfigDataSource::RefreshMonitors() {
    const platform::CMonitors monitors;  // takes no lock of ours
    RefreshMonitors(monitors);
}

// Works on memory only: the new state reaches the disk with the next save. Stored screens without
// a monitor stay in the table with status 0, along with their windows.
void CScreenConfigDataSource::RefreshMonitors(const platform::CMonitors& monitors) {
    platform::CScopeLockEx lock(dataLock);
    // Every screen is first marked as gone, and the loop over the monitors then marks the present
    // ones again. The other order would wipe out what that loop sets.
    for (const auto& [id, entry] : screenTable) {
        if (!entry) continue;
        pugi::xml_node screen = entry->child("Screen");
        if (!screen) continue;
        SetAttribute(screen, "primary", "false");
        SetAttribute(screen, "status", "0");
        SetAttribute(screen, "enable", "true");
    }
    for (int i = 0; i < monitors.GetCount(); ++i) {
        platform::MonitorInfo info;
        if (!monitors.GetMonitor(i).GetMonitorInfo(info)) continue;
        // The number is what is left once the characters of "\\.\DISPLAY" are
        // taken off the front (a character set, not a prefix).
        const size_t skip = info.deviceName.find_first_not_of("\\.DISPLAY");
        // "\\.\DISPLAY2" leaves "2" and becomes screen 2. A name made up only of those characters
        // gives 0, as does one whose remainder does not begin with a number, and the monitor is
        // skipped below.
        const long long n =
            skip == std::string::npos ? 0 : ParseDecimal(info.deviceName.c_str() + skip);
        if (n < 1) continue;
        char sequence[16], rect[64];
        // The sequence is the position in the list, counted from 1, and can differ from the number
        // in the device name.
        std::snprintf(sequence, sizeof sequence, "%d", i + 1);
        std::snprintf(rect, sizeof rect, "%d,%d,%d,%d", info.left, info.top, info.right, info.bottom);
        PutPresentScreen(screenTable[n], n, info.deviceName.c_str(), info.primary, sequence, rect);
    }
    PublishViews();
}

// The description lists the screens that are present, so all stored ones first go to status 0 and
// the listed ones return to 1. Unlike RefreshMonitors, it keeps "primary" and "enable" of unlisted
// screens and saves the result.
bool CScreenConfigDataSource::UpdateScreenInfo(const pugi::xml_node& document) {
    return ChangeAndSave([&] {
        for (const auto& [id, entry] : screenTable)
            if (entry)
                if (pugi::xml_node screen = entry->child("Screen")) SetAttribute(screen, "status", "0");
        for (pugi::xml_node info : document.child("ScreenInfo").child("Screens").children("Screen")) {
            const long long id = ParseDecimal(info.attribute("id").value());
            // An id not seen before adds a screen here, whereas the layout and window requests
            // pass over unknown ids.
            PutPresentScreen(screenTable[id], id, info.attribute("name").value(),
                             IsYes(info.attribute("primary").value()), info.attribute("sequence").value(),
                             info.attribute("rect").value());
        }
    });
}

// ---- views ----

void CScreenConfigDataSource::AppendScreen(pugi::xml_node screens, long long id, const ScreenDocument& entry,
                                           bool withWindows) const {
    if (!entry) return;
    // A stopped program shows as status 0 in the copy only. The stored status stays, so the
    // screen's own state reappears once the program runs again.
    const bool stopped = programStopped.count(id) != 0;
    for (pugi::xml_node child : entry->children()) {
        if (child.type() != pugi::node_element) continue;
        pugi::xml_node copy;
        if (withWindows) {
            copy = screens.append_copy(child);
        } else {
            // Copied without its (first) Windows rather than copied whole and trimmed.
            copy = screens.append_child(child.name());
            for (pugi::xml_attribute attribute : child.attributes()) copy.append_copy(attribute);
            // Without a Windows child this is a null node that equals none of the parts, so
            // everything is copied.
            const pugi::xml_node windows = child.child("Windows");
            for (pugi::xml_node part : child.children())
                if (part != windows) copy.append_copy(part);
        }
        if (stopped && std::strcmp(child.name(), "Screen") == 0) SetAttribute(copy, "status", "0");
    }
}

// Returns whether the state changed; a repeated report publishes nothing. The set is neither saved
// nor restored by ChangeAndSave, and it may hold ids that have no screen yet.
bool CScreenConfigDataSource::SetProgramRunning(long long screenId, bool running) {
    platform::CScopeLockEx lock(dataLock);
    const bool changed = running ? programStopped.erase(screenId) != 0 : programStopped.insert(screenId).second;
    if (changed) PublishViews();
    return changed;
}

// Walks the table directly, so a screen whose id StoredScreen would refuse is listed here as well.
bool CScreenConfigDataSource::AllScreensView(pugi::xml_document& target, const char* root,
                                             bool withWindows) const {
    platform::CScopeLockEx lock(dataLock);
    target.reset();
    pugi::xml_node screens = target.append_child(root).append_child("Screens");
    for (const auto& [id, entry] : screenTable) AppendScreen(screens, id, entry, withWindows);
    return true;
}

// For an unknown screen the result is false, and `target` still holds the root with an empty
// Screens element.
bool CScreenConfigDataSource::OneScreenView(pugi::xml_document& target, const char* root, bool withWindows,
                                            long long screenId) const {
    platform::CScopeLockEx lock(dataLock);
    target.reset();
    pugi::xml_node screens = target.append_child(root).append_child("Screens");
    if (!StoredScreen(screenId)) return false;
    // StoredScreen has just found this id under the same lock, so find() cannot return the end
    // here.
    AppendScreen(screens, screenId, screenTable.find(screenId)->second, withWindows);
    return true;
}

// Builds the whole set before publishing it, so a reader gets documents, XML and JSON of one and
// the same table state. Anything that changes the table or programStopped must call this
// afterwards, or readers keep the old state.
void CScreenConfigDataSource::PublishViews() {
    platform::CScopeLockEx lock(dataLock);
    auto made = std::make_shared<ScreenViews>();
    static constexpr struct {
        ScreenViews::View view;
        const char* root;
        bool withWindows;
    } kViews[] = {
        {ScreenViews::kScreenList, "ScreenList", false},
        {ScreenViews::kScreenConfig, "ScreenConfig", true},
        {ScreenViews::kLayoutConfig, "LayoutConfig", false},
        {ScreenViews::kWindowConfig, "WindowConfig", true},
    };
    // The list and layout views leave the windows out; the other two carry them. Each document is
    // made once and serves as the source of both texts.
    for (const auto& row : kViews) {
        pugi::xml_document& document = made->documents[row.view];
        AllScreensView(document, row.root, row.withWindows);
        base::AppendXmlText(document, false, made->xml[row.view]);
        base::XmlToJson(document, made->json[row.view]);
    }
    views.Publish(std::move(made));
}

// Does not take dataLock here, so a reader need not wait for a change that is being saved. The
// shared pointer keeps its set alive after a newer one is published.
std::shared_ptr<const ScreenViews> CScreenConfigDataSource::Views() const { return views.Get(); }

bool CScreenConfigDataSource::GetScreenConfig(long long screenId, pugi::xml_document& target) const {
    return OneScreenView(target, "ScreenConfig", true, screenId);
}

bool CScreenConfigDataSource::GetAllScreenConfig(pugi::xml_document& target) const {
    return AllScreensView(target, "ScreenConfig", true);
}

// Copies the published document instead of walking the table, unlike the other getters, which
// build theirs under the lock.
bool CScreenConfigDataSource::GetScreenList(pugi::xml_document& target) const {
    target.reset(Views()->documents[ScreenViews::kScreenList]);
    return true;
}

bool CScreenConfigDataSource::GetLayoutConfig(pugi::xml_document& target, long long screenId) const {
    return OneScreenView(target, "LayoutConfig", false, screenId);
}

bool CScreenConfigDataSource::GetAllLayoutConfig(pugi::xml_document& target) const {
    return AllScreensView(target, "LayoutConfig", false);
}

bool CScreenConfigDataSource::GetWindowConfig(pugi::xml_document& target, long long screenId) const {
    return OneScreenView(target, "WindowConfig", true, screenId);
}

bool CScreenConfigDataSource::GetAllWindowConfig(pugi::xml_document& target) const {
    return AllScreensView(target, "WindowConfig", true);
}

// ---- changes ----

template <class Apply>
void CScreenConfigDataSource::ForEachRequestScreen(const pugi::xml_node& request, const char* root,
                                                   Apply&& apply) {
    // Runs inside ChangeAndSave, whose lock StoredScreen needs. Unknown ids are passed over
    // without an error, and a screen listed twice is applied twice, in request order.
    for (pugi::xml_node item : RequestScreens(request, root).children("Screen"))
        if (pugi::xml_node screen = StoredScreen(ParseDecimal(item.attribute("id").value()))) apply(screen, item);
}

// A new layout ends any enlargement. "0:0" also forgets which window was enlarged, while
// SetEnlargeWindow keeps that id when it clears.
bool CScreenConfigDataSource::UpdateLayoutConfig(const pugi::xml_node& request) {
    return ChangeAndSave([&] {
        ForEachRequestScreen(request, "LayoutConfig", [](pugi::xml_node screen, pugi::xml_node item) {
            SetAttribute(screen, "enlargewindow", "0:0");
            TakeIfGiven(screen, item, "layoutproto");
        });
    });
}

void CScreenConfigDataSource::ClearAllWindows() {
    for (const auto& [id, entry] : screenTable)
        if (entry) RemoveWindows(entry->child("Screen"));
}

// Replaces the windows of the whole wall: screens that the request does not name end up empty.
// Layout and enlargement of those screens stay as they were.
bool CScreenConfigDataSource::SetWindowConfig(const pugi::xml_node& request) {
    // One save at the end: a window-less wall never reaches the disk.
    return ChangeAndSave([&] {
        ClearAllWindows();
        ForEachRequestScreen(request, "WindowConfig", [](pugi::xml_node screen, pugi::xml_node item) {
            TakeIfGiven(screen, item, "layoutproto");
            TakeIfGiven(screen, item, "enlargewindow");
            // All windows are gone by now, so StoreWindow finds an earlier one only when the
            // request repeats an id; the later one then wins.
            for (pugi::xml_node window : item.child("Windows").children("Window")) StoreWindow(screen, window);
        });
    });
}

// Replaces the windows of the named screens only and leaves the others alone. A named screen
// without windows in the request is emptied.
bool CScreenConfigDataSource::MonitorSetWindowConfig(const pugi::xml_node& request) {
    return ChangeAndSave([&] {
        ForEachRequestScreen(request, "WindowConfig", [](pugi::xml_node screen, pugi::xml_node item) {
            TakeIfGiven(screen, item, "layoutproto");
            TakeIfGiven(screen, item, "enlargewindow");
            // The new windows are copied in request order without comparing ids, so a repeated id
            // stays twice here, unlike with StoreWindow.
            base::RemoveXmlNode(screen.child("Windows"));
            pugi::xml_node windows = screen.append_child("Windows");
            for (pugi::xml_node window : item.child("Windows").children("Window")) windows.append_copy(window);
        });
    });
}

// Merges: windows with a known id are replaced, new ones are added, and stored windows that the
// request does not mention stay.
bool CScreenConfigDataSource::UpdateWindowConfig(const pugi::xml_node& request) {
    return ChangeAndSave([&] {
        ForEachRequestScreen(request, "WindowConfig", [](pugi::xml_node screen, pugi::xml_node item) {
            // Has to be asked before the next line resets the value. A screen at "1:5" gets layout
            // "*" and then "0:0"; a layout given in the request replaces the "*" afterwards.
            if (IsEnlarged(screen)) SetAttribute(screen, "layoutproto", "*");
            SetAttribute(screen, "enlargewindow", "0:0");
            TakeIfGiven(screen, item, "layoutproto");
            for (pugi::xml_node window : item.child("Windows").children("Window")) StoreWindow(screen, window);
        });
    });
}

// A window id enlarges that window, and 0 ends the enlargement. The id is not looked up among the
// stored windows. The outer lock keeps the screen found here in the table until the change has
// run.
bool CScreenConfigDataSource::SetEnlargeWindow(long long screenId, long long windowId) {
    platform::CScopeLockEx lock(dataLock);
    pugi::xml_node screen = StoredScreen(screenId);
    // A screen stored without an id sits under key 0, so the attribute itself is checked and not
    // only the key.
    if (!screen || !screen.attribute("id") || ParseDecimal(screen.attribute("id").value()) != screenId) return false;
    return ChangeAndSave([&] {
        const std::string_view current = EnlargeValue(screen);
        const auto parts = NonEmptyParts(current);
        char value[32];
        if (windowId != 0) {
            // A value that was never set or has both parts is replaced: window 7 turns "1:5" into
            // "1:7". Any other text is left as it is, though the save still runs.
            if (current.empty() || parts.size() >= 2) {
                std::snprintf(value, sizeof value, "%d:%lld", 1, windowId);
                SetAttribute(screen, "enlargewindow", value);
            }
        } else if (parts.size() >= 2) {
            // Cleared: state 0, keeping the id of the window that was enlarged.
            const std::string previous(parts[1]);
            // "1:5" becomes "0:5". The part was copied to a string because ParseDecimal needs text
            // that ends in a null, which a view into the attribute does not give.
            std::snprintf(value, sizeof value, "%d:%lld", 0, ParseDecimal(previous.c_str()));
            SetAttribute(screen, "enlargewindow", value);
        }
    });
}

// Keeps the screens with their layout and enlargement values; only the Window elements go.
bool CScreenConfigDataSource::DeleteAllWindows() {
    return ChangeAndSave([&] { ClearAllWindows(); });
}

// Checks first, so an unknown screen returns false without copying the table or writing the file.
// The lock is held across the check and the change, so the second lookup finds the same screen.
bool CScreenConfigDataSource::DeleteScreenWindows(long long screenId) {
    platform::CScopeLockEx lock(dataLock);
    if (!StoredScreen(screenId)) return false;
    return ChangeAndSave([&] { RemoveWindows(StoredScreen(screenId)); });
}

// False means an unknown screen or a failed save. A window id that is not there is not reported.
bool CScreenConfigDataSource::DeleteWindow(long long screenId, long long windowId) {
    platform::CScopeLockEx lock(dataLock);
    if (!StoredScreen(screenId)) return false;
    return ChangeAndSave([&] {
        pugi::xml_node windows = StoredScreen(screenId).child("Windows");
        base::RemoveXmlNode(FindWindow(windows, windowId));
    });
}

}  // namespace wall
