// Talk-back over the pipeline's capture and the engine's audio upload
// adapter. The failure watcher lives as long as the object and takes every
// marked destination in turn, so two that fail together are both stopped and
// both reported.
#include "utility/talk/TalkBack.h"

#include <thread>
#include <vector>

#include "base/MediaRecords.h"
#include "base/Text.h"
#include "engine/XFactory.h"
#include "engine/adapters/base/BasADPObject.h"
#include "engine/kinds/SourceKinds.h"

namespace korvane::talk {

namespace {
constexpr int kAdapterVersion = 2;
}  // namespace

void CTalkBack::AdapterDeleter::operator()(engine::CBasADPObject* adapter) const { delete adapter; }

CTalkBack::CTalkBack(IEventPath& path) : path(path) { failureWatcher.Start(this, &CTalkBack::WatchFailures); }

CTalkBack::~CTalkBack() {
    StopAll();
    queue.Clear();
    {
        std::lock_guard guard(sourcesLock);
        ending = true;
    }
    failureMarked.notify_all();
    // Serves the window meanwhile: the watcher may be sending an event.
    failureWatcher.Wait();
    capture.Close();
}

void CTalkBack::AddSource(AudioSourceRequest request) {
    queue.Push(std::make_unique<AudioSourceRequest>(std::move(request)));
}

void CTalkBack::Start() {
    const size_t queued = queue.Size();
    if (queued == 0) return;  // the microphone stays closed
    {
        std::lock_guard guard(captureLock);
        // A microphone already open stays as it is.
        if (!capture.IsOpen() && capture.Open([this](const uint8_t* data, size_t length) { SendToAll(data, length); }))
            capture.Start();
    }
    std::vector<std::thread> workers;
    const size_t count = queued < kMaxSources ? queued : kMaxSources;
    workers.reserve(count);
    for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { ConnectQueued(); });
    for (std::thread& worker : workers) worker.join();

    // Without a microphone nothing will be sent: every destination that
    // connected counts as failed.
    if (capture.IsOpen()) return;
    std::lock_guard guard(sourcesLock);
    for (Slot& slot : slots)
        if (slot.engine && slot.connected && !slot.stopping) MarkFailed(slot);
}

// Each worker takes requests until none is left, so more than the workers
// can hold at once are all tried; those beyond the free slots are dropped.
void CTalkBack::ConnectQueued() {
    while (!queue.Empty()) {
        std::unique_ptr<AudioSourceRequest> request = queue.Pop();
        if (!request) return;
        Connect(std::move(request));
    }
}

void CTalkBack::Connect(std::unique_ptr<AudioSourceRequest> request) {
    engine::MediaConfig config{};
    config.mediaType = engine::kinds::kMediaAudioUpload;
    base::CopyToField(config.host, request->server);
    base::CopyToField(config.path, request->uri);
    base::CopyToField(config.user, request->account);
    base::CopyToField(config.password, request->password);
    config.httpPort = request->port;
    config.connectTimeout = static_cast<uint16_t>(request->connectTimeoutSeconds & 0xFFFF);

    Slot* slot = nullptr;
    engine::CBasADPObject* adapter = nullptr;
    {
        std::lock_guard guard(sourcesLock);
        for (Slot& candidate : slots) {
            if (!candidate.engine) {
                slot = &candidate;
                break;
            }
        }
        if (!slot) return;  // every slot in use
        Adapter made(engine::CreateAdapter(kAdapterVersion, engine::kinds::kMediaAudioUpload, 0));
        if (!made) return;
        adapter = made.get();
        *slot = Slot{};
        slot->engine = std::move(made);
        slot->connecting = true;
        slot->sourceId = request->sourceId;
        slot->uri = request->uri.substr(0, 255);
    }
    // Connecting holds up no sending: the slot is skipped until it is done,
    // and no stop touches it meanwhile.
    adapter->XSetMediaConfig4(&config);
    bool connected = adapter->XConnect();
    const bool started = connected && adapter->XStartStreaming();
    if (connected && !started) adapter->XDisconnect();
    connected = started;

    std::lock_guard guard(sourcesLock);
    slot->connecting = false;
    if (!connected) {
        slot->engine.reset();  // dropped without an event
        return;
    }
    slot->connected = true;
}

void CTalkBack::SendToAll(const uint8_t* data, size_t length) {
    if (length == 0 || length > pipeline::audio::kCaptureBlockBytes * 16) return;
    std::lock_guard guard(sourcesLock);
    for (Slot& slot : slots) {
        if (!slot.engine || slot.connecting || slot.stopping || slot.failed) continue;
        // Only the bytes captured, never a whole buffer's worth.
        if (!slot.engine->XSendData(data, static_cast<int>(length))) MarkFailed(slot);
    }
}

void CTalkBack::MarkFailed(Slot& slot) {
    slot.failed = true;
    failureMarked.notify_all();
}

void CTalkBack::WatchFailures() {
    std::unique_lock lock(sourcesLock);
    for (;;) {
        Slot* marked = nullptr;
        failureMarked.wait(lock, [&] {
            for (Slot& slot : slots)
                if (slot.failed) {
                    marked = &slot;
                    break;
                }
            return ending || marked;
        });
        if (ending) return;
        marked->failed = false;
        const int32_t sourceId = marked->sourceId;
        lock.unlock();
        Stop(sourceId);
        if (!path.Closing()) path.Send(Note::AudioTransferFail, {}, sourceId);
        lock.lock();
    }
}

void CTalkBack::Stop(int32_t sourceId) { StopWhere(false, sourceId); }
void CTalkBack::StopAll() { StopWhere(true, 0); }

void CTalkBack::StopWhere(bool all, int32_t sourceId) {
    std::lock_guard captureGuard(captureLock);
    bool anyConnected = false;
    {
        std::lock_guard guard(sourcesLock);
        for (Slot& slot : slots) {
            if (slot.connecting || (!all && slot.sourceId != sourceId)) {
                anyConnected = anyConnected || slot.connected;
                continue;
            }
            slot.stopping = true;
            if (slot.engine) {
                slot.engine->XStopStreaming();
                slot.engine->XDisconnect();
                slot.engine.reset();
                slot.connected = false;
            }
            slot.stopping = false;
        }
        for (const Slot& slot : slots) anyConnected = anyConnected || slot.connected;
    }
    // Outside the sources lock: closing waits for the capture's thread,
    // which may be waiting for that lock to send.
    if (!anyConnected) capture.Close();
}

std::string CTalkBack::TokenStatus() const {
    std::string status;
    std::lock_guard guard(sourcesLock);
    for (const Slot& slot : slots)
        if (slot.engine && slot.connected) status += std::to_string(slot.sourceId) + ",";
    return status;
}

}  // namespace korvane::talk
