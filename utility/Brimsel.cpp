// The utility control object: window, notes to events, dispatch table.
#include "utility/Brimsel.h"

#include <new>
#include <optional>
#include <utility>

#include "utility/BrimselIds.h"
#include "utility/BrimselLocks.h"

namespace korvane {

using namespace platform::com;

namespace {

// Note n travels as message kNoteBase + n, so the 19 notes take kUser + 500 to kUser + 518.
// kFinishStop at kUser + 520 lies just beyond them. A list grown past 20 notes would run into it,
// and Procedure tests kFinishStop first.
constexpr uint32_t kNoteBase = platform::msg::kUser + 500;
constexpr uintptr_t kBatchTimerId = 1;
// Posted to itself: the end of a stop asked from inside an event.
constexpr uint32_t kFinishStop = platform::msg::kUser + 520;

// Rows stand in note order: the row at index i carries DISPID i + 1, the same rule EventId
// applies. Note 6, for example, fires DISPID 7, OnPTZChanged. A new event goes at the end,
// together with its note and its shape, or the existing ids shift.
constexpr EventRow kEvents[] = {
    {1, "OnEventReceive"},         {2, "OnEventCPU"},
    {3, "OnEventSearch"},          {4, "OnEventConvertStatus"},
    {5, "OnReady"},                {6, "OnButtonClicked"},
    {7, "OnPTZChanged"},           {8, "OnEventSystemLog"},
    {9, "OnEventWriteSystemLog"},  {10, "OnEventTimeZone"},
    {11, "OnEventUploadImage"},    {12, "OnEventSendImage"},
    {13, "OnEventAudioTransferFail"}, {14, "OnEventGetNearTime"},
    {15, "OnEventURLCommandReceive"}, {16, "OnEventStopSearchEvent"},
    {17, "OnEventSearchDevice"},   {18, "OnEventSnapshotFile"},
    {19, "OnEventSnapshotBuffer"},
};
// Checks the count only. Two swapped rows would still compile.
static_assert(std::size(kEvents) == kNoteCount);

// How a note's text and number become its event's arguments.
enum class Shape {
    Batch,           // the pending event text of event reception
    Text,            // the text
    Number,          // the number
    PtzChange,       // the text, the number's high 16 bits, its low 16 bits
    TextTwoNumbers,  // the text, the number's low 32 bits, its high 32 bits
    NumberText,      // the number, the text
    IndexFlagText,   // the number's low 32 bits, its high 32 bits, the text
    Nothing,
};

// Indexed by note number, in step with kEvents: entry 6 is PtzChange and belongs to OnPTZChanged,
// entry 15 is Nothing and belongs to OnEventStopSearchEvent. The shape fixes the number, types and
// order of the arguments a page's handler receives, so changing an entry changes the event's
// signature.
constexpr Shape kShapes[] = {
    Shape::Batch,      Shape::Text,          Shape::Text,       Shape::Text,          Shape::Number,
    Shape::Number,     Shape::PtzChange,     Shape::Text,       Shape::Text,          Shape::Text,
    Shape::Text,       Shape::TextTwoNumbers, Shape::Number,    Shape::Text,          Shape::NumberText,
    Shape::Nothing,    Shape::NumberText,    Shape::IndexFlagText, Shape::IndexFlagText,
};
static_assert(std::size(kShapes) == kNoteCount);

const ControlIdentity kIdentity{CLSID_Brimsel, IID_IBrimsel, INTERFACESAFE_FOR_UNTRUSTED_CALLER, kEvents};

}  // namespace

// The span views a constant table with static storage, so callers may keep it for the life of the
// program.
std::span<const EventRow> BrimselEvents() { return kEvents; }

// The constructor is private, which makes this the way to obtain a control. Running out of memory
// yields nullptr; other exceptions pass through to the caller.
CBrimsel* CBrimsel::Create() {
    try {
        return new CBrimsel();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The window is made first because the receiver's timer calls and the notes of all features go
// through it. The object count is raised as the last step: if an earlier step throws, the
// destructor does not run, and the count would otherwise never come down again.
CBrimsel::CBrimsel() : ControlBase(kIdentity) {
    // Hidden: the window only carries the workers' notes and the batch timer.
    window = std::make_unique<platform::Window>(
        platform::WindowOptions{.width = 192, .height = 192, .visible = false, .title = "Korvanex Control"});
    // Capturing this is sound because the control owns the window and destroys it in its own
    // destructor.
    window->SetProcedure([this](platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        return Procedure(w, message, wParam, lParam);
    });
    events::ReceiverSettings settings;
    // Turns one event message into fields for the receiver. Daylight saving is read afresh at each
    // call, so EnableDaylightSaving also affects a reception already running, while the local time
    // flag and the format come from the receiver's own settings.
    settings.form = [this](std::string_view xml, const events::FormSettings& form, std::string& fields,
                           int32_t& count) {
        // The conversion works on a copy, so the caller's count stays unchanged when a message
        // cannot be converted.
        int pending = count;
        const TimeSettings times{form.showLocalTime, daylightSaving, form.timeFormat};
        if (!EventMessageToFields(xml, times, pending, fields)) return false;
        count = pending;
        return true;
    };
    // The receiver starts and stops its batch timer through this control, and the ticks come back
    // to it through Procedure as OnBatchTimer.
    settings.timer = this;
    receiver = std::make_unique<events::CEventReceiver>(EventPath(), std::move(settings));
    files = std::make_unique<CFileMethods>(&fileChooser);
    search = std::make_unique<CEventSearch>(EventPath());
    systemLog = std::make_unique<CSystemLog>(EventPath());
    KorvaneLocks().ObjectCreated();
}

// Raising closing first makes Send refuse new notes, so workers stop queueing up at the window
// while they are being ended. Notes that passed the check earlier are still delivered, which is
// why the window must outlive every feature that can send to it.
CBrimsel::~CBrimsel() {
    closing = true;
    // A kFinishStop may still be queued and be served during the waits below. With the flag down,
    // FinishStop returns at once instead of starting reception again.
    stopDeferred = false;
    cpuWatchdog.reset();
    // Every stop serves this window's messages while it waits, so a worker
    // blocked in a send to it can finish.
    search.reset();
    systemLog.reset();
    StopDevices();
    exportJob.reset();
    joystickPtz.reset();
    talkBack.reset();
    localSound.reset();
    // Stop is called before the reset because unique_ptr::reset clears the pointer before it
    // deletes the object. A batch note served during the wait still goes through receiver in
    // OnNote and would meet a null pointer if the reset did the waiting.
    receiver->Stop();
    receiver.reset();
    // Goes after all the features, since their stops rely on the window serving messages.
    window.reset();
    KorvaneLocks().ObjectDestroyed();
}

// Called by workers to hand a note to the window's thread. False means the control is closing or
// the note is out of range, and nothing was sent. True means only that the window took the
// message: OnNote may have fired no event, or run out of memory.
bool CBrimsel::Send(Note note, const std::string& text, intptr_t number) {
    if (closing) return false;
    const int n = static_cast<int>(note);
    if (n < 0 || n >= kNoteCount) return false;
    // The message carries the address of the caller's string, not a copy. That works only because
    // the send is synchronous and the string lives until it returns; a posted message would leave
    // the handler with a dangling pointer.
    window->Send(kNoteBase + static_cast<uint32_t>(n), reinterpret_cast<uintptr_t>(&text), number);
    return true;
}

void CBrimsel::StartBatchTimer(uint32_t periodMs) { window->SetTimer(kBatchTimerId, periodMs); }
void CBrimsel::StopBatchTimer() { window->KillTimer(kBatchTimerId); }

// Runs on the window's thread and sorts messages into batch timer ticks, the end of a deferred
// stop and notes. What is none of these goes to the default procedure.
intptr_t CBrimsel::Procedure(platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == platform::msg::kTimer) {
        // Ticks that arrive while the destructor is waiting are dropped, and so are ticks of other
        // timer ids.
        if (wParam == kBatchTimerId && !closing) receiver->OnBatchTimer();
        return 0;
    }
    if (message == kFinishStop) {
        FinishStop();
        return 0;
    }
    // The range test also guards the table lookup in OnNote, which indexes kShapes without a check
    // of its own.
    if (message >= kNoteBase && message < kNoteBase + kNoteCount) {
        try {
            OnNote(static_cast<Note>(message - kNoteBase), reinterpret_cast<const std::string*>(wParam), lParam);
        } catch (const std::bad_alloc&) {
            // Out of memory in a handler: the note still counts as handled.
        }
        return 0;
    }
    return platform::Window::DefaultProcedure(w, message, wParam, lParam);
}

// Unpacks a note into the arguments its shape calls for and fires the event with id note + 1. A
// null text pointer is treated as an empty string.
void CBrimsel::OnNote(Note note, const std::string* sent, intptr_t number) {
    const std::string empty;
    // Binds to the sender's string without copying it. The local empty string has to be declared
    // before this line and live as long as the reference.
    const std::string& text = sent ? *sent : empty;
    const DISPID id = EventId(note);
    // Two values can share the one number. For 0x00020003, high16 is 2 and low16 is 3; the mask
    // keeps both within 0 to 65535, so neither turns negative. With a 64-bit intptr_t,
    // 0x0000000100000005 gives low32 5 and high32 1.
    const auto low16 = static_cast<int32_t>(number & 0xFFFF);
    const auto high16 = static_cast<int32_t>((number >> 16) & 0xFFFF);
    const auto low32 = static_cast<int32_t>(static_cast<uint32_t>(number & 0xFFFFFFFF));
    const auto high32 = static_cast<int32_t>(static_cast<uint64_t>(number) >> 32);
    switch (kShapes[static_cast<int>(note)]) {
        case Shape::Batch:
            // The note is only a signal here: its text and number are ignored and the pending text
            // is taken from the receiver. If there is none, no event is fired.
            if (std::optional<std::string> batch = receiver->TakeBatch()) {
                const Variant argument = Variant::FromText(*batch);
                FireEvent(id, std::span(&argument, 1));
            }
            return;
        case Shape::Text: {
            const Variant argument = Variant::FromText(text);
            FireEvent(id, std::span(&argument, 1));
            return;
        }
        case Shape::Number: {
            // Only the low 32 bits reach the page, as a signed value.
            const Variant argument = Variant::FromLong(static_cast<int32_t>(number));
            FireEvent(id, std::span(&argument, 1));
            return;
        }
        case Shape::PtzChange: {
            // The high half comes before the low half, the reverse of the two-number shapes below,
            // which pass the low half first.
            const Variant arguments[] = {Variant::FromText(text), Variant::FromLong(high16), Variant::FromLong(low16)};
            FireEvent(id, arguments);
            return;
        }
        case Shape::TextTwoNumbers: {
            const Variant arguments[] = {Variant::FromText(text), Variant::FromLong(low32), Variant::FromLong(high32)};
            FireEvent(id, arguments);
            return;
        }
        case Shape::NumberText: {
            const Variant arguments[] = {Variant::FromLong(static_cast<int32_t>(number)), Variant::FromText(text)};
            FireEvent(id, arguments);
            return;
        }
        case Shape::IndexFlagText: {
            const Variant arguments[] = {Variant::FromLong(low32), Variant::FromLong(high32), Variant::FromText(text)};
            FireEvent(id, arguments);
            return;
        }
        case Shape::Nothing: FireEvent(id, {}); return;
    }
}

// Every event goes out through here so that firing counts the handlers now on the stack.
// StopEventReceive depends on that count. It is a counter and not a flag because a handler may
// lead to another event before it returns: the depth goes 1, 2, 1, 0. The destructor lowers it
// even when Fire throws, for Procedure swallows bad_alloc and a count left raised would defer
// every later stop.
void CBrimsel::FireEvent(DISPID id, std::span<const Variant> arguments) {
    struct Depth {
        int& n;
        explicit Depth(int& n) : n(n) { ++n; }
        ~Depth() { --n; }
    } depth(firing);
    Fire(id, arguments);
}

// Second half of a stop asked from inside an event, reached through the posted kFinishStop. It
// does the full Stop that could not be done while the worker was waiting on the handler, then runs
// a start that was asked for in the meantime.
void CBrimsel::FinishStop() {
    if (!stopDeferred) return;
    stopDeferred = false;
    receiver->Stop();
    // The slot is emptied before the call, so a start stored while this one runs is kept and not
    // wiped afterwards.
    if (startAfterStop) std::exchange(startAfterStop, nullptr)();
}

// ---- Members ----

std::string CBrimsel::StartEventReceive(std::string server, int32_t port, std::string account, std::string password) {
    // While a stop is pending, the start is stored and run by FinishStop. The caller gets an empty
    // string at once, and the text the later start returns is dropped. The lambda copies the
    // arguments because they are gone by the time it runs. There is one slot, so the latest
    // request wins.
    if (stopDeferred) {
        startAfterStop = [=, this] { receiver->Start(server, port, account, password); };
        return {};
    }
    return receiver->Start(server, port, account, password);
}

std::string CBrimsel::StartEventReceive2(std::string server, int32_t port, std::string account, std::string password,
                                         std::string timeFormat, int16_t timerMs) {
    // Shares the slot with StartEventReceive: whichever of the two was called last is the one that
    // runs.
    if (stopDeferred) {
        startAfterStop = [=, this] { receiver->Start2(server, port, account, password, timeFormat, timerMs); };
        return {};
    }
    return receiver->Start2(server, port, account, password, timeFormat, timerMs);
}

// An open event channel takes the CPU watchdog down with it.
void CBrimsel::StopEventReceive() {
    // Asked before the stop below, which may change the answer. With no reception running, the
    // watchdog is left alone.
    if (receiver->Receiving() && cpuWatchdog) cpuWatchdog->Disable();
    // A stop cancels a start still waiting, so stop, start, stop within one handler ends with
    // reception stopped.
    startAfterStop = nullptr;
    // Outside an event the stop is completed here and now. Inside one, the worker is blocked in
    // Send until the handler returns, so waiting for it here would deadlock; the stop is only
    // requested and the rest is posted.
    if (firing == 0) {
        receiver->Stop();
        return;
    }
    receiver->RequestStop();
    // Repeated stops within one event post a single message, since the flag is already set after
    // the first.
    if (!stopDeferred) window->Post(kFinishStop);
    stopDeferred = true;
}
void CBrimsel::ShowLocalTIme(int32_t enable) { receiver->ShowLocalTime(enable); }
// Any nonzero value switches it on, so both 1 and -1 count as true.
void CBrimsel::EnableDaylightSaving(int32_t enable) { daylightSaving = enable != 0; }

// The time settings a search or export takes when it starts.
TimeSettings CBrimsel::Times() const {
    // Local time flag and time format come from the receiver and daylight saving from the control,
    // so searches and logs show times the way event reception does. The result is a copy: a later
    // change does not reach a search that was given it.
    const events::FormSettings form = receiver->Form();
    return {form.showLocalTime, daylightSaving, form.timeFormat};
}

// Files, folders and XML files.
CBrimsel::MaybeText CBrimsel::ReadXMLFile(std::string fileName) {
    FileText file = files->ReadXMLFile(fileName);
    // Every kind of read failure looks the same to the page: S_FALSE and no output.
    if (file.result != FileReadResult::Ok) return {S_FALSE, {}};
    return {S_OK, std::move(file.text)};
}
CBrimsel::Text CBrimsel::WriteXmlFile(std::string folderPath, std::string fileName, std::string fileContent) {
    // The HRESULT is S_OK whatever happens; the outcome is in the returned text. The folder and
    // path members below work the same way.
    return {S_OK, files->WriteXmlFile(folderPath, fileName, fileContent)};
}
CBrimsel::MaybeText CBrimsel::OpenFileDialog(uint16_t isOpen, std::string ext, std::string filter, std::string fileName) {
    std::optional<std::string> chosen = files->OpenFileDialog(isOpen, ext, filter, fileName);
    // The HRESULT is S_OK for a cancel too, unlike ReadXMLFile's S_FALSE, so a caller has to look
    // at the output to tell.
    return {S_OK, std::move(chosen)};  // a cancel leaves the output unset
}
CBrimsel::Text CBrimsel::GetFolderPath(int32_t folder) { return {S_OK, files->GetFolderPath(folder)}; }
CBrimsel::Text CBrimsel::OpenFolderDialog(std::string info, std::string rootDir) {
    return {S_OK, files->OpenFolderDialog(info, rootDir)};
}
CBrimsel::Text CBrimsel::CheckFolderPath(std::string folderPath) { return {S_OK, files->CheckFolderPath(folderPath)}; }
CBrimsel::Text CBrimsel::IsExistsFile(std::string fileName) { return {S_OK, files->isExistsFile(fileName)}; }
CBrimsel::Text CBrimsel::CreateFolder(std::string folder) { return {S_OK, files->CreateFolder(folder)}; }
CBrimsel::Done CBrimsel::OpenExplorer(std::string path) { return {files->OpenExplorer(path) ? S_OK : S_FALSE, {}}; }

// Event searches and the system log.
CBrimsel::Done CBrimsel::SearchEvent(std::string url, std::string user, std::string password) {
    // The time settings are read at the call. Results do not come back from here but as notes
    // through the event path the search object was built with.
    search->SearchEvent(url, user, password, Times());
    return {};
}
CBrimsel::Done CBrimsel::SearchEvent2(std::string url, std::string user, std::string password) {
    search->SearchEvent2(url, user, password, Times());
    return {};
}
CBrimsel::Done CBrimsel::MultiSearchEvent(std::string nvrId, std::string url, std::string user, std::string password) {
    search->MultiSearchEvent(nvrId, url, user, password, Times());
    return {};
}
CBrimsel::Done CBrimsel::MultiSearchEvent2(std::string nvrId, std::string url, std::string user,
                                           std::string password) {
    search->MultiSearchEvent2(nvrId, url, user, password, Times());
    return {};
}
CBrimsel::Done CBrimsel::StopSearchEvent() {
    search->StopSearchEvent();
    return {};
}
CBrimsel::Done CBrimsel::SearchSystemLog(std::string url, std::string user, std::string password) {
    systemLog->SearchSystemLog(url, user, password, Times());
    return {};
}
CBrimsel::Done CBrimsel::StopSearchSystemLog() {
    systemLog->StopSearchSystemLog();
    return {};
}
// The log file's name is resolved as every file member resolves one: a
// relative name under the current drive's root.
CBrimsel::Done CBrimsel::WriteSystemLog(std::string url, std::string user, std::string password,
                                        std::string fileName) {
    const std::string local = LocalPath(fileName, files->CurrentDrive());
    // A false result becomes S_FALSE, which is still a success code in COM, so a caller testing
    // only for failure will not notice it.
    return {systemLog->WriteSystemLog(url, user, password, local, Times()) ? S_OK : S_FALSE, {}};
}
CBrimsel::Done CBrimsel::WriteSystemLog2(std::string url, std::string user, std::string password,
                                         std::string fileName, std::string product) {
    const std::string local = LocalPath(fileName, files->CurrentDrive());
    return {systemLog->WriteSystemLog2(url, user, password, local, product, Times()) ? S_OK : S_FALSE, {}};
}
CBrimsel::Done CBrimsel::StopWriteSystemLog() {
    systemLog->StopWriteSystemLog();
    return {};
}

// ---- The dispatch table ----

namespace {

using C = CBrimsel;

// Ids run without a gap from 0x1 to 0x3f, in the order of the header's declarations. A page may
// use the name or the id, so both are fixed: the strings are the public spelling, as in
// "isExistsFile" for IsExistsFile, and a new member takes the next id at the end. A property's
// getter and putter share one row and one id, and the kind passed to Invoke tells them apart.
constexpr DispatchMember<C> kMembers[] = {
    MethodRow<&C::ReadXMLFile>(0x1, "ReadXMLFile"),
    MethodRow<&C::WriteXmlFile>(0x2, "WriteXmlFile"),
    Property<&C::GetVersion, &C::PutVersion>(0x3, "Version"),
    MethodRow<&C::OpenFileDialog>(0x4, "OpenFileDialog"),
    MethodRow<&C::GetFolderPath>(0x5, "GetFolderPath"),
    MethodRow<&C::OpenFolderDialog>(0x6, "OpenFolderDialog"),
    MethodRow<&C::StartEventReceive>(0x7, "StartEventReceive"),
    MethodRow<&C::StopEventReceive>(0x8, "StopEventReceive"),
    MethodRow<&C::PlaySystemSound>(0x9, "PlaySystemSound"),
    MethodRow<&C::ShowLocalTIme>(0xa, "ShowLocalTIme"),
    MethodRow<&C::EnableCPUDetection>(0xb, "EnableCPUDetection"),
    MethodRow<&C::DisableCPUDetection>(0xc, "DisableCPUDetection"),
    MethodRow<&C::SetCPULimit>(0xd, "SetCPULimit"),
    MethodRow<&C::SearchEvent>(0xe, "SearchEvent"),
    MethodRow<&C::ConvertVideo>(0xf, "ConvertVideo"),
    MethodRow<&C::GetAudioTokenStatus>(0x10, "GetAudioTokenStatus"),
    MethodRow<&C::InitJoystick>(0x11, "InitJoystick"),
    MethodRow<&C::ExInitJoystick>(0x12, "ExInitJoystick"),
    MethodRow<&C::CheckFolderPath>(0x13, "CheckFolderPath"),
    MethodRow<&C::StopConvert>(0x14, "StopConvert"),
    MethodRow<&C::SearchSystemLog>(0x15, "SearchSystemLog"),
    MethodRow<&C::StopSearchEvent>(0x16, "StopSearchEvent"),
    MethodRow<&C::StopSearchSystemLog>(0x17, "StopSearchSystemLog"),
    MethodRow<&C::IsExistsFile>(0x18, "isExistsFile"),
    MethodRow<&C::WriteSystemLog>(0x19, "WriteSystemLog"),
    MethodRow<&C::StopWriteSystemLog>(0x1a, "StopWriteSystemLog"),
    MethodRow<&C::UTCToDateString>(0x1b, "UTCToDateString"),
    MethodRow<&C::DateStringToUTC>(0x1c, "DateStringToUTC"),
    MethodRow<&C::EnableDaylightSaving>(0x1d, "EnableDaylightSaving"),
    MethodRow<&C::CreateFolder>(0x1e, "CreateFolder"),
    MethodRow<&C::UploadImage>(0x1f, "UploadImage"),
    MethodRow<&C::MultiSearchEvent>(0x20, "MultiSearchEvent"),
    MethodRow<&C::AddAudioTransferSource>(0x21, "AddAudioTransferSource"),
    MethodRow<&C::StartAudioTransfer>(0x22, "StartAudioTransfer"),
    MethodRow<&C::StopAudioTransfer>(0x23, "StopAudioTransfer"),
    MethodRow<&C::StopAllAudioTransfer>(0x24, "StopAllAudioTransfer"),
    MethodRow<&C::GetNearTime>(0x25, "GetNearTime"),
    Property<&C::GetOSVersion, &C::PutOSVersion>(0x26, "OSVersion"),
    MethodRow<&C::ReadRegistry>(0x27, "ReadRegistry"),
    MethodRow<&C::PlayLocalSound>(0x28, "PlayLocalSound"),
    MethodRow<&C::SystemBackup>(0x29, "SystemBackup"),
    MethodRow<&C::SystemRestore>(0x2a, "SystemRestore"),
    MethodRow<&C::OpenExplorer>(0x2b, "OpenExplorer"),
    MethodRow<&C::StartEventReceive2>(0x2c, "StartEventReceive2"),
    MethodRow<&C::ConvertVideo2>(0x2d, "ConvertVideo2"),
    MethodRow<&C::WriteSystemLog2>(0x2e, "WriteSystemLog2"),
    MethodRow<&C::DecodeBase64>(0x2f, "DecodeBase64"),
    MethodRow<&C::EncodeBase64>(0x30, "EncodeBase64"),
    MethodRow<&C::SendImage>(0x31, "SendImage"),
    MethodRow<&C::AsyncSendURLCommand>(0x32, "AsyncSendURLCommand"),
    MethodRow<&C::ConvertVideo3>(0x33, "ConvertVideo3"),
    MethodRow<&C::PlayAudioFile>(0x34, "PlayAudioFile"),
    MethodRow<&C::ConvertVideo4>(0x35, "ConvertVideo4"),
    MethodRow<&C::ConvertVideo5>(0x36, "ConvertVideo5"),
    MethodRow<&C::SearchDevice>(0x37, "SearchDevice"),
    MethodRow<&C::StopSearchDevice>(0x38, "StopSearchDevice"),
    MethodRow<&C::SearchEvent2>(0x39, "SearchEvent2"),
    MethodRow<&C::MultiSearchEvent2>(0x3a, "MultiSearchEvent2"),
    MethodRow<&C::UTCToDateString2>(0x3b, "UTCToDateString2"),
    MethodRow<&C::SnapshotFile>(0x3c, "SnapshotFile"),
    MethodRow<&C::SnapshotBuffer>(0x3d, "SnapshotBuffer"),
    MethodRow<&C::ReadRegedit>(0x3e, "ReadRegedit"),
    MethodRow<&C::ConvertVideo6>(0x3f, "ConvertVideo6"),
};
// 63 is 0x3f, the last id, so a row dropped or added by accident stops the build.
static_assert(std::size(kMembers) == 63);
static_assert(MembersAreDistinct(kMembers));

}  // namespace

std::span<const DispatchMember<CBrimsel>> BrimselMembers() { return kMembers; }

// Looks the name up in the same table Invoke uses, so an id obtained here leads to the matching
// member.
HRESULT CBrimsel::GetIDOfName(std::string_view name, DISPID* id) { return FindMemberId<CBrimsel>(kMembers, name, id); }

bool CBrimsel::MethodReturnsNothing(DISPID id) const { return ReturnsNothing<CBrimsel>(kMembers, id); }

// Finds the member by id, converts the arguments and calls it on this control. Exceptions end here
// as HRESULTs, because callers of a dispatch interface expect a code and not a C++ exception. The
// bad_alloc handler has to stay ahead of the catch-all to keep its own code.
HRESULT CBrimsel::Invoke(DISPID id, uint32_t kind, std::span<const Variant> arguments, Variant* result) {
    try {
        return InvokeMemberOf<CBrimsel>(kMembers, *this, id, kind, arguments, result);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return DISP_E_EXCEPTION;
    }
}

}  // namespace korvane
