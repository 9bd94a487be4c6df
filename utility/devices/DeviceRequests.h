// The page's background requests to servers and cameras, each answered by
// events tagged with the task index the call returned:
//  - URL commands: one GET, its answer as text (OnEventURLCommandReceive);
//    a failed request fires nothing.
//  - Device searches: a server message channel kept open (reopened after
//    each break) until StopSearchDevice; every message is one
//    OnEventSearchDevice, as received or converted to JSON.
//  - Snapshots: one picture from a camera, as Base64 text
//    (OnEventSnapshotBuffer) or stored in a file (OnEventSnapshotFile).
//    nSuccessful is 1 only for a whole, non-empty picture.
// The account and password of the call are used; credentials written in the
// URL are not. Indexes are counted per kind (TaskIndexes.h); 0 means nothing
// was started.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread/WorkerThread.h"
#include "utility/core/EventPath.h"
#include "utility/core/TaskIndexes.h"
#include "utility/devices/TaskThreads.h"

namespace engine {
class CBasADPObject;
}

namespace korvane {

struct DeviceRequestSettings {
    int commandTimeoutSeconds = 60;   // URL commands: connect and receive
    int snapshotTimeoutSeconds = 5;   // snapshots: connect and receive
    uint16_t searchConnectTimeoutSeconds = 5;
    uint32_t reopenPauseMs = 100;     // between two attempts to open a search channel
};

// The number a snapshot note carries: the task index in its low 32 bits,
// nSuccessful (0 or 1) in the high 32 bits.
constexpr intptr_t SnapshotNoteNumber(int32_t taskIndex, bool successful) {
    return static_cast<intptr_t>((static_cast<uint64_t>(successful ? 1 : 0) << 32) |
                                 static_cast<uint32_t>(taskIndex));
}

class CDeviceRequests {
public:
    // Answers this long or longer are cut to one byte less.
    static constexpr size_t kCommandAnswerBytes = 4096;
    // A picture must be smaller than this.
    static constexpr size_t kSnapshotBytes = 10u << 20;

    CDeviceRequests(IEventPath& path, CTaskIndexes& indexes, DeviceRequestSettings settings = {});
    // Stops every device search and every request in flight, and waits for
    // every worker, serving the window's messages meanwhile: it returns
    // within seconds whatever the servers do.
    ~CDeviceRequests();
    CDeviceRequests(const CDeviceRequests&) = delete;
    CDeviceRequests& operator=(const CDeviceRequests&) = delete;

    int32_t AsyncSendURLCommand(const std::string& url, const std::string& account, const std::string& password);
    int32_t SearchDevice(const std::string& url, const std::string& account, const std::string& password,
                         bool convertJson);
    // Ends every device search, waiting for each; the next search gets index 1.
    void StopSearchDevice();
    // `localPath` is where the picture goes; `pagePath` is the path text the
    // page gave, handed back in the event.
    int32_t SnapshotFile(const std::string& url, const std::string& account, const std::string& password,
                         const std::string& localPath, const std::string& pagePath);
    int32_t SnapshotBuffer(const std::string& url, const std::string& account, const std::string& password);

private:
    struct Search {
        int32_t index = 0;
        std::string url;
        std::string account;
        std::string password;
        bool convertJson = false;
        std::atomic<bool> keep{true};
        // The channel while its messages are read, so that a stop can wake a
        // read that waits on a server (a message dripping in for minutes).
        std::mutex channelLock;
        engine::CBasADPObject* channel = nullptr;
        platform::CWorkerThread thread;
    };

    void RunCommand(int32_t index, const std::string& url, const std::string& account, const std::string& password);
    void RunSearch(Search& search);
    // True while the search should go on after a pause of `ms`.
    bool PauseWhileKept(const Search& search, uint32_t ms);
    void DeliverMessage(const Search& search, const char* text, size_t length);
    void RunSnapshot(int32_t index, const std::string& url, const std::string& account, const std::string& password,
                     const std::string* localPath, const std::string& pagePath);

    IEventPath& path;
    CTaskIndexes& indexes;
    const DeviceRequestSettings settings;

    // Cleared when the requests close: URL commands and snapshots in
    // flight end at once.
    std::atomic<bool> keepGoing{true};
    std::mutex searchLock;  // the running searches
    std::vector<std::unique_ptr<Search>> searches;
    CTaskThreads oneShots;   // URL commands and snapshots
};

}  // namespace korvane
