// A recording stand-in for the I/O-completion object: posted messages and
// started sends are kept for the test to inspect; nothing runs by itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/iocp/CompletionObject.h"

class FakeIo : public platform::iocp::CompletionObject {
public:
    struct Posted {
        uint32_t objectId, serviceId, type;
        uintptr_t value;
    };

    ~FakeIo() override {
        for (auto* record : inFlight) delete record;
    }

    void SetRecvCallback(void*, platform::iocp::RecvFn) override {}
    void SetSendCallback(void*, platform::iocp::SendFn) override {}
    void SetMsgCallback(void*, platform::iocp::MsgFn) override {}
    void SetCommandCallback(void*, platform::iocp::CommandFn) override {}
    void SetDisconnectCallback(void*, platform::iocp::DisconnectFn) override {}
    void SetDefaultProcCallback(void*, platform::iocp::DefaultProcFn) override {}
    bool Open(int) override { return true; }
    bool Register(int, uint32_t, uint32_t) override { return true; }
    platform::iocp::IoRecord* CreateRecord() override { return new platform::iocp::IoRecord(); }
    void ReleaseRecord(platform::iocp::IoRecord* record) override { delete record; }
    bool StartRecv(uint32_t, platform::iocp::IoRecord* record) override {
        delete record;
        return true;
    }
    // A send "completes" when the test calls CompleteSend.
    bool StartSend(uint32_t, platform::iocp::IoRecord* record) override {
        std::lock_guard<std::mutex> guard(lock);
        if (failSends) return false;
        inFlight.push_back(record);
        return true;
    }
    void Shutdown(uint32_t key) override { ++shutdowns; }
    bool PostMessage(uint32_t objectId, uint32_t serviceId, uint32_t type, uintptr_t value) override {
        std::lock_guard<std::mutex> guard(lock);
        if (failPosts) return false;
        posted.push_back({objectId, serviceId, type, value});
        return true;
    }
    void Close() override {}

    // Takes the oldest send in flight: its bytes are appended to `wire`.
    platform::iocp::IoRecord* TakeSend() {
        std::lock_guard<std::mutex> guard(lock);
        if (inFlight.empty()) return nullptr;
        auto* record = inFlight.front();
        inFlight.erase(inFlight.begin());
        wire.append(reinterpret_cast<const char*>(record->buffer), record->length);
        return record;
    }

    std::mutex lock;
    std::vector<Posted> posted;
    std::vector<platform::iocp::IoRecord*> inFlight;
    std::string wire;
    bool failPosts = false;
    bool failSends = false;
    int shutdowns = 0;
};
