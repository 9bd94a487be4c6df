// The server's system log, fetched with an HTTP GET whose address the page
// builds, read as a multipart reply whose entries are cut out by their
// `SystemLog` tags:
//  - search: one JSON page per read of the reply, through OnEventSystemLog;
//  - export: the entries as CSV lines in a local file, the end reported
//    through OnEventWriteSystemLog.
// Search and export have a worker each and may run at the same time.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread/LatestJobWorker.h"
#include "platform/thread/WorkerThread.h"
#include "utility/core/EventPath.h"
#include "utility/search/EventForms.h"

namespace korvane {

struct SystemLogSettings {
    long connectTimeoutMs = 60000;
    long receiveTimeoutMs = 60000;  // a reply silent this long has timed out
};

class CSystemLog {
public:
    // An export keeps its file in memory until it ends; a log past this size
    // ends the export as a failed write, with what came before it kept.
    static constexpr size_t kMaxExportBytes = 256u << 20;

    explicit CSystemLog(IEventPath& path, SystemLogSettings settings = {});
    // Stops both workers and waits for them, serving the window's messages.
    ~CSystemLog();
    CSystemLog(const CSystemLog&) = delete;
    CSystemLog& operator=(const CSystemLog&) = delete;

    // Starts the search. A call while one runs does not touch it (it keeps
    // the values it started with): the latest such call runs once it has
    // ended, so that a page may search again from the last page's event.
    void SearchSystemLog(const std::string& url, const std::string& user, const std::string& password,
                         const TimeSettings& times);
    void StopSearchSystemLog();

    // Export with product "NVR". False (S_FALSE) when the file cannot be
    // created (OnEventWriteSystemLog then carries the failure) or while an
    // export runs (refused: the running one is left alone, nothing fired).
    // An export counts as ended when its last event fires, so a page may
    // start the next one from that event.
    bool WriteSystemLog(const std::string& url, const std::string& user, const std::string& password,
                        const std::string& fileName, const TimeSettings& times);
    bool WriteSystemLog2(const std::string& url, const std::string& user, const std::string& password,
                         const std::string& fileName, const std::string& product, const TimeSettings& times);
    void StopWriteSystemLog();

private:
    struct Job {
        std::string url;
        std::string user;
        std::string password;
        std::string product;
        std::string filePath;  // mapped
        std::string file;      // the export's whole file so far
        TimeSettings times;
    };

    void RunSearch(const Job& job, const std::atomic<bool>& keepSearching);
    // The texts that end the export, fired once it no longer counts as running.
    std::vector<const char*> RunExport(Job& job);
    void SendSearch(const std::string& text);
    void SendExport(const std::string& text);

    IEventPath& path;
    const SystemLogSettings settings;

    std::mutex lock;  // the export's running flag, stopping
    bool exportRunning = false;
    bool stopping = false;
    std::atomic<bool> keepWriting{false};

    // The search: the latest one asked for while one runs comes next.
    platform::CLatestJobWorker<Job> search;
    // Two records: the next export may start while the last one's thread
    // is still firing its final event.
    platform::CWorkerThread exportThreads[2];
};

}  // namespace korvane
