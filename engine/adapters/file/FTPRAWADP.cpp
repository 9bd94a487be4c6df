// RAW-over-FTP adapter: libcurl downloads on a thread of the reader's own,
// the reads follow behind it in the local file.
#include "engine/adapters/file/FTPRAWADP.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/ByteOrder.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/file/RawFile.h"
#include "platform/fs/Paths.h"

namespace engine {

namespace {

// Plays a recording from an FTP server while it is still downloading. Open asks for the remote
// size, then starts a thread on which libcurl hands data to OnData; TakeFrames cuts it into whole
// frames, writes them to a local file and indexes key frames by second. The reads follow through a
// second handle on that file, and localBytes_ tells them how far it is complete. infoLock_ guards
// the index, the first and latest key frame and the error text. Reads give a length, -2 for
// nothing to hand out now, or -1 for no more. Close joins the thread and must come before another
// Open.
constexpr size_t kBufferStep = 262144;
// Reserved once at the start of a download; TakeFrames moves waiting bytes to the front when half
// of this has been used up.
constexpr size_t kDownloadBuffer = 3u << 20;
// One index slot per second; a recording that claims to span more than this
// is not indexed past it (8 bytes a slot).
constexpr int64_t kMaxIndexSlots = int64_t{1} << 22;
// Serves both as the wait for a server reply and as the longest stall during the transfer.
constexpr long kControlTimeoutSeconds = 15;

CURL* Curl(void* handle) { return static_cast<CURL*>(handle); }

// libcurl's own writer prints to the host's standard output; what the size
// request reports (and any header line) is read through getinfo instead.
size_t DiscardBytes(char*, size_t size, size_t count, void*) { return size * count; }

// A host name or address as it may stand in a URL: nothing that would end
// the authority part or add a user, path or query to it.
bool IsPlainHost(const std::string& host) {
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (c <= ' ' || c >= 0x7F || std::strchr("/\\@?#%", c)) return false;
    return true;
}

// The path as FTP should see it: every byte escaped except the separators
// between names, a leading '/' kept as an absolute path (%2F).
std::string EscapedPath(CURL* curl, const std::string& path) {
    // For example, /rec/a b.raw becomes %2Frec/a%20b.raw.
    std::string out;
    size_t pos = 0;
    if (!path.empty() && path[0] == '/') {
        out = "%2F";
        pos = 1;
    }
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(pos, slash - pos);
        char* escaped = curl_easy_escape(curl, part.c_str(), static_cast<int>(part.size()));
        if (escaped) {
            out += escaped;
            curl_free(escaped);
        }
        // Added only where the path had a separator, so a trailing slash is kept and none is
        // invented.
        if (slash < path.size()) out += '/';
        pos = slash + 1;
    }
    return out;
}

// Takes at most `size` bytes, so a field filled to its last byte needs no terminating zero.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

// ---------------------------------------------------------------- file

CFileAdapter::~CFileAdapter() { Close(); }

// An existing file of this name is emptied. An open handle is not replaced, here or in the other
// opening methods.
bool CFileAdapter::Create(const std::string& name) {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (file_) return false;
    file_ = std::fopen(name.c_str(), "w+be");
    if (!file_) lastError_ = errno;
    return file_ != nullptr;
}

bool CFileAdapter::CreateUnique(const std::string& folder, const std::string& prefix, const std::string& suffix,
                                std::string& made) {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (file_) return false;
    std::string pattern = folder + "/" + prefix + "XXXXXX" + suffix;
    // mkstemps fills in the six X's and creates the file in one step, so two playbacks cannot get
    // the same name. The suffix length tells it where the X's end: for .raw it is 4.
    const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        lastError_ = errno;
        return false;
    }
    // "e": not handed to programs this process starts.
    file_ = fdopen(fd, "w+be");
    if (!file_) {
        lastError_ = errno;
        std::remove(pattern.c_str());
        return false;
    }
    made = pattern;
    return true;
}

bool CFileAdapter::Open(const std::string& name) {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (file_) return false;
    file_ = std::fopen(name.c_str(), "rbe");
    if (!file_) lastError_ = errno;
    return file_ != nullptr;
}

void CFileAdapter::Close() {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

bool CFileAdapter::IsOpen() {
    std::lock_guard<std::mutex> lock(fileLock_);
    return file_ != nullptr;
}

// The lock covers one call, not a Seek and the Read after it. That pair works because the download
// thread uses the writing handle and the playback side the reading one.
bool CFileAdapter::Seek(int64_t offset) {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (!file_) return false;
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0) return true;
    lastError_ = errno;
    return false;
}

bool CFileAdapter::Write(const void* data, size_t count) {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (!file_) return false;
    // Flushed at once: the reading side opens the file separately.
    if (std::fwrite(data, 1, count, file_) == count && std::fflush(file_) == 0) return true;
    lastError_ = errno;
    return false;
}

// All or nothing: fewer bytes than asked for is a failure, and the file position may have moved.
bool CFileAdapter::Read(void* buffer, size_t count) {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (!file_) return false;
    if (std::fread(buffer, 1, count, file_) == count) return true;
    lastError_ = errno;
    // The file may still be growing; the end-of-file mark must go so that later reads can see the
    // new bytes.
    std::clearerr(file_);
    return false;
}

bool CFileAdapter::Tell(int64_t& position) {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (!file_) return false;
    // A failed ftello leaves -1 in `position`, so use it only when the result is true.
    position = ftello(file_);
    return position >= 0;
}

int CFileAdapter::LastError() {
    std::lock_guard<std::mutex> lock(fileLock_);
    return lastError_;
}

// ---------------------------------------------------------------- reader

CFtpRawFileReader::CFtpRawFileReader() = default;

// Destroying a std::thread that is still joinable ends the process, so the join in Close is needed
// here too.
CFtpRawFileReader::~CFtpRawFileReader() { Close(); }

// A null name changes nothing, and one that comes out empty goes back to a file made for each
// download.
void CFtpRawFileReader::SetLocalFileName(const char* name) {
    if (!name) return;
    localName_ = platform::MapDrivePath(Field(name, 515));
    callerNamedFile_ = !localName_.empty();
}

// The callback runs on the download thread, which reads these fields without a lock, so set them
// before Open.
void CFtpRawFileReader::SetProgressCallback(DownloadProgressCallback callback, void* user) {
    progress_ = callback;
    progressUser_ = user;
}

std::string CFtpRawFileReader::ErrorText() {
    std::lock_guard<std::mutex> lock(infoLock_);
    return error_;
}

void CFtpRawFileReader::Fail(const std::string& reason) {
    std::lock_guard<std::mutex> lock(infoLock_);
    // The first reason stays. When TakeFrames finds damage, libcurl then reports a write error of
    // its own, which would otherwise hide the real cause.
    if (error_.empty()) error_ = reason;
}

bool CFtpRawFileReader::Open() {
    // Also refused after a finished download, until Close has joined the thread and released the
    // handle.
    if (downloading_ || downloadThread_.joinable() || curl_) return false;
    {
        std::lock_guard<std::mutex> lock(infoLock_);
        error_.clear();
    }
    const std::string host = Field(config_.host, sizeof config_.host);
    const std::string path = Field(config_.path, sizeof config_.path);
    if (!IsPlainHost(host) || path.empty()) {
        Fail("the FTP host or path is not usable");
        return false;
    }
    // Each playback downloads into a file of its own, in a private folder,
    // unless the caller named one.
    if (callerNamedFile_) {
        if (!writer_.Create(localName_)) {
            Fail("the local file cannot be created");
            return false;
        }
    } else {
        const std::string folder = platform::JoinPath(platform::DriveRoot(), "downloads");
        if (!platform::CreateFolderTree(folder, 0700) || !writer_.CreateUnique(folder, "download-", ".raw", localName_)) {
            Fail("no local file can be made for the download");
            return false;
        }
    }

    CURL* curl = curl_easy_init();
    if (!curl) {
        Fail("the FTP client cannot start");
        writer_.Close();
        return false;
    }
    // Stored at once, so that the failure paths below can leave the cleanup to Close.
    curl_ = curl;
    // Only the low 16 bits count; a port of 0 means the usual FTP port 21.
    const int port = config_.streamPort & 0xFFFF;
    const std::string url = "ftp://" + host + ":" + std::to_string(port ? port : 21) + "/" + EscapedPath(curl, path);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    // Keeps libcurl from using signals for its time-outs, as they do not mix with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Connects directly, even where the environment names a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // The server gets the full path in one command, without changing folders first.
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    const std::string user = Field(config_.user, sizeof config_.user);
    const std::string password = Field(config_.password, sizeof config_.password);
    // Without a user name libcurl logs in as anonymous.
    if (!user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    }
    // Seconds turned into milliseconds; 0 or less keeps libcurl's default.
    if (config_.connectTimeout > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connectTimeout) * 1000L);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, kControlTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBytes);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &DiscardBytes);
    // Asks for the size without the content. This runs on the caller's thread, so Open waits for
    // the server here.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    const CURLcode sized = curl_easy_perform(curl);
    curl_off_t size = -1;
    if (sized == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    // A known size is required: TakeFrames and DownloadLoop compare received_ with it to tell
    // whether the whole file has arrived.
    if (sized != CURLE_OK || size <= 0) {
        Fail(sized != CURLE_OK ? std::string("FTP: ") + curl_easy_strerror(sized) : "the remote file is empty");
        // Leaves the error text in place, so the caller can still fetch the reason.
        Close();
        return false;
    }
    remoteSize_ = size;

    // The same handle is used again, which lets libcurl keep the connection it already has.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CFtpRawFileReader::OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // Without this libcurl would not call OnProgress, and Close could not break off a transfer in
    // which no data arrives.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CFtpRawFileReader::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // A server that stops sending ends the download after the control time-out.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kControlTimeoutSeconds);

    buffer_.clear();
    buffer_.reserve(kDownloadBuffer);
    bufferStart_ = 0;
    headChecked_ = trailerSeen_ = false;
    received_ = 0;
    // Negative until TakeFrames knows where the frames start, which holds EnsureReading back.
    dataStart_ = -1;
    localBytes_ = 0;
    state_ = Download::kRunning;
    // Must be set before the thread starts, because both callbacks end the transfer while it is
    // false.
    downloading_ = true;
    try {
        // The constructor throws when the system cannot give another thread.
        downloadThread_ = std::thread(&CFtpRawFileReader::DownloadLoop, this);
    } catch (...) {
        downloading_ = false;
        Fail("the download cannot start");
        Close();
        return false;
    }
    return true;
}

// A result other than 0 makes libcurl give up the transfer; this is how Close stops it between two
// pieces of data.
int CFtpRawFileReader::OnProgress(void* self, int64_t, int64_t, int64_t, int64_t) {
    return static_cast<CFtpRawFileReader*>(self)->downloading_ ? 0 : 1;
}

// Taking fewer bytes than offered makes libcurl end the transfer with a write error; returning 0
// uses this for a stop and for a failed TakeFrames.
size_t CFtpRawFileReader::OnData(char* data, size_t size, size_t count, void* self) {
    auto* reader = static_cast<CFtpRawFileReader*>(self);
    const size_t n = size * count;
    if (!reader->downloading_) return 0;
    reader->received_ += static_cast<int64_t>(n);
    // Data after the trailer is dropped but still counted, so that received_ can reach
    // remoteSize_.
    if (reader->trailerSeen_) return n;
    reader->buffer_.insert(reader->buffer_.end(), data, data + n);
    return reader->TakeFrames() ? n : 0;
}

// Works through the whole frames waiting in the buffer and leaves an incomplete one for the next
// call. False ends the download, with the reason already stored by Fail.
bool CFtpRawFileReader::TakeFrames() {
    const uint8_t* base = buffer_.data();
    size_t at = bufferStart_;
    const size_t end = buffer_.size();
    if (!headChecked_) {
        // Waits until a full file header could be there, unless the whole remote file has arrived
        // and is shorter than that.
        if (end - at < kRawFileHeaderSize && received_ < remoteSize_) return true;
        int64_t start = 0;
        // A recording without a file header is accepted too; its frames then start at 0 in the
        // local file.
        if (IsRawFileHeader(base + at, end - at)) {
            if (!writer_.Write(base + at, kRawFileHeaderSize)) {
                Fail("the local file cannot be written");
                return false;
            }
            at += kRawFileHeaderSize;
            start = kRawFileHeaderSize;
        }
        headChecked_ = true;
        localBytes_ = start;
        // Set after the header is on disk, as the reading side may open the file from now on.
        dataStart_ = start;
    }
    while (end - at >= kFrameHeadSize) {
        const uint8_t* frame = base + at;
        if (base::ReadLe32(frame) != kFrameStartCodeValue) {
            // The place in the remote file: with 5000 bytes received and 1200 not yet used, the
            // damage is at byte 3800.
            Fail("the recording is damaged at byte " + std::to_string(received_ - static_cast<int64_t>(end - at)));
            return false;
        }
        const uint32_t typeWord = base::ReadLe32(frame + 4);
        if (typeWord == kRawTrailerTag) {
            trailerSeen_ = true;
            // Whatever follows the trailer tag in the buffer is thrown away with it.
            at = end;
            break;
        }
        // Added in 64 bits, so a length near the 32-bit limit cannot wrap to a small size.
        const uint64_t size = uint64_t{base::ReadLe32(frame + 8)} + kFrameHeadSize;
        if (size > kMaxFrameSize) {
            Fail("the recording holds a frame larger than any source sends");
            return false;
        }
        if (end - at < size) break;
        // The whole word is tested, so that 0x101 is not taken for type 1 by its low byte.
        const int type = typeWord <= 0xFF ? static_cast<int>(typeWord) : -1;
        // The full header is copied out below, so a shorter frame must not count as video.
        const bool video = IsVideoFrameType(type) && size >= kFrameHeaderSize;
        const bool key = video && IsKeyFrame(frame, size);
        FrameHeader header{};
        if (video) std::memcpy(&header, frame, sizeof header);
        bool started;
        {
            std::lock_guard<std::mutex> lock(infoLock_);
            if (key) {
                if (!haveBegin_) {
                    haveBegin_ = true;
                    firstKey_ = header;
                    videoConfig_ = {};
                    videoConfig_.resolution = header.Resolution;
                    videoConfig_.bitRate = header.streamSetting;
                    videoConfig_.frameRate = header.FpsNum;
                }
                // Updated before IndexInsert, which refuses times later than the latest key frame.
                latestKey_ = header;
            }
            started = haveBegin_;
        }
        // The local file begins with a key frame and holds frames of types
        // 1 to 9 only; anything else is passed over.
        if (started && type >= 1 && type <= 9) {
            // The place in the local file, which differs from the remote one once frames have been
            // passed over.
            const int64_t position = localBytes_;
            if (!writer_.Write(frame, size)) {
                Fail("the local file cannot be written");
                return false;
            }
            if (key) IndexInsert(position, header.Time);
            // Moved on only after the whole frame is written and flushed, so a reader that trusts
            // this value does not meet half a frame.
            localBytes_ = position + static_cast<int64_t>(size);
            // Runs on the download thread with infoLock_ free, so the callback may ask for times,
            // but it must not call Close, which would wait for this very thread.
            if (video && progress_) progress_(progressUser_, remoteSize_, localBytes_, header.Time);
        }
        at += size;
    }
    bufferStart_ = at;
    // Keep what waits for more data at the front, so the buffer stays small.
    if (bufferStart_ == buffer_.size()) {
        buffer_.clear();
        bufferStart_ = 0;
    } else if (bufferStart_ > kDownloadBuffer / 2) {
        // Done only after more than 1.5 MiB has been used, to avoid shifting bytes on every call.
        // It invalidates `base`, so it has to come after the loop.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(bufferStart_));
        bufferStart_ = 0;
    }
    return true;
}

void CFtpRawFileReader::DownloadLoop() {
    const CURLcode result = curl_easy_perform(Curl(curl_));
    // Close clears the flag before libcurl returns, so a wanted stop leaves no error text.
    if (!downloading_) {
        // Stopped by Close.
    } else if (result == CURLE_OK && received_ >= remoteSize_) {
        // A last frame cut off in the remote file itself (a recording never
        // stopped) is as far as the recording goes.
        if (!headChecked_) TakeFrames();
        state_ = Download::kComplete;
    } else {
        if (result == CURLE_OK)
            Fail("the download ended after " + std::to_string(received_) + " of " + std::to_string(remoteSize_) +
                 " bytes");
        else
            Fail(std::string("FTP: ") + curl_easy_strerror(result));
        state_ = Download::kFailed;
    }
    // Only a stopped download is still marked as running at this point.
    if (state_ == Download::kRunning) state_ = Download::kFailed;
    downloading_ = false;
    buffer_.clear();
    buffer_.shrink_to_fit();
}

void CFtpRawFileReader::IndexInsert(int64_t position, int64_t time) {
    // Called with infoLock_ free; begin and end change only on this thread.
    std::lock_guard<std::mutex> lock(infoLock_);
    if (time < firstKey_.Time || time > latestKey_.Time) return;
    // Seconds since the first key frame: with the first at 1000, a key frame at 1003 goes to slot
    // 3. One dated before the first is written to the file but not indexed.
    const int64_t slot = time - firstKey_.Time;
    // The limit is 4194304 slots, about 48 days; later key frames can still be reached by plain
    // reading.
    if (slot >= kMaxIndexSlots) return;
    // Slots in between, and the few spare ones, get -1 for a second without a key frame.
    if (static_cast<int64_t>(index_.size()) <= slot) index_.resize(static_cast<size_t>(slot) + 10, -1);
    // The first key frame of a second keeps the slot.
    if (index_[static_cast<size_t>(slot)] < 0) index_[static_cast<size_t>(slot)] = position;
}

void CFtpRawFileReader::Close() {
    // The order matters: clear the flag so that the callbacks stop libcurl, join the thread, and
    // only then release the handle, files and index it was using.
    downloading_ = false;
    if (downloadThread_.joinable()) downloadThread_.join();
    if (curl_) curl_easy_cleanup(Curl(curl_));
    curl_ = nullptr;
    frameBuffer_.reset();
    frameCapacity_ = 0;
    reader_.Close();
    writer_.Close();
    readerOpen_ = false;
    // Comes after both handles are closed, and applies to a file the caller named as well.
    if (!localName_.empty() && deleteAfterClose_) std::remove(localName_.c_str());
    // A caller's name is kept for the next Open; a made one is used once.
    if (!callerNamedFile_) localName_.clear();
    {
        std::lock_guard<std::mutex> lock(infoLock_);
        haveBegin_ = false;
        firstKey_ = latestKey_ = {};
        videoConfig_ = {};
        index_.clear();
    }
    state_ = Download::kIdle;
    remoteSize_ = 0;
    dataStart_ = -1;
    localBytes_ = 0;
    readPos_ = 0;
    currentTime_ = 0;
}

// Opens the reading handle at the first read that finds the start of the frames known, and begins
// behind the file header.
bool CFtpRawFileReader::EnsureReading() {
    if (readerOpen_) return true;
    if (localName_.empty() || dataStart_ < 0 || !reader_.Open(localName_)) return false;
    readerOpen_ = true;
    readPos_ = dataStart_;
    return true;
}

// Reads one whole frame into the shared buffer. The reading position moves only on success, so a
// call that gave -2 can simply be repeated.
int CFtpRawFileReader::ReadAt(int64_t position, int* type, FrameHeader** frame, int* capacity) {
    // Must be read before localBytes_. The other way round, the download could finish in between,
    // and the last frames would be taken for the end.
    const Download state = state_.load();
    // Whatever the download thread has published is whole on disk.
    const int64_t available = localBytes_.load();
    // Past the available bytes, -1 means that no more will come and -2 that a later try may
    // succeed.
    const int ended = state == Download::kComplete || state == Download::kFailed ? -1 : -2;
    if (position + static_cast<int64_t>(kFrameHeadSize) > available) return ended;
    uint8_t head[kFrameHeadSize];
    if (!reader_.Seek(position) || !reader_.Read(head, sizeof head)) return ended;
    const uint64_t size = uint64_t{base::ReadLe32(head + 8)} + kFrameHeadSize;
    if (size > kMaxFrameSize) return -1;
    // The head may be there while this check is still needed: the size it gives must also lie
    // within the published bytes.
    if (position + static_cast<int64_t>(size) > available) return ended;
    if (frameCapacity_ < size) {
        // Rounds up to whole steps: 100000 bytes gets 262144. Replacing the buffer ends the frame
        // lent before.
        const size_t capacityNeeded = (static_cast<size_t>(size) / kBufferStep + 1) * kBufferStep;
        frameBuffer_.reset(new uint8_t[capacityNeeded]);
        frameCapacity_ = capacityNeeded;
    }
    std::memcpy(frameBuffer_.get(), head, sizeof head);
    // Reading the head left the file position right behind it, so no second seek is needed.
    if (!reader_.Read(frameBuffer_.get() + kFrameHeadSize, static_cast<size_t>(size) - kFrameHeadSize)) return ended;
    readPos_ = position + static_cast<int64_t>(size);
    // One byte is enough, since TakeFrames writes only types 1 to 9.
    const int frameType = head[4];
    // Frames that are not video leave the time alone; the key-frame searches start from it.
    if (IsVideoFrameType(frameType) && size >= kFrameHeaderSize)
        currentTime_ = reinterpret_cast<const FrameHeader*>(frameBuffer_.get())->Time;
    if (type) *type = frameType;
    if (frame) *frame = reinterpret_cast<FrameHeader*>(frameBuffer_.get());
    if (capacity) *capacity = static_cast<int>(frameCapacity_);
    return static_cast<int>(size);
}

int CFtpRawFileReader::NotReadable() const { return state_.load() == Download::kRunning ? -2 : -1; }

int CFtpRawFileReader::NextFrameInPlace(int* type, FrameHeader** frame, int* capacity) {
    if (!EnsureReading()) return NotReadable();
    return ReadAt(readPos_, type, frame, capacity);
}

int CFtpRawFileReader::NextKeyFrameInPlace(FrameHeader** frame, int* capacity) {
    if (!EnsureReading()) return NotReadable();
    int64_t position = -1;
    {
        std::lock_guard<std::mutex> lock(infoLock_);
        if (!haveBegin_) return -2;
        // The first slot after the current second: at 1005 with the first key frame at 1000, that
        // is slot 6. Before any frame was read the time is 0, and the search starts at slot 0.
        const int64_t from = std::max<int64_t>(0, currentTime_ - firstKey_.Time + 1);
        for (int64_t slot = from; slot < static_cast<int64_t>(index_.size()) && position < 0; ++slot)
            position = index_[static_cast<size_t>(slot)];
    }
    if (position < 0) return -2;
    const int n = ReadAt(position, nullptr, frame, capacity);
    // The end is given as -2 here, the same as finding no later key frame.
    return n == -1 ? -2 : n;
}

int CFtpRawFileReader::PrevKeyFrameInPlace(FrameHeader** frame, int* capacity) {
    if (!EnsureReading()) return NotReadable();
    int64_t position = -1;
    {
        std::lock_guard<std::mutex> lock(infoLock_);
        if (!haveBegin_ || index_.empty()) return -2;
        int64_t from = currentTime_ - firstKey_.Time - 1;
        // The current time can lie beyond the last slot, so the search starts no later than that.
        // A negative start skips the loop and gives -2.
        from = std::min<int64_t>(from, static_cast<int64_t>(index_.size()) - 1);
        for (int64_t slot = from; slot >= 0 && position < 0; --slot) position = index_[static_cast<size_t>(slot)];
    }
    if (position < 0) return -2;
    const int n = ReadAt(position, nullptr, frame, capacity);
    return n == -1 ? -2 : n;
}

// Moves to the key frame at or before the wanted second, so decoding can start there. With key
// frames in slots 0, 4 and 8, a seek to slot 6 lands on slot 4.
bool CFtpRawFileReader::SeekUtc(int64_t seconds) {
    if (!EnsureReading()) return false;
    int64_t position = -1;
    {
        std::lock_guard<std::mutex> lock(infoLock_);
        // The upper limit grows during the download, so a time refused now may be accepted later.
        if (!haveBegin_ || seconds < firstKey_.Time || seconds > latestKey_.Time) return false;
        const int64_t slot = seconds - firstKey_.Time;
        if (slot >= static_cast<int64_t>(index_.size())) return false;
        for (int64_t s = slot; s >= 0 && position < 0; --s) position = index_[static_cast<size_t>(s)];
    }
    if (position < 0 || !reader_.Seek(position)) return false;
    readPos_ = position;
    // The wanted second rather than the key frame's own, so a key-frame search right after this
    // counts from it.
    currentTime_ = seconds;
    return true;
}

// Gives 0 until the first key frame has arrived, as do the other three time queries.
int64_t CFtpRawFileReader::BeginTimeUtc() {
    std::lock_guard<std::mutex> lock(infoLock_);
    return haveBegin_ ? firstKey_.Time : 0;
}

int64_t CFtpRawFileReader::BeginTimeLocal() {
    std::lock_guard<std::mutex> lock(infoLock_);
    // Uses the zone and daylight values stored in the recording, not those of this machine.
    return haveBegin_ ? LocalTimeFromUtc(firstKey_.Time, firstKey_.zone, firstKey_.daylight) : 0;
}

int64_t CFtpRawFileReader::EndTimeUtc() {
    std::lock_guard<std::mutex> lock(infoLock_);
    return haveBegin_ ? latestKey_.Time : 0;
}

int64_t CFtpRawFileReader::EndTimeLocal() {
    std::lock_guard<std::mutex> lock(infoLock_);
    return haveBegin_ ? LocalTimeFromUtc(latestKey_.Time, latestKey_.zone, latestKey_.daylight) : 0;
}

bool CFtpRawFileReader::GetVideoConfig(VideoConfig& config) {
    std::lock_guard<std::mutex> lock(infoLock_);
    // Leaves `config` untouched until the first key frame has supplied the values.
    if (!haveBegin_) return false;
    config = videoConfig_;
    return true;
}

// ---------------------------------------------------------------- adapter

bool CFTPRAWADP::XConnect() {
    // Clears the result of an earlier connection, which also lets Fetched report a new failure.
    SetStatusCode(0);
    SetErrorText(nullptr);
    if (reader_.Open()) return true;
    SetStatusCode(-1);
    SetErrorText(reader_.ErrorText().c_str());
    return false;
}

void CFTPRAWADP::XGetVideoConfig(VideoConfig* config) {
    if (config) reader_.GetVideoConfig(*config);
}

int CFTPRAWADP::Fetched(int result) {
    // A short pause, so that a caller asking again in a loop does not keep a processor busy.
    if (result == -2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A failed download is reported once what was saved has been played. A normal end leaves the
    // status at 0, and a code already set is not overwritten.
    if (result == -1 && reader_.DownloadFailed() && XGetStatusCode() == 0) {
        SetStatusCode(-1);
        SetErrorText(reader_.ErrorText().c_str());
    }
    return result;
}

void CFTPRAWADP::XSetDownloadProgressCallback(DownloadProgressCallback callback, void* user) {
    reader_.SetProgressCallback(callback, user);
}
// Belongs before XConnect: Open creates the file under this name, and the first read and Close use
// the name again.
void CFTPRAWADP::XSetDownloadLocalFileName(const char* path) { reader_.SetLocalFileName(path); }
void CFTPRAWADP::XEnableDeleteFileAfterClose(int flag) { reader_.EnableDeleteAfterClose(flag); }

}  // namespace engine
