// Server event receiving (see EventReceiver.h).
#include "utility/events/EventReceiver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/LocalTime.h"
#include "base/MediaRecords.h"
#include "engine/XFactory.h"
#include "engine/kinds/SourceKinds.h"
#include "platform/system/Debug.h"
#include "utility/events/MessageCut.h"

namespace korvane::events {

namespace {

// Keeps one message stream to a server alive on worker threads and collects its converted messages
// into a JSON batch that the window thread takes. The first run opens the channel and reads it;
// after a loss, or when no connection came about, it hands over to the reconnect thread, which
// takes over the channel. Each message passes through SendEvent into the pending text, and a note
// or the batch timer makes the window ask for it with TakeBatch. Atomic flags end the loops, and
// three locks guard the target, the pending text and the channel.
constexpr char kBatchStart[] = "{\"log\":[{";
// The start and the joint each open an object that nothing here closes, so the converted fields
// must bring their own closing brace.
constexpr char kBatchJoint[] = ",{";
constexpr char kBatchEnd[] = "],\"pageCount\":\"1\",\"recordCount\":\"1\"}";
constexpr auto kPass = std::chrono::milliseconds(200);
constexpr auto kReconnectStep = std::chrono::milliseconds(100);

uint64_t SteadyMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

int64_t UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A text into a fixed field, cut to fit with its terminating zero.
template <size_t N>
void Fill(char (&field)[N], const std::string& text) {
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The decimal number a text starts with (after blanks and a sign); 0 without digits.
int32_t LeadingNumber(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    int64_t value = 0;
    // Clamping at every digit keeps the product far inside 64 bits however long the text is. "
    // -12ab" gives -12, and "99999999999" gives 2147483647.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), INT32_MAX);
    return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

ZoneReading ReadLocalZone() {
    // The zone observes daylight saving when either half of the year has it.
    const int64_t now = UnixSeconds();
    const base::ZoneState here = base::LocalZoneAt(now);
    // 182 days is about half a year, so one of the two readings falls into the summer half on
    // either hemisphere.
    const base::ZoneState later = base::LocalZoneAt(now + 182 * 24 * 3600);
    return {here.standardOffsetMinutes * 60, here.daylight || later.daylight};
}

CEventReceiver::CEventReceiver(IEventPath& path, ReceiverSettings given) : path(path), settings(std::move(given)) {
    if (!settings.nowMs) settings.nowMs = SteadyMs;
    if (!settings.nowSeconds) settings.nowSeconds = UnixSeconds;
    if (!settings.readZone) settings.readZone = ReadLocalZone;
    // Watch divides by this number, so zero is raised to one, which means a check on every pass.
    if (settings.zoneCheckPasses == 0) settings.zoneCheckPasses = 1;
    if (!settings.makeChannel)
        settings.makeChannel = [] { return engine::CreateAdapter(2, engine::kinds::kMediaMessageChannel, 0); };
}

CEventReceiver::~CEventReceiver() { Stop(); }

std::string CEventReceiver::Start(const std::string& server, int32_t port, const std::string& account,
                                  const std::string& password) {
    // Zero makes SendEvent notify the window for each converted message. The time format of an
    // earlier Start2 stays in force.
    timerPeriod = 0;
    StartCommon(server, port, account, password);
    return {};
}

std::string CEventReceiver::Start2(const std::string& server, int32_t port, const std::string& account,
                                   const std::string& password, const std::string& timeFormat, int16_t timerMs) {
    {
        std::lock_guard lock(targetLock);
        form.timeFormat = LeadingNumber(timeFormat);
    }
    timerPeriod = timerMs;
    StartCommon(server, port, account, password);
    return {};
}

void CEventReceiver::StartCommon(const std::string& server, int32_t port, const std::string& account,
                                 const std::string& password) {
    {
        std::lock_guard lock(targetLock);
        target = {server, account, password, port};
        // Raised under the same lock as the new target, so OpenChannel copies an address and the
        // generation that belongs to it.
        ++targetGeneration;
    }
    // A start while a run or a reconnect goes on only replaces the target,
    // which the next connection attempt takes.
    if (firstRunning || reconnectRunning) return;
    // The flags go up before the threads start, because both loops test them at once and would
    // otherwise end immediately. If the thread cannot start, firstRunning falls back so that a
    // later start can try again.
    firstRunning = true;
    receiveWanted = true;
    watcherWanted = true;
    watcher.Start(this, &CEventReceiver::Watch);  // refused while one runs
    if (!firstRun.Start(this, &CEventReceiver::FirstRun)) firstRunning = false;
}

FormSettings CEventReceiver::Form() const {
    std::lock_guard lock(targetLock);
    return form;
}

void CEventReceiver::ShowLocalTime(int32_t enable) {
    std::lock_guard lock(targetLock);
    form.showLocalTime = enable != 0;
}

bool CEventReceiver::Going() const { return receiveWanted && !path.Closing(); }

void CEventReceiver::RestartTimer() {
    if (settings.timer && timerPeriod > 0) settings.timer->StartBatchTimer(static_cast<uint32_t>(timerPeriod.load()));
}

// With `connect` false the channel is only made and configured, and Reconnect connects it when the
// delay is over. The pointer is overwritten here, so Reconnect closes the old channel before each
// call.
bool CEventReceiver::OpenChannel(bool connect) {
    media::MediaConfig config{};
    config.mediaType = engine::kinds::kMediaMessageChannel;
    {
        std::lock_guard lock(targetLock);
        Fill(config.host, target.server);
        Fill(config.user, target.account);
        Fill(config.password, target.password);
        config.httpPort = target.port;
        channelGeneration = targetGeneration;
    }
    Fill(config.path, "/Media/Message");
    config.connectTimeout = 5;
    engine::CBasADPObject* made = settings.makeChannel();
    {
        std::lock_guard lock(channelLock);
        channel = made;
    }
    if (!channel) return false;
    channel->XSetMediaConfig4(&config);
    return !connect || Connect();
}

bool CEventReceiver::Connect() {
    if (!channel->XConnect() || !channel->XStartStreaming()) return false;
    // `streaming` is set only once the stream is open. A stop that came just before finds it false
    // and wakes nothing, but it has already cleared receiveWanted, so ReceiveLoop ends before its
    // first read.
    std::lock_guard lock(channelLock);
    streaming = true;
    return true;
}

bool CEventReceiver::TargetChanged() const {
    std::lock_guard lock(targetLock);
    return channelGeneration != targetGeneration;
}

void CEventReceiver::CloseChannel() {
    {
        // Held through the delete, so that RequestStop on another thread cannot call into a
        // channel that is being destroyed.
        std::lock_guard lock(channelLock);
        if (!channel) return;
        streaming = false;
        channel->XStopStreaming();
        channel->XDisconnect();
        delete channel;
        channel = nullptr;
    }
    if (settings.timer) settings.timer->StopBatchTimer();
}

void CEventReceiver::DropPending() {
    std::lock_guard lock(pendingLock);
    pending.clear();
    // Cleared together with the text, since SendEvent and TakeBatch judge by the count alone
    // whether a batch has begun.
    pendingCount = 0;
}

void CEventReceiver::FirstRun() {
    RestartTimer();
    if (OpenChannel(true)) {
        SendOwn(Own::Connect);
        if (!ReceiveLoop()) {
            firstRunning = false;
            return;
        }
    }
    // Reached after a lost link and after a failed first connection alike; a stop fails this test
    // and starts no reconnect.
    if (Going()) {
        SendOwn(Own::Loss);
        // Marked before the first run ends, so a stop never sees neither running.
        reconnectRunning = true;
        if (!reconnect.Start(this, &CEventReceiver::Reconnect)) reconnectRunning = false;
    }
    firstRunning = false;
}

void CEventReceiver::Reconnect() {
    CloseChannel();
    DropPending();
    RestartTimer();
    OpenChannel(false);
    // Counting from now makes the first attempt wait the full delay too. The wait is slept in 100
    // ms steps so that a stop is noticed soon.
    uint64_t lastAttempt = settings.nowMs();
    while (channel && Going()) {
        if (settings.nowMs() - lastAttempt < settings.reconnectDelayMs) {
            std::this_thread::sleep_for(kReconnectStep);
            continue;
        }
        if (TargetChanged()) {
            // Started again meanwhile: this attempt goes to the new address with the new credentials.
            CloseChannel();
            RestartTimer();
            if (!OpenChannel(false)) break;
        }
        if (Connect()) {
            SendOwn(Own::Recovery);
            if (!ReceiveLoop()) {
                reconnectRunning = false;
                return;
            }
            CloseChannel();
            DropPending();
            RestartTimer();
            // The result is not needed: without a channel the loop condition ends the
            // reconnecting.
            OpenChannel(false);
        }
        lastAttempt = settings.nowMs();
        // Sent after every failed attempt as well as after a lost link, so a server that stays
        // away yields one ServerLoss per attempt.
        SendOwn(Own::Loss);
    }
    reconnectRunning = false;
}

// True covers silence, a lost link and a stop; the callers tell them apart with Going.
bool CEventReceiver::ReceiveLoop() {
    SilenceWatch silence(settings.silenceLimitMs);
    while (receiveWanted) {
        if (path.Closing()) return false;
        int type = 0;
        media::FrameHeader* frame = nullptr;
        int capacity = 0;
        // Read in place: the copying read refuses a message longer than the
        // caller's buffer as if the link were gone.
        const int got = channel->XGetNextFrame2(&type, &frame, &capacity);
        if (got > 0 && frame) {
            const std::string_view message(reinterpret_cast<const char*>(frame), static_cast<size_t>(got));
            if (message.size() <= kMessageLimit)
                SendEvent(message);
            else
                SendEvent(CutMessage(message));
            silence.Heard();
        } else if (got == 0 || got == -2) {
            // The first empty fetch only starts the clock. With a limit of 30000, empty fetches
            // from 1000 on end the loop at 31000, unless a message resets it in between.
            if (silence.Quiet(settings.nowMs())) break;
        } else {
            break;
        }
    }
    return true;
}

void CEventReceiver::SendOwn(Own kind) {
    // Indexed by the value of Own, so the order must match that enum.
    static constexpr const char* kIds[] = {"ServerConnect", "ServerLoss", "ServerRecovery"};
    if (!Going()) return;
    char text[1024];
    std::snprintf(text, sizeof text, "<Message type=\"Event\" Time=\"%lld\"><Event type=\"Event\" id=\"%s\"/></Message>",
                  static_cast<long long>(settings.nowSeconds()), kIds[static_cast<int>(kind)]);
    // Takes the same way as a server message, so it is converted and batched in order with the
    // others.
    SendEvent(text);
}

void CEventReceiver::SendEvent(std::string_view text) {
    FormSettings now;
    {
        // The settings are copied out so that this lock is not held while the message is
        // converted.
        std::lock_guard lock(targetLock);
        now = form;
    }
    bool converted = false;
    {
        std::lock_guard lock(pendingLock);
        const char* joint = kBatchJoint;
        if (pendingCount == 0) {
            pending.clear();
            joint = kBatchStart;
        }
        formFields.clear();  // kept between messages, so a steady stream allocates nothing new
        // The converter raises a copy, so a rejected message or one without fields leaves the
        // pending count as it was. It runs under pendingLock and must not call TakeBatch, which
        // takes the same lock.
        int32_t count = pendingCount;
        converted = settings.form && settings.form(text, now, formFields, count);
        // A message dropped past the limit of undelivered events converts
        // to nothing and leaves no joint either.
        if (converted && !formFields.empty()) {
            pending += joint;
            pending += formFields;
            pendingCount = count;
        }
    }
    if (!converted) {
        platform::DebugOutput("\nSendEvent - fnXmlParsing failed!!\n");
        return;
    }
    // Sent after pendingLock is released, because the window answers with TakeBatch, which needs
    // it. With a batch period the note comes from OnBatchTimer instead.
    if (timerPeriod == 0 && Going()) path.Send(Note::EventReceive, {}, 0);
}

std::optional<std::string> CEventReceiver::TakeBatch() {
    std::string batch;
    {
        std::lock_guard lock(pendingLock);
        // Several notes may be answered by one batch; the later ones find the count at zero and
        // get nothing.
        if (pendingCount == 0) return std::nullopt;
        pending += kBatchEnd;
        // The swap leaves the pending text empty, and the zero count makes the next message open a
        // new envelope.
        batch.swap(pending);
        pendingCount = 0;
    }
    if (path.Closing()) return std::nullopt;
    return batch;
}

void CEventReceiver::OnBatchTimer() {
    if (Going()) path.Send(Note::EventReceive, {}, 0);
}

void CEventReceiver::Watch() {
    // With 16 passes of 200 ms the checks fall on passes 15, 31 and so on: about 3 seconds after
    // the start, then every 3.2 seconds.
    uint32_t pass = 0;
    while (watcherWanted) {
        std::this_thread::sleep_for(kPass);
        // The first check after passes - 1 passes, then one every `passes`.
        if (++pass % settings.zoneCheckPasses != (settings.zoneCheckPasses - 1) % settings.zoneCheckPasses) continue;
        const ZoneReading zone = settings.readZone();
        const int16_t daylight = zone.observesDaylight ? 1 : 0;
        // Both last values begin at -1, which no daylight reading equals, so the first check
        // always counts as a change. They outlive a stop, so a restart in the same zone reports
        // nothing.
        if (zone.offsetSeconds == lastOffset && daylight == lastDaylight) continue;
        lastOffset = zone.offsetSeconds;
        lastDaylight = daylight;
        if (!path.Closing()) path.Send(Note::TimeZone, daylight ? "1" : "0", daylight);
    }
}

void CEventReceiver::RequestStop() {
    watcherWanted = false;
    // Cleared before the stream is stopped, so that the woken thread sees a stop and not a loss to
    // reconnect from.
    receiveWanted = false;
    // A read waiting on the server returns now rather than at its time-out.
    std::lock_guard lock(channelLock);
    if (channel && streaming) channel->XStopStreaming();
}

void CEventReceiver::Stop() {
    // Always all of it, whatever state a run or a reconnect is in.
    RequestStop();
    // Waited for before the reconnect thread, which the first run may still start just before it
    // ends. Only when both are done does CloseChannel delete the channel they read.
    firstRun.Wait();
    reconnect.Wait();
    watcher.Wait();
    firstRunning = false;
    reconnectRunning = false;
    CloseChannel();
    // CloseChannel returns early without a channel and then leaves the timer alone, though
    // FirstRun starts it before a channel exists.
    if (settings.timer) settings.timer->StopBatchTimer();
}

}  // namespace korvane::events
