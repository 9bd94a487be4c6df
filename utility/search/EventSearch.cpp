// Event search on one or several servers (see EventSearch.h).
#include "utility/search/EventSearch.h"

#include <cstring>
#include <memory>

#include <pugixml.hpp>

#include "base/Text.h"
#include "engine/XFactory.h"
#include "engine/kinds/SourceKinds.h"
#include "platform/system/Debug.h"
#include "utility/search/SearchAddress.h"

namespace korvane {

namespace {

// The server message channel of the engine.
constexpr int kChannelVersion = 2;
// What a failed step leaves in the closing text's status.
constexpr int kNoChannel = -999;

using Adapter = std::unique_ptr<engine::CBasADPObject>;

}  // namespace

CEventSearch::CEventSearch(IEventPath& path, EventSearchSettings settings)
    : path(path),
      settings(settings),
      single([this](const Request& request, const std::atomic<bool>& keep) { RunSearch(kSingleSlot, request, keep); }) {
    // The flags are set here because a std::atomic array without an initializer need not start
    // with a value. They stay false until RunWorker takes a request for the slot.
    for (auto& keep : slotKeep) keep.store(false);
}

CEventSearch::~CEventSearch() {
    {
        // The order matters: flags first, then the wake, then the waits. A search tests its flag
        // under the channel lock before it keeps its channel, so it either sees the flag cleared
        // or is reached by the wake. Waking first would let one keep its channel in between and
        // hold up the waits.
        std::lock_guard guard(lock);
        stopping = true;
        queue.clear();
        for (auto& keep : slotKeep) keep.store(false);
    }
    single.Close();
    WakeChannels();
    single.Wait();
    for (auto& thread : slotThreads) thread.Wait();
    stopThread.Wait();
}

void CEventSearch::SearchEvent(const std::string& url, const std::string& user, const std::string& password,
                               const TimeSettings& times) {
    StartSingle({{}, url, user, password, false, false, times});
}

void CEventSearch::SearchEvent2(const std::string& url, const std::string& user, const std::string& password,
                                const TimeSettings& times) {
    StartSingle({{}, url, user, password, false, true, times});
}

void CEventSearch::MultiSearchEvent(const std::string& nvrId, const std::string& url, const std::string& user,
                                    const std::string& password, const TimeSettings& times) {
    QueueMulti({nvrId, url, user, password, true, false, times});
}

void CEventSearch::MultiSearchEvent2(const std::string& nvrId, const std::string& url, const std::string& user,
                                     const std::string& password, const TimeSettings& times) {
    QueueMulti({nvrId, url, user, password, true, true, times});
}

void CEventSearch::StartSingle(Request request) { single.Post(std::move(request)); }

void CEventSearch::QueueMulti(Request request) {
    int slot = -1;
    {
        std::lock_guard guard(lock);
        if (stopping) return;
        // Queueing and looking for a free slot share one lock with the worker's empty-queue test.
        // A worker about to leave either still finds this request or has already freed its slot,
        // so the request does not slip between the two.
        queue.push_back(std::move(request));
        for (int i = 0; i < kWorkers; ++i) {
            if (!slotBusy[i]) {
                slot = i;
                slotBusy[i] = true;
                break;
            }
        }
    }
    // With every slot busy, a running worker takes the request next.
    if (slot < 0) return;
    // RunWorker marks its slot free before its thread has returned, so the thread of a free slot
    // may still be finishing when it is needed again.
    if (!platform::StartWhenFree(slotThreads[slot], [this, slot] { RunWorker(slot); })) {
        std::lock_guard guard(lock);
        slotBusy[slot] = false;
    }
}

void CEventSearch::RunWorker(int slot) {
    for (;;) {
        Request request;
        {
            std::lock_guard guard(lock);
            if (queue.empty() || stopping) {
                slotBusy[slot] = false;
                return;
            }
            request = std::move(queue.front());
            queue.pop_front();
            // Set with the take, so a stop that empties the queue also
            // stops this search.
            slotKeep[slot].store(true);
        }
        RunSearch(slot, request, slotKeep[slot]);
    }
}

void CEventSearch::StopSearchEvent() {
    {
        std::lock_guard guard(lock);
        queue.clear();
        for (auto& keep : slotKeep) keep.store(false);
        if (stopping) return;
    }
    single.Stop();
    WakeChannels();
    // A stop while one is still being confirmed is confirmed by that one.
    if (stopThread.IsRunning()) return;
    // RunStop waits for the workers, so it has a thread of its own and the caller does not wait
    // for the searches.
    platform::StartWhenFree(stopThread, [this] { RunStop(); });
}

void CEventSearch::WakeChannels() {
    // The lock is held through the calls. The pointers are borrowed from adapters that RunSearch
    // owns, and DropChannel needs the same lock, so an adapter cannot be destroyed while it is
    // being woken.
    std::lock_guard guard(channelLock);
    for (engine::CBasADPObject* channel : channels)
        if (channel) channel->XStopStreaming();
}

bool CEventSearch::KeepChannel(int slot, engine::CBasADPObject* channel, const std::atomic<bool>& keep) {
    std::lock_guard guard(channelLock);
    if (!keep.load()) return false;
    channels[slot] = channel;
    return true;
}

void CEventSearch::DropChannel(int slot) {
    std::lock_guard guard(channelLock);
    channels[slot] = nullptr;
}

void CEventSearch::RunStop() {
    single.Wait();
    for (auto& thread : slotThreads) thread.Wait();
    if (!path.Closing()) path.Send(Note::StopSearchEvent, {}, 0);
}

void CEventSearch::Deliver(const std::string& text) {
    std::lock_guard guard(resultLock);
    // Closing is tested after the lock is taken, since the path may have begun closing while this
    // text waited for its turn.
    if (!path.Closing()) path.Send(Note::Search, text, 0);
}

void CEventSearch::SendEnd(const Request& request, int isConnect, int isOver, int status) {
    std::string text;
    SearchTag tag{request.multi, request.nvrId, request.url, request.converted};
    AppendSearchEndText(tag, {isConnect, isOver, status}, text);
    Deliver(text);
}

void CEventSearch::DeliverAnswer(const Request& request, const char* answer, size_t length) {
    SearchTag tag{request.multi, request.nvrId, request.url, request.converted};
    const SearchState partial{1, 0, 1};
    pugi::xml_document document;
    if (!document.load_buffer(answer, length)) {
        platform::DebugOutput("\nxml error!!!\n");
        return;
    }
    pugi::xml_node root = document.document_element();
    if (!root) return;
    std::string text;
    if (request.converted) {
        AppendConvertedSearchText(document, tag, partial, request.times, text);
        Deliver(text);
        return;
    }
    for (pugi::xml_node event = root.first_child(); event; event = event.next_sibling()) {
        if (event.type() != pugi::node_element) continue;
        // The text is reused and the append functions add to its end, so without this each event
        // would carry the ones before it.
        text.clear();
        AppendPlainSearchText(event, tag, partial, request.times, text);
        Deliver(text);
    }
}

void CEventSearch::RunSearch(int slot, const Request& request, const std::atomic<bool>& keep) {
    SearchAddress address;
    if (!SplitSearchAddress(request.url, kMaxHost, kMaxPath, address)) {
        // A single search ends without any text; a multi-server request is
        // closed, so that the page's bookkeeping of its NVRID ends.
        if (request.multi) SendEnd(request, -1, 1, kNoChannel);
        return;
    }
    Adapter adapter(engine::CreateAdapter(kChannelVersion, engine::kinds::kMediaMessageChannel, 0));
    if (!adapter) {
        SendEnd(request, -1, 1, kNoChannel);
        return;
    }
    engine::MediaConfig config{};
    config.mediaType = engine::kinds::kMediaMessageChannel;
    base::CopyToField(config.host, sizeof config.host, address.host);
    base::CopyToField(config.path, sizeof config.path, address.path);
    base::CopyToField(config.user, sizeof config.user, request.user);
    base::CopyToField(config.password, sizeof config.password, request.password);
    config.httpPort = address.port;
    config.connectTimeout = settings.connectTimeoutSeconds;
    config.receiveTimeout = settings.receiveTimeoutSeconds;
    adapter->XSetMediaConfig4(&config);
    if (!adapter->XConnect()) {
        // isConnect tells how far the search got: -1 when no channel could be made, 0 when
        // connecting failed, 1 for the later endings.
        SendEnd(request, 0, 1, kNoChannel);
        return;
    }
    // From here a stop wakes the channel; one that came before is seen here.
    if (!KeepChannel(slot, adapter.get(), keep) || !adapter->XStartStreaming()) {
        // Reached with or without a kept channel; clearing an empty slot changes nothing. It must
        // come before the adapter goes out of scope, or WakeChannels would be left with a dangling
        // pointer.
        DropChannel(slot);
        adapter->XDisconnect();
        // A stop ends the search as a stop does, not as a refused channel.
        if (keep.load())
            SendEnd(request, 1, 1, kNoChannel);
        else
            SendEnd(request, 1, 1, 0);
        return;
    }
    int result = 0;
    while (keep.load()) {
        int type = 0;
        int capacity = 0;
        engine::FrameHeader* frame = nullptr;
        const int got = adapter->XGetNextFrame2(&type, &frame, &capacity);
        // A read the stop woke (or an answer it cut short) does not count.
        if (!keep.load()) break;
        // Kept only for reads that count, so the closing status is that of the last one before a
        // stop. After reads of 512 and then 0 a stop closes with 0; a read of -1 leaves the loop
        // and closes with -1; a stop before the first read closes with 0.
        result = got;
        if (result > 0) {
            // A positive result is the length of the answer in bytes, and the frame pointer is
            // read as its text; 0 and -2 mean reading on.
            DeliverAnswer(request, reinterpret_cast<const char*>(frame), static_cast<size_t>(result));
        } else if (result != 0 && result != -2) {
            break;
        }
    }
    // Taken off the list before the teardown, so a stop from another thread can no longer call
    // into a channel that is being disconnected.
    DropChannel(slot);
    adapter->XStopStreaming();
    adapter->XDisconnect();
    SendEnd(request, 1, 1, result);
}

}  // namespace korvane
