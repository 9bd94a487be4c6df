// Media sources (see BaseMediaSource.h).
#include "server/MediaSource/BaseMediaSource.h"

#include <cstdio>

#include "platform/system/Debug.h"

namespace wall {

// Holds what a media source needs to pass messages on: a bounded queue of frames, one of commands,
// and the id sets of clients, sinks and upstream sources. Producers push into the queues, which
// are aimed at the source's id and its service; the consumer pops and rearms them. The sets, the
// state and the closing flag share sourceLock, while pushes rely on the queue's own lock. That
// lock is held from the bound test through the insertion, so two producers finding 1023 of 1024
// frames cannot both get in.
PushResult CBoundedFrameQueue::PushData(int32_t type, const void* bytes, uint32_t length) {
    platform::CScopeLockEx guard(queueLock);
    if (static_cast<int32_t>(items.size()) >= bound) return PushResult::Dropped;
    return CFrameQueue::PushData(type, bytes, length);
}

// With the bound of 4096, a kCmdAddSubscriber that finds 4096 records waiting is dropped, while a
// kCmdSubscriberGone still goes in, so the count can pass the bound.
PushResult CBoundedCommandQueue::PushCommandData(int32_t type, const void* bytes, uint32_t length) {
    platform::CScopeLockEx guard(queueLock);
    // A departure is never refused: each session sends one, so the caps on
    // connections bound them, and one lost would leave the source holding
    // the session until its next delivery (a crowd leaving at once would
    // leave thousands behind, to be found dead by the next event).
    if (static_cast<int32_t>(items.size()) >= bound && type != kCmdSubscriberGone) return PushResult::Dropped;
    return CCommandQueue::PushCommandData(type, bytes, length);
}

CBaseMediaSource::CBaseMediaSource(platform::iocp::CompletionObject* io, uint32_t serviceId)
    : CMyObject(serviceId),
      ioObject(io),
      frames(kFrameLimit, kFrameBound),
      commands(kCommandLimit, kCommandBound) {
    frames.SetTarget(io, id, serviceId);
    commands.SetTarget(io, id, serviceId);
}

CBaseMediaSource::~CBaseMediaSource() {
    platform::CScopeLockEx guard(sourceLock);
    clients.clear();
    sinks.clear();
    upstreams.clear();
    frames.Clear();
    commands.Clear();
}

// The queues were given the id as a value of their own, so they must be aimed again; otherwise
// their wake-ups would go on naming the old id.
void CBaseMediaSource::SetId(uint32_t newId) {
    CMyObject::SetId(newId);
    frames.SetTarget(ioObject, newId, parentId);
    commands.SetTarget(ioObject, newId, parentId);
}

void CBaseMediaSource::SetSourceState(int32_t state) {
    platform::CScopeLockEx guard(sourceLock);
    sourceState = state;
}

int32_t CBaseMediaSource::GetSourceState() const {
    platform::CScopeLockEx guard(sourceLock);
    return sourceState;
}

void CBaseMediaSource::SetSourceNumber(int32_t number) {
    platform::CScopeLockEx guard(sourceLock);
    sourceNumber = number;
}

int32_t CBaseMediaSource::GetSourceNumber() const {
    platform::CScopeLockEx guard(sourceLock);
    return sourceNumber;
}

// Only marks the source and posts a message to its service; nothing is freed here. Without a
// completion object it does nothing, and IsClosing stays false.
void CBaseMediaSource::CloseSource() {
    platform::CScopeLockEx guard(sourceLock);
    if (!ioObject) return;
    // Set before the post, so that a worker woken by it already sees the source as closing. It
    // stays set even when the post fails.
    closing = true;
    if (!ioObject->PostMessage(id, parentId, platform::iocp::kMsgRecv, 0)) {
        // A post fails only when the completion object is closing or no
        // longer knows the source; there is no system error to report.
        char text[256];
        std::snprintf(text, sizeof text, "close of source %u not posted (closing or gone), %s-%d", id, __FILE__,
                      __LINE__);
        platform::MessageBox(text);
    }
}

bool CBaseMediaSource::IsClosing() const {
    platform::CScopeLockEx guard(sourceLock);
    return closing;
}

void CBaseMediaSource::SetDescription(std::string text) {
    platform::CScopeLockEx guard(sourceLock);
    description = std::move(text);
}

void CBaseMediaSource::SetName(std::string text) {
    platform::CScopeLockEx guard(sourceLock);
    name = std::move(text);
}

std::string CBaseMediaSource::Name() const {
    platform::CScopeLockEx guard(sourceLock);
    return name;
}

PushResult CBaseMediaSource::PushFrame(int32_t type, const void* bytes, uint32_t length) {
    return frames.PushData(type, bytes, length);
}

// Tests the flag under the lock CloseSource sets it under, so no frame rearm follows once a close
// has begun.
void CBaseMediaSource::RearmFrames() {
    platform::CScopeLockEx guard(sourceLock);
    if (!closing) frames.Rearm();
}

// The code doubles as the queue's record type, so this argument, not the code inside the record,
// decides whether a full queue still accepts it.
PushResult CBaseMediaSource::PushCommand(uint32_t code, const void* record, uint32_t length) {
    return commands.PushCommandData(static_cast<int32_t>(code), record, length);
}

// Unlike RearmFrames, this ignores the closing flag, so commands such as departures can still be
// rearmed during a close.
void CBaseMediaSource::RearmCommands() {
    platform::CScopeLockEx guard(sourceLock);
    commands.Rearm();
}

// Answers 1 for an id that is already there too, unlike AddSink, which answers 0 for a repeat.
int CBaseMediaSource::AddClient(uint32_t clientId) {
    platform::CScopeLockEx guard(sourceLock);
    clients.insert(clientId);
    return 1;
}

// Answers 1 only to the call that really took the id out; a repeated removal gets 0.
int CBaseMediaSource::RemoveClient(uint32_t clientId) {
    platform::CScopeLockEx guard(sourceLock);
    return clients.erase(clientId) ? 1 : 0;
}

// Hands out a copy, so the caller can walk it without holding sourceLock; ids may come or go
// meanwhile.
int CBaseMediaSource::GetClients(IdSet& out) const {
    platform::CScopeLockEx guard(sourceLock);
    out = clients;
    return 1;
}

// Replaces what `out` held; the ids come in ascending order, as the set keeps them.
void CBaseMediaSource::GetClients(std::vector<uint32_t>& out) const {
    platform::CScopeLockEx guard(sourceLock);
    out.assign(clients.begin(), clients.end());
}

size_t CBaseMediaSource::GetClientCount() const {
    platform::CScopeLockEx guard(sourceLock);
    return clients.size();
}

int CBaseMediaSource::AddSink(uint32_t sourceId) {
    platform::CScopeLockEx guard(sourceLock);
    return sinks.insert(sourceId).second ? 1 : 0;
}

int CBaseMediaSource::RemoveSink(uint32_t sourceId) {
    platform::CScopeLockEx guard(sourceLock);
    return sinks.erase(sourceId) ? 1 : 0;
}

int CBaseMediaSource::GetSinks(IdSet& out) const {
    platform::CScopeLockEx guard(sourceLock);
    out = sinks;
    return 1;
}

void CBaseMediaSource::GetSinks(std::vector<uint32_t>& out) const {
    platform::CScopeLockEx guard(sourceLock);
    out.assign(sinks.begin(), sinks.end());
}

size_t CBaseMediaSource::GetSinkCount() const {
    platform::CScopeLockEx guard(sourceLock);
    return sinks.size();
}

int CBaseMediaSource::AddUpstream(uint32_t sourceId) {
    platform::CScopeLockEx guard(sourceLock);
    upstreams.insert(sourceId);
    return 1;
}

int CBaseMediaSource::GetUpstreams(IdSet& out) const {
    platform::CScopeLockEx guard(sourceLock);
    out = upstreams;
    return 1;
}

int CBaseMediaSource::RemoveUpstream(uint32_t sourceId) {
    platform::CScopeLockEx guard(sourceLock);
    return upstreams.erase(sourceId) ? 1 : 0;
}

// By default a notice from a peer closes this source, whatever number or state it carries.
void CBaseMediaSource::OnSourceNotice(uint32_t, int32_t, int32_t) { CloseSource(); }

}  // namespace wall
