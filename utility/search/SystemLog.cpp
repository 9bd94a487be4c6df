// System log search and export (see SystemLog.h).
#include "utility/search/SystemLog.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/Multipart.h"
#include "platform/Debug.h"
#include "platform/Paths.h"
#include "platform/System.h"
#include "utility/search/SearchAddress.h"
#include "utility/search/SystemLogForms.h"

namespace korvane {

namespace {

constexpr size_t kMaxHost = 255;
constexpr size_t kMaxPath = 1023;

// The texts that end a search or an export.
constexpr const char* kNoEntries = "{\"pageCount\":1,\"recordCount\":1}";
constexpr const char* kOverConnected =
    "{\"log\":[{}],\"isConnect\":1,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}";
constexpr const char* kOverNotConnected =
    "{\"log\":[{}],\"isConnect\":0,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}";
constexpr const char* kPageMore = "}],\"isConnect\":1,\"isOver\":0,\"pageCount\":1,\"recordCount\":1}";
constexpr const char* kPageOver = "}],\"isConnect\":1,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}";
constexpr const char* kUtf8Mark = "\xEF\xBB\xBF";

// How a GET of the log ended.
enum class Ending {
    Reader,       // the reader had what it wanted (end marker, or no room left)
    Stopped,      // the keep flag was cleared
    Complete,     // status 200, the reply ended
    Status,       // another status than 200
    ClientError,  // no answer, a time-out or a broken reply
};

struct Fetch {
    Ending ending;
    long status;
};

// One GET of the log. `read` gets the end marker once the reply's head is
// in, then the body as it arrives; it returns false when it wants no more.
class LogRequest {
public:
    using Reader = std::function<bool(std::string_view bytes)>;
    using Begin = std::function<void(std::string endMarker)>;

    LogRequest(const SystemLogSettings& settings, const std::atomic<bool>& keep) : settings(settings), keep(keep) {}

    Fetch Get(const SearchAddress& address, const std::string& user, const std::string& password, Begin begin,
              Reader read) {
        this->begin = std::move(begin);
        this->read = std::move(read);
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return {Ending::ClientError, 0};
        handle = curl.get();
        std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
        std::string url = "http://" + host + ":" + std::to_string(address.port) + address.path;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "client");
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
        curl_easy_setopt(handle, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, password.c_str());
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, (settings.receiveTimeoutMs + 999) / 1000);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &LogRequest::OnWrite);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &LogRequest::OnProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
        CURLcode code = curl_easy_perform(handle);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_OPERATION_TIMEDOUT) platform::DebugOutput("\nTimeOut!!\n");
        if (readerEnded) return {Ending::Reader, status};
        if (stopped) return {Ending::Stopped, status};
        if (status != 0 && status != 200) return {Ending::Status, status};
        if (status == 200 && code == CURLE_OK) return {Ending::Complete, status};
        return {Ending::ClientError, status};
    }

private:
    static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<LogRequest*>(user);
        size_t length = size * count;
        if (!self->begun) {
            self->begun = true;
            long status = 0;
            curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &status);
            if (status != 200) return CURL_WRITEFUNC_ERROR;
            const char* type = nullptr;
            curl_easy_getinfo(self->handle, CURLINFO_CONTENT_TYPE, &type);
            std::string marker;
            if (type)
                if (auto boundary = base::MultipartBoundary(type)) marker = "--" + std::string(*boundary) + "--";
            self->begin(std::move(marker));
        }
        if (!self->keep.load()) {
            self->stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (!self->read(std::string_view(data, length))) {
            self->readerEnded = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }

    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<LogRequest*>(user);
        if (self->keep.load()) return 0;
        self->stopped = true;
        return 1;
    }

    const SystemLogSettings& settings;
    const std::atomic<bool>& keep;
    Begin begin;
    Reader read;
    CURL* handle = nullptr;
    bool begun = false;
    bool stopped = false;
    bool readerEnded = false;
};

// Hands the reply to a cutter in reads of at most its buffer's size.
template <class OnRead>
bool FeedReads(CSystemLogCutter& cutter, std::string_view bytes, OnRead&& onRead) {
    while (!bytes.empty()) {
        size_t take = std::min(bytes.size(), cutter.Room());
        if (!onRead(bytes.substr(0, take))) return false;
        bytes.remove_prefix(take);
    }
    return true;
}

bool StartSoon(platform::CWorkerThread& thread, std::function<void()> call) {
    for (int tries = 0; tries < 5000; ++tries) {
        if (thread.Start(call)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

CSystemLog::CSystemLog(IEventPath& path, SystemLogSettings settings) : path(path), settings(settings) {}

CSystemLog::~CSystemLog() {
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    keepSearching.store(false);
    keepWriting.store(false);
    searchThread.Wait();
    for (auto& thread : exportThreads) thread.Wait();
}

void CSystemLog::SendSearch(const std::string& text) {
    if (!path.Closing()) path.Send(Note::SystemLog, text, 0);
}

void CSystemLog::SendExport(const std::string& text) {
    if (!path.Closing()) path.Send(Note::WriteSystemLog, text, 0);
}

void CSystemLog::SearchSystemLog(const std::string& url, const std::string& user, const std::string& password,
                                 const TimeSettings& times) {
    Job job{url, user, password, {}, {}, {}, times};
    {
        std::lock_guard guard(lock);
        if (stopping) return;
        if (searchRunning) {
            nextSearch = std::move(job);
            return;
        }
        searchRunning = true;
        keepSearching.store(true);
    }
    auto owned = std::make_shared<Job>(std::move(job));
    bool started = StartSoon(searchThread, [this, owned] {
        Job current = std::move(*owned);
        for (;;) {
            RunSearch(current);
            std::lock_guard guard(lock);
            if (!nextSearch || stopping) {
                nextSearch.reset();
                searchRunning = false;
                return;
            }
            current = std::move(*nextSearch);
            nextSearch.reset();
            keepSearching.store(true);
        }
    });
    if (!started) {
        std::lock_guard guard(lock);
        searchRunning = false;
        nextSearch.reset();
    }
}

void CSystemLog::StopSearchSystemLog() {
    std::lock_guard guard(lock);
    nextSearch.reset();
    keepSearching.store(false);
}

void CSystemLog::RunSearch(const Job& job) {
    SearchAddress address;
    if (!SplitSearchAddress(job.url, kMaxHost, kMaxPath, address)) {
        keepSearching.store(false);
        return;
    }
    std::unique_ptr<CSystemLogCutter> cutter;
    std::string page;
    LogRequest request(settings, keepSearching);
    Fetch fetch = request.Get(
        address, job.user, job.password,
        [&](std::string marker) { cutter = std::make_unique<CSystemLogCutter>(std::move(marker)); },
        [&](std::string_view bytes) {
            return FeedReads(*cutter, bytes, [&](std::string_view piece) {
                page.assign("{\"log\":[{");
                bool first = true;
                bool over = cutter->Read(piece, [&](std::string_view entry) {
                    if (!first) page.append("},{");
                    first = false;
                    AppendSystemLogEntryJson(entry, job.times, page);
                });
                page.append(over ? kPageOver : kPageMore);
                SendSearch(page);
                return !over;
            });
        });
    switch (fetch.ending) {
    case Ending::Reader:
    case Ending::Stopped:
        break;
    case Ending::Complete:
        SendSearch(kNoEntries);
        break;
    case Ending::Status:
        if (fetch.status == 401 || fetch.status == 404)
            SendSearch(kOverConnected);
        else if (keepSearching.load())
            SendSearch(kNoEntries);
        break;
    case Ending::ClientError:
        SendSearch(kOverNotConnected);
        if (keepSearching.load()) SendSearch(kNoEntries);
        break;
    }
}

bool CSystemLog::WriteSystemLog(const std::string& url, const std::string& user, const std::string& password,
                                const std::string& fileName, const TimeSettings& times) {
    return WriteSystemLog2(url, user, password, fileName, "NVR", times);
}

bool CSystemLog::WriteSystemLog2(const std::string& url, const std::string& user, const std::string& password,
                                 const std::string& fileName, const std::string& product,
                                 const TimeSettings& times) {
    {
        std::lock_guard guard(lock);
        // A second export while one runs is refused: the running one keeps
        // its file and its product.
        if (stopping || exportRunning) return false;
        exportRunning = true;
    }
    auto job = std::make_shared<Job>(Job{url, user, password, product, platform::MapDrivePath(fileName), {}, times});
    job->file.assign(kUtf8Mark);
    job->file.append(SystemLogHeader(product));
    size_t slash = job->filePath.rfind('/');
    if (slash != std::string::npos && slash > 0) platform::CreateFolderTree(job->filePath.substr(0, slash));
    if (job->filePath.empty() || !platform::WriteFileAtomic(job->filePath, job->file)) {
        {
            std::lock_guard guard(lock);
            exportRunning = false;
        }
        SendExport(kNoEntries);
        return false;
    }
    keepWriting.store(true);
    auto run = [this, job] {
        std::vector<const char*> texts = RunExport(*job);
        {
            std::lock_guard guard(lock);
            exportRunning = false;
        }
        for (const char* text : texts) SendExport(text);
    };
    bool started = exportThreads[0].Start(run) || exportThreads[1].Start(run);
    if (!started) {
        std::lock_guard guard(lock);
        exportRunning = false;
    }
    return true;
}

void CSystemLog::StopWriteSystemLog() { keepWriting.store(false); }

std::vector<const char*> CSystemLog::RunExport(Job& job) {
    SearchAddress address;
    if (!SplitSearchAddress(job.url, kMaxHost, kMaxPath, address)) return {};
    std::unique_ptr<CSystemLogCutter> cutter;
    bool over = false;
    bool full = false;
    LogRequest request(settings, keepWriting);
    Fetch fetch = request.Get(
        address, job.user, job.password,
        [&](std::string marker) { cutter = std::make_unique<CSystemLogCutter>(std::move(marker)); },
        [&](std::string_view bytes) {
            return FeedReads(*cutter, bytes, [&](std::string_view piece) {
                over = cutter->Read(piece, [&](std::string_view entry) {
                    if (full) return;
                    size_t before = job.file.size();
                    // An entry that cannot be read leaves an empty line.
                    job.file.push_back('\n');
                    AppendSystemLogLine(entry, job.product, job.times, job.file);
                    if (job.file.size() > kMaxExportBytes) {
                        job.file.resize(before);
                        full = true;
                    }
                });
                return !over && !full;
            });
        });
    // The whole file replaces the one made at the start in one step.
    bool written = platform::WriteFileAtomic(job.filePath, job.file);
    switch (fetch.ending) {
    case Ending::Reader:
        return {over && !full && written ? kOverConnected : kNoEntries};
    case Ending::Stopped:
        return {};
    case Ending::Complete:
        return {kNoEntries};
    case Ending::Status:
        if (fetch.status == 404) return {kOverConnected};
        if (keepWriting.load()) return {kNoEntries};
        return {};
    case Ending::ClientError:
        if (keepWriting.load()) return {kOverNotConnected, kNoEntries};
        return {kOverNotConnected};
    }
    return {};
}

}  // namespace korvane
