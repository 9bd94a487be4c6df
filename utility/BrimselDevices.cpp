// The control's members for URL commands, device searches, snapshots, the
// near-time query, backup, restore and images: each row converts the page's
// texts and calls its feature, made at its first call.
#include "engine/net/HelperVariant.h"
#include "utility/Brimsel.h"

namespace korvane {

using platform::com::S_OK;

namespace {

// The utility's build of the engine reports no frame rate for an H.264
// stream whose parameters carry no timing (a viewer shows such a stream at
// its default rate instead). Set as the library loads, before any engine use.
[[maybe_unused]] const bool kEngineHelpersChosen = [] {
    engine::SetHelperVariant(engine::kUtilityHelpers);
    return true;
}();

}  // namespace

CDeviceRequests& CBrimsel::Devices() {
    if (!devices) devices = std::make_unique<CDeviceRequests>(EventPath(), taskIndexes);
    return *devices;
}

CNearTime& CBrimsel::NearTime() {
    if (!nearTime) nearTime = std::make_unique<CNearTime>(EventPath());
    return *nearTime;
}

CSystemBackup& CBrimsel::Backup() {
    if (!backup) backup = std::make_unique<CSystemBackup>(EventPath());
    return *backup;
}

// Each wait serves the window's messages, so a worker blocked in a send to
// it can finish.
void CBrimsel::StopDevices() {
    devices.reset();
    nearTime.reset();
    backup.reset();
}

// URL commands, device search and snapshots.
CBrimsel::Number CBrimsel::AsyncSendURLCommand(std::string url, std::string account, std::string password) {
    return {S_OK, Devices().AsyncSendURLCommand(url, account, password)};
}
CBrimsel::Number CBrimsel::SearchDevice(std::string url, std::string account, std::string password,
                                        int32_t convertJson) {
    return {S_OK, Devices().SearchDevice(url, account, password, convertJson != 0)};
}
CBrimsel::Done CBrimsel::StopSearchDevice() {
    if (devices) devices->StopSearchDevice();  // none made: none runs
    return {};
}
CBrimsel::Number CBrimsel::SnapshotFile(std::string url, std::string account, std::string password,
                                        std::string saveFullPath) {
    const std::string local = LocalPath(saveFullPath, files->CurrentDrive());
    return {S_OK, Devices().SnapshotFile(url, account, password, local, saveFullPath)};
}
// The picture is handed on as the camera sent it, whatever format is asked.
CBrimsel::Number CBrimsel::SnapshotBuffer(std::string url, std::string account, std::string password, int32_t) {
    return {S_OK, Devices().SnapshotBuffer(url, account, password)};
}

// Near time.
CBrimsel::Done CBrimsel::GetNearTime(int32_t sourceId, std::string url, std::string user, std::string password) {
    NearTime().GetNearTime(sourceId, url, user, password);
    return {};
}

// Backup, restore and images.
CBrimsel::MaybeText CBrimsel::SystemBackup(std::string url, std::string user, std::string password,
                                           std::string product, std::string version, std::string fileName) {
    return {S_OK, Backup().SystemBackup(url, user, password, product, version,
                                        LocalPath(fileName, files->CurrentDrive()))};
}
CBrimsel::MaybeText CBrimsel::SystemRestore(std::string url, std::string user, std::string password,
                                            std::string product, std::string, std::string fileName) {
    return {S_OK, Backup().SystemRestore(url, user, password, product, LocalPath(fileName, files->CurrentDrive()))};
}
CBrimsel::Done CBrimsel::UploadImage(std::string server, int32_t port, std::string user, std::string password,
                                     std::string filePath) {
    Backup().UploadImage(server, port, user, password, LocalPath(filePath, files->CurrentDrive()), filePath);
    return {};
}
CBrimsel::Done CBrimsel::SendImage(std::string filePath) {
    Backup().SendImage(LocalPath(filePath, files->CurrentDrive()));
    return {};
}

}  // namespace korvane
