// The media source registry (see MediaSourceBin.h).
#include "MediaSource/MediaSourceBin.h"

#include <strings.h>
#include <thread>

#include "MediaSource/MessageSource.h"

namespace {

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void CMediaSourceBin::SetIoObject(platform::iocp::CompletionObject* io) {
    platform::CScopeLockEx guard(binLock, __FILE__, __LINE__);
    ioObject = io;
}

platform::iocp::CompletionObject* CMediaSourceBin::IoObject() const {
    platform::CScopeLockEx guard(binLock, __FILE__, __LINE__);
    return ioObject;
}

void CMediaSourceBin::SetMessageServiceId(uint32_t id) {
    platform::CScopeLockEx guard(binLock, __FILE__, __LINE__);
    messageServiceId = id;
}

uint32_t CMediaSourceBin::MessageServiceId() const {
    platform::CScopeLockEx guard(binLock, __FILE__, __LINE__);
    return messageServiceId;
}

std::unique_ptr<CBaseMediaSource> CMediaSourceBin::MakeSource(std::string_view name) {
    // Each source kind is made here by its name.
    if (SameName(name, kMessageSourceName)) return std::make_unique<CMessageSource>(ioObject, messageServiceId);
    return nullptr;
}

CBaseMediaSource* CMediaSourceBin::AcquireByName(std::string_view name, bool create) {
    platform::CScopeLockEx guard(binLock, __FILE__, __LINE__);
    for (auto& [id, entry] : sources) {
        if (SameName(entry.source->Name(), name)) {
            ++entry.count;
            return entry.source.get();
        }
    }
    if (!create) return nullptr;
    auto source = MakeSource(name);
    if (!source) return nullptr;
    CBaseMediaSource* raw = source.get();
    source->StartSource();
    raw->RearmCommands();
    raw->RearmFrames();
    sources.emplace(raw->Id(), Entry{std::move(source), 1});
    return raw;
}

CBaseMediaSource* CMediaSourceBin::AcquireSource(uint32_t id) {
    platform::CScopeLockEx guard(binLock, __FILE__, __LINE__);
    auto it = sources.find(id);
    if (it == sources.end()) return nullptr;
    ++it->second.count;
    return it->second.source.get();
}

void CMediaSourceBin::ReleaseSource(uint32_t id) {
    platform::CScopeLockEx guard(binLock, __FILE__, __LINE__);
    auto it = sources.find(id);
    if (it != sources.end()) --it->second.count;
}

void CMediaSourceBin::RemoveAllSources() {
    for (;;) {
        std::unique_ptr<CBaseMediaSource> doomed;
        {
            platform::CScopeLockEx guard(binLock, __FILE__, __LINE__);
            if (sources.empty()) return;
            for (auto it = sources.begin(); it != sources.end(); ++it) {
                if (it->second.count <= 0) {
                    doomed = std::move(it->second.source);
                    sources.erase(it);
                    break;
                }
            }
        }
        if (doomed) doomed->StopSource();
        else std::this_thread::yield();
    }
}

size_t CMediaSourceBin::Count() const {
    platform::CScopeLockEx guard(binLock, __FILE__, __LINE__);
    return sources.size();
}
