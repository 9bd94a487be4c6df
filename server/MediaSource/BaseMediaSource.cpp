// Media sources (see BaseMediaSource.h).
#include "MediaSource/BaseMediaSource.h"

#include <cerrno>
#include <cstdio>

#include "platform/Debug.h"

CBaseMediaSource::CBaseMediaSource(platform::iocp::CompletionObject* io, uint32_t serviceId, std::string name)
    : CMyObject(serviceId), ioObject(io), name(std::move(name)), frames(kFrameLimit), commands(kCommandLimit) {
    frames.SetTarget(io, id, serviceId);
    commands.SetTarget(io, id, serviceId);
}

void CBaseMediaSource::CloseSource() {
    platform::CScopeLockEx guard(sourceLock, __FILE__, __LINE__);
    if (!ioObject) return;
    closing = true;
    if (!ioObject->PostMessage(id, parentId, platform::iocp::kMsgRecv, 0)) {
        int err = errno;
        char text[256];
        std::snprintf(text, sizeof text, "uErrCode:0x%08x %d, %s-%d", static_cast<unsigned>(err), err, __FILE__,
                      __LINE__);
        platform::MessageBox(text);
    }
}

PushResult CBaseMediaSource::PushFrame(int32_t type, const void* bytes, uint32_t length) {
    return frames.PushData(type, bytes, length);
}

void CBaseMediaSource::RearmFrames() {
    platform::CScopeLockEx guard(sourceLock, __FILE__, __LINE__);
    if (!closing) frames.Rearm();
}

PushResult CBaseMediaSource::PushCommand(uint32_t code, const void* record, uint32_t length) {
    return commands.PushCommandData(static_cast<int32_t>(code), record, length);
}

void CBaseMediaSource::RearmCommands() {
    platform::CScopeLockEx guard(sourceLock, __FILE__, __LINE__);
    commands.Rearm();
}

int CBaseMediaSource::AddClient(uint32_t clientId) {
    platform::CScopeLockEx guard(sourceLock, __FILE__, __LINE__);
    clients.insert(clientId);
    return 1;
}

int CBaseMediaSource::RemoveClient(uint32_t clientId) {
    platform::CScopeLockEx guard(sourceLock, __FILE__, __LINE__);
    return clients.erase(clientId) ? 1 : 0;
}

size_t CBaseMediaSource::GetClientCount() const {
    platform::CScopeLockEx guard(sourceLock, __FILE__, __LINE__);
    return clients.size();
}
