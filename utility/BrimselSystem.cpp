// The control's members for system information, the CPU watchdog, the
// stored password form and time conversions.
#include "utility/Brimsel.h"

#include "platform/registry/Registry.h"
#include "utility/base64/StoredForm.h"
#include "utility/events/EventReceiver.h"
#include "utility/system/SystemInfo.h"
#include "utility/time/TimeMethods.h"

namespace korvane {

using namespace platform::com;

// System information and the registry.
CBrimsel::Text CBrimsel::GetVersion() { return {S_OK, machine::ControlVersion()}; }
CBrimsel::Done CBrimsel::PutVersion(std::string) { return {}; }
CBrimsel::Text CBrimsel::GetOSVersion() { return {S_OK, machine::ReadOsVersion()}; }
CBrimsel::Done CBrimsel::PutOSVersion(std::string) { return {}; }
CBrimsel::MaybeText CBrimsel::ReadRegistry(std::string path, std::string keyName) {
    return {S_OK, machine::ReadRegistryText(platform::Registry(), path, keyName)};
}
CBrimsel::Text CBrimsel::ReadRegedit(std::string regPath, std::string regKey, int32_t regKeyType) {
    std::optional<std::string> value = machine::ReadRegeditText(platform::Registry(), regPath, regKey, regKeyType);
    if (!value) return {S_FALSE, "NULL"};
    return {S_OK, std::move(*value)};
}

// The CPU watchdog.
CBrimsel::Done CBrimsel::EnableCPUDetection(int16_t cpuLimit, int16_t checkInterval) {
    if (!cpuWatchdog) cpuWatchdog = std::make_unique<machine::CCpuWatchdog>(EventPath());
    cpuWatchdog->Enable(cpuLimit, checkInterval);
    return {};
}
CBrimsel::Done CBrimsel::DisableCPUDetection() {
    if (cpuWatchdog) cpuWatchdog->Disable();
    return {};
}
CBrimsel::Done CBrimsel::SetCPULimit(int16_t cpu) {
    // Before the first EnableCPUDetection there is nothing to change: it sets its own limit.
    if (cpuWatchdog) cpuWatchdog->SetLimit(cpu);
    return {};
}

// The stored password form.
CBrimsel::MaybeText CBrimsel::DecodeBase64(std::string data) { return {S_OK, codec::DecodeBase64(data)}; }
CBrimsel::MaybeText CBrimsel::EncodeBase64(std::string data) { return {S_OK, codec::EncodeBase64(data)}; }

// Times.
namespace {
times::ZoneChoice Choice(int32_t isServerTime, int32_t enableDaylight) {
    // The page's daylight setting counts only where the PC's own zone
    // observes daylight time, as the time-zone watcher reports it.
    return {isServerTime != 0, enableDaylight != 0, events::ReadLocalZone().observesDaylight};
}
}  // namespace

CBrimsel::Text CBrimsel::UTCToDateString(uint32_t utcTime, int32_t isServerTime, int32_t enableDaylight,
                                         int16_t stringFormat) {
    return {S_OK, times::UtcToDateString(utcTime, Choice(isServerTime, enableDaylight), stringFormat)};
}
CBrimsel::Text CBrimsel::UTCToDateString2(std::string utcTime, int32_t isServerTime, int32_t enableDaylight,
                                          int16_t stringFormat) {
    return {S_OK, times::UtcToDateString(times::ReadUtcNumber(utcTime), Choice(isServerTime, enableDaylight),
                                         stringFormat)};
}
CBrimsel::Text CBrimsel::DateStringToUTC(std::string dateString, int32_t, int32_t enableDaylight) {
    return {S_OK, times::DateStringToUtc(dateString, enableDaylight != 0)};
}

}  // namespace korvane
