// Event search on recording servers: the page builds each search address,
// the control opens it as a server message channel and hands every answer to
// the page as a JSON text (EventForms.h) through OnEventSearch, ending each
// search with a closing text whose isOver is 1.
//  - Single search (SearchEvent, SearchEvent2): one at a time, one worker.
//  - Multi search (MultiSearchEvent, MultiSearchEvent2): requests tagged
//    with the page's NVRID wait in arrival order; up to four workers serve
//    them at once.
// StopSearchEvent empties the request queue (and drops a single search
// waiting for its turn), stops every running search (each ends with its
// closing text) and, once all workers have ended, confirms with
// OnEventStopSearchEvent. A stop wakes a search's channel wherever it waits
// on its server (opening, or reading an answer however slowly it comes), so
// stops and the control's release end the searches at once, whatever the
// servers do.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/thread/LatestJobWorker.h"
#include "platform/thread/WorkerThread.h"
#include "utility/core/EventPath.h"
#include "utility/search/EventForms.h"

namespace engine {
class CBasADPObject;
}

namespace korvane {

struct EventSearchSettings {
    uint16_t connectTimeoutSeconds = 5;
    uint16_t receiveTimeoutSeconds = 0;  // 0: the channel's own default
};

class CEventSearch {
public:
    static constexpr int kWorkers = 4;
    // Address limits of the channel's record (with room for the zero).
    static constexpr size_t kMaxHost = 255;
    static constexpr size_t kMaxPath = 1023;
    static constexpr size_t kMaxCredential = 255;

    explicit CEventSearch(IEventPath& path, EventSearchSettings settings = {});
    // Stops every search and waits for the workers, serving the window's
    // messages meanwhile; nothing is sent once the path is closing.
    ~CEventSearch();
    CEventSearch(const CEventSearch&) = delete;
    CEventSearch& operator=(const CEventSearch&) = delete;

    // Plain form. A call while a single search runs does not touch it (a
    // search keeps the parameters it started with): the latest such call
    // runs once it has ended, so that a page may start the next search from
    // the closing text's event.
    void SearchEvent(const std::string& url, const std::string& user, const std::string& password,
                     const TimeSettings& times);
    // Converted form.
    void SearchEvent2(const std::string& url, const std::string& user, const std::string& password,
                      const TimeSettings& times);
    void MultiSearchEvent(const std::string& nvrId, const std::string& url, const std::string& user,
                          const std::string& password, const TimeSettings& times);
    void MultiSearchEvent2(const std::string& nvrId, const std::string& url, const std::string& user,
                           const std::string& password, const TimeSettings& times);
    void StopSearchEvent();

private:
    struct Request {
        std::string nvrId;
        std::string url;
        std::string user;
        std::string password;
        bool multi = false;
        bool converted = false;
        TimeSettings times;
    };

    // The channel slot of the single search; the multi searches' are 0..3.
    static constexpr int kSingleSlot = kWorkers;

    void StartSingle(Request request);
    void QueueMulti(Request request);
    void RunWorker(int slot);
    void RunStop();
    // Wakes every channel in use: its reads and its opening end at once.
    void WakeChannels();
    // Keeps the channel for WakeChannels; false, and not kept, once `keep`
    // is cleared.
    bool KeepChannel(int slot, engine::CBasADPObject* channel, const std::atomic<bool>& keep);
    void DropChannel(int slot);
    void RunSearch(int slot, const Request& request, const std::atomic<bool>& keep);
    void DeliverAnswer(const Request& request, const char* answer, size_t length);
    void Deliver(const std::string& text);
    void SendEnd(const Request& request, int isConnect, int isOver, int status);

    IEventPath& path;
    const EventSearchSettings settings;

    std::mutex resultLock;  // one delivery at a time, held until the event has fired
    std::mutex lock;        // queue, slots, flags
    std::deque<Request> queue;
    bool slotBusy[kWorkers] = {};
    bool stopping = false;  // the destructor runs: nothing new starts
    // Each multi search's own keep-going flag, one per slot (the single
    // search's is its worker's).
    std::atomic<bool> slotKeep[kWorkers];
    // The channel each search reads, for a stop to wake; a stop clears the
    // keep-going flags before it takes this lock, a search keeps its channel
    // here before it tests its flag, so no search misses a stop.
    std::mutex channelLock;
    engine::CBasADPObject* channels[kWorkers + 1] = {};

    // The single search: the latest one asked for while one runs comes next.
    platform::CLatestJobWorker<Request> single;
    platform::CWorkerThread slotThreads[kWorkers];
    platform::CWorkerThread stopThread;
};

}  // namespace korvane
