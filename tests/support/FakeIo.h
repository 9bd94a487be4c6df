// A recording stand-in for the I/O-completion object: posted messages and
// started sends are kept for the test to inspect; nothing runs by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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

    // With `steppedRuns`, every descriptor is worker 0's and the runs asked
    // of it wait until the test makes them, one at a time (StepRun); else
    // the object says it has no workers and callers run their work at once.
    int OwnerOf(uint32_t) override { return steppedRuns ? 0 : -1; }
    bool RunOn(int owner, std::function<void()> fn) override {
        if (!steppedRuns || owner != 0) return false;
        std::lock_guard<std::mutex> guard(lock);
        runs.push_back(std::move(fn));
        return true;
    }
    bool StepRun() {
        std::function<void()> run;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (runs.empty()) return false;
            run = std::move(runs.front());
            runs.erase(runs.begin());
        }
        run();
        return true;
    }

    // With `batches`, sends may also leave in batches (NewSendBatch), made
    // on the test's thread: a batch refuses every `batchRefusals`-th send
    // added, as it would a descriptor in use elsewhere, and at its flush the
    // socket has no room for every `batchFull`-th of the others, which take
    // nothing; the rest go to `wire` whole. A send that would leave at once
    // without a batch finds no room.
    bool batches = false;
    int batchRefusals = 3;
    int batchFull = 4;
    int batchAdds = 0;   // sends offered to batches
    int batchSends = 0;  // of those, the ones taken
    std::weak_ptr<void> SendHandleOf(uint32_t) override { return batches ? handle : std::weak_ptr<void>{}; }
    long SendGatheredVia(const std::weak_ptr<void>&, std::span<const platform::iocp::SendPiece>) override {
        return batches ? 0 : -1;
    }
    std::unique_ptr<platform::iocp::SendBatch> NewSendBatch() override {
        return batches ? std::make_unique<Batch>(*this) : nullptr;
    }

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
    bool steppedRuns = false;
    std::vector<std::function<void()>> runs;

private:
    class Batch : public platform::iocp::SendBatch {
    public:
        explicit Batch(FakeIo& io) : io(io) {}
        int Add(const std::weak_ptr<void>&, std::span<const platform::iocp::SendPiece> pieces) override {
            if (count >= kCapacity || ++io.batchAdds % io.batchRefusals == 0) return -1;
            held[count].clear();
            for (const auto& piece : pieces) held[count].append(static_cast<const char*>(piece.bytes), piece.length);
            return count++;
        }
        void Flush() override {
            std::lock_guard<std::mutex> guard(io.lock);
            for (int i = flushed; i < count; ++i) {
                taken[i] = ++io.batchSends % io.batchFull == 0 ? 0 : static_cast<long>(held[i].size());
                if (taken[i] > 0) io.wire += held[i];
            }
            flushed = count;
        }
        long Taken(int i) const override { return i >= 0 && i < flushed ? taken[i] : -1; }
        int Count() const override { return count; }
        void Clear() override {
            Flush();
            count = flushed = 0;
        }

    private:
        FakeIo& io;
        std::string held[kCapacity];
        long taken[kCapacity] = {};
        int count = 0;
        int flushed = 0;
    };

    std::shared_ptr<int> handleTarget = std::make_shared<int>(0);
    std::weak_ptr<void> handle = handleTarget;
};
