// The utility control: its dispatch table of 63 members and 19 events, its
// window, through which every worker result becomes an event on the page's
// thread, and the features it holds. Each feature is a class of its own that
// reaches the page only through the control's IEventPath.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/window/Window.h"
#include "platform/com/Control.h"
#include "platform/com/Dispatch.h"
#include "utility/core/EventPath.h"
#include "utility/core/TaskIndexes.h"
#include "utility/backup/SystemBackup.h"
#include "utility/devices/DeviceRequests.h"
#include "utility/events/EventReceiver.h"
#include "utility/export/ExportJob.h"
#include "platform/window/FileChooserGtk.h"
#include "utility/files/FileMethods.h"
#include "utility/joystick/Joystick.h"
#include "utility/neartime/NearTime.h"
#include "utility/search/EventSearch.h"
#include "utility/search/SystemLog.h"
#include "utility/sound/LocalSound.h"
#include "utility/system/CpuWatchdog.h"
#include "utility/talk/TalkBack.h"

namespace korvane {

using platform::com::DISPID;
using platform::com::HRESULT;
using platform::com::MethodResult;
using platform::com::Variant;

// _IBrimselEvents: the DISPID of each event is its note's number plus one.
constexpr DISPID EventId(Note note) { return static_cast<DISPID>(note) + 1; }
std::span<const platform::com::EventRow> BrimselEvents();

class CBrimsel final : public platform::com::ControlBase, private IEventPath, private events::IBatchTimer {
public:
    // A new control with one reference; its window belongs to the calling
    // thread, which then serves its messages.
    static CBrimsel* Create();

    HRESULT GetIDOfName(std::string_view name, DISPID* id) override;
    HRESULT Invoke(DISPID id, uint32_t kind, std::span<const Variant> arguments, Variant* result) override;

protected:
    bool MethodReturnsNothing(DISPID id) const override;

public:
    IEventPath& EventPath() { return *this; }
    platform::Window& GetWindow() { return *window; }
    CTaskIndexes& TaskIndexes() { return taskIndexes; }
    // The CPU watchdog's worker runs (for hosts and tests that watch it end).
    bool CpuDetectionRunning() const { return cpuWatchdog && cpuWatchdog->Running(); }

    // ---- IBrimsel, in the order of its table. ----
    using Text = MethodResult<std::string>;
    using MaybeText = MethodResult<std::optional<std::string>>;  // S_FALSE leaves the output unset
    using Number = MethodResult<int32_t>;
    using Done = MethodResult<Variant>;

    MaybeText ReadXMLFile(std::string fileName);
    Text WriteXmlFile(std::string folderPath, std::string fileName, std::string fileContent);
    Text GetVersion();
    Done PutVersion(std::string value);
    MaybeText OpenFileDialog(uint16_t isOpen, std::string ext, std::string filter, std::string fileName);
    Text GetFolderPath(int32_t folder);
    Text OpenFolderDialog(std::string info, std::string rootDir);
    std::string StartEventReceive(std::string server, int32_t port, std::string account, std::string password);
    void StopEventReceive();
    Done PlaySystemSound(std::string frequency, std::string duration, std::string interval);
    void ShowLocalTIme(int32_t enable);
    Done EnableCPUDetection(int16_t cpuLimit, int16_t checkInterval);
    Done DisableCPUDetection();
    Done SetCPULimit(int16_t cpu);
    Done SearchEvent(std::string url, std::string user, std::string password);
    Done ConvertVideo(std::string url, std::string user, std::string password, std::string dstFolder,
                      int16_t convertType, int32_t isOsd, std::string osdText, std::string osdDateTime,
                      int32_t isBlank);
    Text GetAudioTokenStatus();
    Done InitJoystick();
    Done ExInitJoystick();
    Text CheckFolderPath(std::string folderPath);
    Done StopConvert();
    Done SearchSystemLog(std::string url, std::string user, std::string password);
    Done StopSearchEvent();
    Done StopSearchSystemLog();
    Text IsExistsFile(std::string fileName);
    Done WriteSystemLog(std::string url, std::string user, std::string password, std::string fileName);
    Done StopWriteSystemLog();
    Text UTCToDateString(uint32_t utcTime, int32_t isServerTime, int32_t enableDaylight, int16_t stringFormat);
    Text DateStringToUTC(std::string dateString, int32_t isServerTime, int32_t enableDaylight);
    void EnableDaylightSaving(int32_t enable);
    Text CreateFolder(std::string folder);
    Done UploadImage(std::string server, int32_t port, std::string user, std::string password, std::string filePath);
    Done MultiSearchEvent(std::string nvrId, std::string url, std::string user, std::string password);
    Done AddAudioTransferSource(int32_t sourceId, std::string server, int32_t port, std::string account,
                                std::string password, std::string uri, int32_t connectTimeout);
    Done StartAudioTransfer();
    Done StopAudioTransfer(int32_t sourceId);
    Done StopAllAudioTransfer();
    Done GetNearTime(int32_t sourceId, std::string url, std::string user, std::string password);
    Text GetOSVersion();
    Done PutOSVersion(std::string value);
    MaybeText ReadRegistry(std::string path, std::string keyName);
    Done PlayLocalSound(std::string filePath, std::string frequency);
    MaybeText SystemBackup(std::string url, std::string user, std::string password, std::string product,
                           std::string version, std::string fileName);
    MaybeText SystemRestore(std::string url, std::string user, std::string password, std::string product,
                            std::string version, std::string fileName);
    Done OpenExplorer(std::string path);
    std::string StartEventReceive2(std::string server, int32_t port, std::string account, std::string password,
                                   std::string timeFormat, int16_t timerMs);
    Done ConvertVideo2(std::string url, std::string user, std::string password, std::string dstFolder,
                       std::string dstFile, int16_t convertType, int32_t isOsd, std::string osdText,
                       std::string osdDateTime, int32_t isBlank);
    Done WriteSystemLog2(std::string url, std::string user, std::string password, std::string fileName,
                         std::string product);
    MaybeText DecodeBase64(std::string data);
    MaybeText EncodeBase64(std::string data);
    Done SendImage(std::string filePath);
    Number AsyncSendURLCommand(std::string url, std::string account, std::string password);
    Done ConvertVideo3(std::string url, std::string user, std::string password, std::string dstFolder,
                       std::string dstFile, int16_t convertType, int32_t isOsd, std::string osdText,
                       std::string osdDateTime, int32_t isBlank, int32_t convertFisheye,
                       std::string fisheyeSetting);
    Done PlayAudioFile(std::string filePath, int32_t frequency, int32_t duration, int32_t interval);
    Done ConvertVideo4(std::string url, std::string user, std::string password, std::string dstFolder,
                       std::string dstFile, int16_t convertType, int32_t isOsd, std::string osdText,
                       std::string osdDateTime, int32_t isBlank, int32_t convertFisheye, std::string fisheyeXml);
    Done ConvertVideo5(std::string url, std::string user, std::string password, std::string dstFolder,
                       std::string dstFile, int16_t convertType, int32_t isOsd, std::string osdText,
                       std::string osdDateTime, int32_t isBlank, int32_t convertFisheye, std::string fisheyeXml,
                       int32_t useFisheyeCircle, int32_t centerX, int32_t centerY, int32_t radius,
                       int32_t imageWidth, int32_t imageHeight);
    Number SearchDevice(std::string url, std::string account, std::string password, int32_t convertJson);
    Done StopSearchDevice();
    Done SearchEvent2(std::string url, std::string user, std::string password);
    Done MultiSearchEvent2(std::string nvrId, std::string url, std::string user, std::string password);
    Text UTCToDateString2(std::string utcTime, int32_t isServerTime, int32_t enableDaylight, int16_t stringFormat);
    Number SnapshotFile(std::string url, std::string account, std::string password, std::string saveFullPath);
    Number SnapshotBuffer(std::string url, std::string account, std::string password, int32_t imageFormat);
    Text ReadRegedit(std::string regPath, std::string regKey, int32_t regKeyType);
    Done ConvertVideo6(std::string url, std::string user, std::string password, std::string dstFolder,
                       std::string dstFile, int16_t convertType, int32_t isOsd, std::string osdText,
                       std::string osdDateTime, int32_t isBlank, std::string fisheyeXml,
                       int32_t enableWatermarking);

private:
    CBrimsel();
    ~CBrimsel() override;

    // IEventPath: the worker's synchronous send to this window.
    bool Send(Note note, const std::string& text, intptr_t number) override;
    bool Closing() const override { return closing; }
    // IBatchTimer: window timer 1.
    void StartBatchTimer(uint32_t periodMs) override;
    void StopBatchTimer() override;

    intptr_t Procedure(platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnNote(Note note, const std::string* text, intptr_t number);
    void FireEvent(DISPID id, std::span<const Variant> arguments);
    void FinishStop();
    TimeSettings Times() const;

    // Events being fired now (window thread): a stop asked from inside one
    // is finished after it, since its worker still waits on it.
    int firing = 0;
    bool stopDeferred = false;
    std::function<void()> startAfterStop;

    std::atomic<bool> closing{false};
    std::atomic<bool> daylightSaving{false};
    std::unique_ptr<platform::Window> window;
    CTaskIndexes taskIndexes;
    // Features: each stopped in the destructor before the window goes.
    std::unique_ptr<events::CEventReceiver> receiver;
    // GTK's choosers: shown where the host has a display, cancelled elsewhere.
    platform::gtk::CGtkFileChooser fileChooser;
    std::unique_ptr<CFileMethods> files;
    std::unique_ptr<CEventSearch> search;
    std::unique_ptr<CSystemLog> systemLog;

    // utility/devices, utility/neartime, utility/backup (BrimselDevices.cpp):
    // each made at its first call; StopDevices ends them before the window goes.
    CDeviceRequests& Devices();
    CNearTime& NearTime();
    CSystemBackup& Backup();
    void StopDevices();
    std::unique_ptr<CDeviceRequests> devices;
    std::unique_ptr<CNearTime> nearTime;
    std::unique_ptr<CSystemBackup> backup;

    // utility/export: the video export, made at the first ConvertVideo.
    std::unique_ptr<CExportJob> exportJob;
    CExportJob& Export();

    // utility/system: the CPU watchdog, made by its first use (system
    // information, Base64 and time members keep no state of their own).
    std::unique_ptr<machine::CCpuWatchdog> cpuWatchdog;

    // sound/, talk/, joystick/ (BrimselSound.cpp): made on first use, ended
    // in the destructor before the window goes.
    sound::CLocalSound& Sound();
    talk::CTalkBack& Talk();
    joystick::CJoystick& Joystick();
    std::unique_ptr<sound::CLocalSound> localSound;
    std::unique_ptr<talk::CTalkBack> talkBack;
    std::unique_ptr<joystick::CJoystick> joystickPtz;
};

// The dispatch table, for hosts and tests that walk it.
std::span<const platform::com::DispatchMember<CBrimsel>> BrimselMembers();

}  // namespace korvane
