// The registry of media sources by id and by name, with reference counts,
// and the scoped lookup that finds (or creates) a source by name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "MediaSource/BaseMediaSource.h"
#include "platform/ScopeLock.h"
#include "platform/iocp/Iocp.h"

inline constexpr const char* kMessageSourceName = "//Message";

class CMediaSourceBin {
public:
    CMediaSourceBin() = default;
    ~CMediaSourceBin() { RemoveAllSources(); }
    CMediaSourceBin(const CMediaSourceBin&) = delete;
    CMediaSourceBin& operator=(const CMediaSourceBin&) = delete;

    void SetIoObject(platform::iocp::CompletionObject* io);
    platform::iocp::CompletionObject* IoObject() const;
    void SetMessageServiceId(uint32_t id);
    uint32_t MessageServiceId() const;

    // A reference to the source named `name` (compared ignoring case), made
    // when missing and `create` is set; null otherwise.
    CBaseMediaSource* AcquireByName(std::string_view name, bool create);
    CBaseMediaSource* AcquireSource(uint32_t id);
    void ReleaseSource(uint32_t id);
    void RemoveAllSources();
    size_t Count() const;

private:
    std::unique_ptr<CBaseMediaSource> MakeSource(std::string_view name);

    struct Entry {
        std::unique_ptr<CBaseMediaSource> source;
        int32_t count;
    };
    mutable platform::CriticalSection binLock;  // guards everything below
    std::map<uint32_t, Entry> sources;
    platform::iocp::CompletionObject* ioObject = nullptr;
    uint32_t messageServiceId = 0;
};

class CMediaSourceOperator {
public:
    CMediaSourceOperator(CMediaSourceBin& bin, std::string_view name, bool create)
        : bin(bin), source(bin.AcquireByName(name, create)) {}
    ~CMediaSourceOperator() {
        if (source) bin.ReleaseSource(source->Id());
    }
    CMediaSourceOperator(const CMediaSourceOperator&) = delete;
    CMediaSourceOperator& operator=(const CMediaSourceOperator&) = delete;

    CBaseMediaSource* Get() const { return source; }

private:
    CMediaSourceBin& bin;
    CBaseMediaSource* source;
};
