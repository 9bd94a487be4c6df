// System log search and export (see SystemLog.h).
#include "utility/search/SystemLog.h"

#include <algorithm>
#include <memory>

#include "base/Multipart.h"
#include "engine/http/HttpGet.h"
#include "platform/system/Debug.h"
#include "platform/fs/Paths.h"
#include "platform/system/System.h"
#include "utility/search/SearchAddress.h"
#include "utility/search/SystemLogForms.h"

namespace korvane {

namespace {

// Runs the log search and the log export on worker threads. Both split the address, stream the
// reply through GetLog and FeedReads into a cutter made once a 200 head is in, then choose their
// closing texts from how the fetch ended. A search sends one page for each read, while an export
// gathers lines in its job and writes the file at the end. `lock` guards `exportRunning` and
// `stopping`; stopping a transfer goes through the atomic keep flag handed to the HTTP request.
constexpr size_t kMaxHost = 255;
constexpr size_t kMaxPath = 1023;

// The texts that end a search or an export.
constexpr const char* kNoEntries = "{\"pageCount\":1,\"recordCount\":1}";
// Besides a finished export, this text also answers a 404, and for a search a 401: the server was
// reached, but there is nothing more to come.
constexpr const char* kOverConnected =
    "{\"log\":[{}],\"isConnect\":1,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}";
constexpr const char* kOverNotConnected =
    "{\"log\":[{}],\"isConnect\":0,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}";
// These two tails close the object and array that RunSearch opens with {"log":[{, so the three
// texts must change together. A read without entries gives "log":[{}].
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

// Callers look at `status` only for the Status ending, to tell 401 and 404 from the rest.
struct Fetch {
    Ending ending;
    long status;
};

// One GET of the log. `begin` gets the end marker once the head of a 200
// answer is in, then `read` the body as it arrives; it returns false when it
// wants no more.
template <class Begin, class Read>
Fetch GetLog(const SystemLogSettings& settings, const std::atomic<bool>& keep, const SearchAddress& address,
             const std::string& user, const std::string& password, Begin&& begin, Read&& read) {
    engine::HttpStreamRequest request;
    request.host = address.host;
    request.port = address.port;
    request.user = user;
    request.password = password;
    request.target = address.path;
    request.connectTimeoutMs = settings.connectTimeoutMs;
    request.receiveTimeoutMs = settings.receiveTimeoutMs;
    request.keepGoing = &keep;
    // Set only after a 200 head was accepted. A Reader end without it falls through to the status
    // tests below instead of passing for a log that was read.
    bool reading = false;
    engine::HttpStreamReader reader{[&](const engine::HttpStreamHead& head) {
                                        if (head.status != 200) return false;
                                        // A boundary of abc gives the closing delimiter --abc--.
                                        // Without a boundary the marker stays empty, and the
                                        // cutter then never reports the end, so the reply has to
                                        // end by itself.
                                        std::string marker;
                                        if (auto boundary = base::MultipartBoundary(head.contentType))
                                            marker = "--" + std::string(*boundary) + "--";
                                        // Must run before any body bytes are read, because the
                                        // callers create here the cutter that their `read`
                                        // callback dereferences.
                                        begin(std::move(marker));
                                        reading = true;
                                        return true;
                                    },
                                    [&](std::string_view bytes) { return read(bytes); }};
    engine::HttpStreamResult result = engine::HttpGetStream(request, reader);
    if (result.end == engine::HttpStreamEnd::TimedOut) platform::DebugOutput("\nTimeOut!!\n");
    // The order decides: a stopped request counts as Stopped whatever its status. A 200 reply that
    // timed out or broke passes each test and ends up as ClientError.
    if (result.end == engine::HttpStreamEnd::Reader && reading) return {Ending::Reader, result.status};
    if (result.end == engine::HttpStreamEnd::Stopped) return {Ending::Stopped, result.status};
    if (result.status != 0 && result.status != 200) return {Ending::Status, result.status};
    if (result.status == 200 && result.end == engine::HttpStreamEnd::Complete) return {Ending::Complete, 200};
    return {Ending::ClientError, result.status};
}

// Hands the reply to a cutter in reads of at most its buffer's size.
template <class OnRead>
bool FeedReads(CSystemLogCutter& cutter, std::string_view bytes, OnRead&& onRead) {
    while (!bytes.empty()) {
        // Room is asked again on each round because the carry changes with each read. With 239
        // bytes carried, a chunk of 25000 hands over 10000 first. Room is never 0, so the loop
        // always advances.
        size_t take = std::min(bytes.size(), cutter.Room());
        if (!onRead(bytes.substr(0, take))) return false;
        bytes.remove_prefix(take);
    }
    return true;
}

}  // namespace

CSystemLog::CSystemLog(IEventPath& path, SystemLogSettings settings)
    : path(path),
      settings(settings),
      search([this](const Job& job, const std::atomic<bool>& keep) { RunSearch(job, keep); }) {}

CSystemLog::~CSystemLog() {
    {
        // Set under the lock first, so that an export asked for from here on is refused.
        std::lock_guard guard(lock);
        stopping = true;
    }
    search.Close();
    // The search is closed and the export's flag cleared before the first wait, so both can wind
    // down at the same time.
    keepWriting.store(false);
    search.Wait();
    // Both records are waited for: one may still be firing its last event after `exportRunning`
    // was cleared, and its thread uses this object.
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
    // The job is filled by position; the three empty values are product, file path and file text,
    // which only an export uses.
    search.Post(Job{url, user, password, {}, {}, {}, times});
}

void CSystemLog::StopSearchSystemLog() { search.Stop(); }

void CSystemLog::RunSearch(const Job& job, const std::atomic<bool>& keepSearching) {
    SearchAddress address;
    // An address that cannot be split ends the search here, before any event is sent.
    if (!SplitSearchAddress(job.url, kMaxHost, kMaxPath, address)) return;
    std::unique_ptr<CSystemLogCutter> cutter;
    std::string page;
    Fetch fetch = GetLog(
        settings, keepSearching, address, job.user, job.password,
        [&](std::string marker) { cutter = std::make_unique<CSystemLogCutter>(std::move(marker)); },
        [&](std::string_view bytes) {
            return FeedReads(*cutter, bytes, [&](std::string_view piece) {
                // The text opens the first entry's object already, so the separator below closes
                // one object and opens the next: two entries give [{A},{B}]. An entry that cannot
                // be parsed leaves {}.
                page.assign("{\"log\":[{");
                bool first = true;
                bool over = cutter->Read(piece, [&](std::string_view entry) {
                    if (!first) page.append("},{");
                    first = false;
                    AppendSystemLogEntryJson(entry, job.times, page);
                });
                page.append(over ? kPageOver : kPageMore);
                SendSearch(page);
                // False after the end marker makes GetLog return Reader, by which time the page
                // with isOver 1 has been sent.
                return !over;
            });
        });
    switch (fetch.ending) {
    // The last page has announced the end, or the search was stopped; neither sends a closing
    // text.
    case Ending::Reader:
    case Ending::Stopped:
        break;
    // The reply ended without the end marker being found, so no page carried isOver 1 and this
    // text closes the search.
    case Ending::Complete:
        SendSearch(kNoEntries);
        break;
    case Ending::Status:
        // These two are reported even after a stop; other statuses only while the search is still
        // wanted.
        if (fetch.status == 401 || fetch.status == 404)
            SendSearch(kOverConnected);
        else if (keepSearching.load())
            SendSearch(kNoEntries);
        break;
    case Ending::ClientError:
        // A lost connection gives two events, first the one with isConnect 0, then the closing
        // text unless the search was stopped meanwhile.
        SendSearch(kOverNotConnected);
        if (keepSearching.load()) SendSearch(kNoEntries);
        break;
    }
}

bool CSystemLog::WriteSystemLog(const std::string& url, const std::string& user, const std::string& password,
                                const std::string& fileName, const TimeSettings& times) {
    return WriteSystemLog2(url, user, password, fileName, "NVR", times);
}

// Claims the single export slot, creates the file with its header on the caller's thread so that a
// bad path is reported at once, then leaves the download to a worker.
bool CSystemLog::WriteSystemLog2(const std::string& url, const std::string& user, const std::string& password,
                                 const std::string& fileName, const std::string& product,
                                 const TimeSettings& times) {
    {
        std::lock_guard guard(lock);
        // A second export while one runs is refused: the running one keeps
        // its file and its product.
        if (stopping || exportRunning) return false;
        // Claimed in the same locked section as the test, so two callers cannot both pass. Each
        // way out from here on has to clear it again.
        exportRunning = true;
    }
    // Shared, so that the copyable callable below can be offered to both thread records while the
    // job lives as long as either copy.
    auto job = std::make_shared<Job>(Job{url, user, password, product, platform::MapDrivePath(fileName), {}, times});
    job->file.assign(kUtf8Mark);
    job->file.append(SystemLogHeader(product));
    size_t slash = job->filePath.rfind('/');
    // A slash at position 0, as in "/a.csv", names no folder to create; "/logs/a.csv" creates
    // "/logs".
    if (slash != std::string::npos && slash > 0) platform::CreateFolderTree(job->filePath.substr(0, slash));
    if (job->filePath.empty() || !platform::WriteFileAtomic(job->filePath, job->file)) {
        {
            // Cleared before the event fires, and the lock released, so that a handler may start
            // the next export.
            std::lock_guard guard(lock);
            exportRunning = false;
        }
        SendExport(kNoEntries);
        return false;
    }
    // Set before the thread starts; set later, it could undo a stop that came right after the
    // start.
    keepWriting.store(true);
    // The texts are fired only after the running flag is cleared and outside the lock, so a page's
    // handler can call WriteSystemLog2 again without being refused.
    auto run = [this, job] {
        std::vector<const char*> texts = RunExport(*job);
        {
            std::lock_guard guard(lock);
            exportRunning = false;
        }
        for (const char* text : texts) SendExport(text);
    };
    // The second record is tried only when the first does not take the job.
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
    // No text is returned, so no event fires, and the file keeps just its mark and header.
    if (!SplitSearchAddress(job.url, kMaxHost, kMaxPath, address)) return {};
    std::unique_ptr<CSystemLogCutter> cutter;
    // Kept outside the callbacks because the end marker and the size limit both end the fetch as
    // Reader; these two flags tell them apart afterwards.
    bool over = false;
    bool full = false;
    Fetch fetch = GetLog(
        settings, keepWriting, address, job.user, job.password,
        [&](std::string marker) { cutter = std::make_unique<CSystemLogCutter>(std::move(marker)); },
        [&](std::string_view bytes) {
            return FeedReads(*cutter, bytes, [&](std::string_view piece) {
                over = cutter->Read(piece, [&](std::string_view entry) {
                    // The cutter still delivers the remaining entries of this read after the limit
                    // is hit. Skipping them keeps a shorter one from being added behind a gap.
                    if (full) return;
                    size_t before = job.file.size();
                    // An entry that cannot be read leaves an empty line.
                    job.file.push_back('\n');
                    AppendSystemLogLine(entry, job.product, job.times, job.file);
                    if (job.file.size() > kMaxExportBytes) {
                        // Takes back the line break along with the line, so the file ends with the
                        // last entry that fitted.
                        job.file.resize(before);
                        full = true;
                    }
                });
                return !over && !full;
            });
        });
    // The whole file replaces the one made at the start in one step.
    bool written = platform::WriteFileAtomic(job.filePath, job.file);
    // The file has been written by now whatever the ending, so a stopped or broken export keeps
    // the lines it received.
    switch (fetch.ending) {
    case Ending::Reader:
        // Success needs the end marker, no overflow and a written file; a log cut at the size
        // limit reports kNoEntries.
        return {over && !full && written ? kOverConnected : kNoEntries};
    case Ending::Stopped:
        return {};
    case Ending::Complete:
        return {kNoEntries};
    case Ending::Status:
        // Only 404 counts as a finished export here; a 401, unlike in a search, is reported as
        // kNoEntries.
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
