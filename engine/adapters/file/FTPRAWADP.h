// The RAW-over-FTP adapter (media type 21): plays a RAW recording that lies
// on an FTP server while it downloads, frame by frame, into a local file of
// its own, with a per-second index of the key frames that have arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapters/file/FilePlaybackADP.h"

namespace engine {

// A file opened once for writing and once for reading by two threads; each
// object serialises its own calls.
class CFileAdapter {
public:
    CFileAdapter() = default;
    ~CFileAdapter();
    CFileAdapter(const CFileAdapter&) = delete;
    CFileAdapter& operator=(const CFileAdapter&) = delete;

    // Creates or truncates a file for reading and writing.
    bool Create(const std::string& name);
    // Creates a new file "<folder>/<prefix>XXXXXX<suffix>" with a unique
    // name, readable by its owner only; the name made goes to `made`.
    bool CreateUnique(const std::string& folder, const std::string& prefix, const std::string& suffix,
                      std::string& made);
    bool Open(const std::string& name);
    void Close();
    bool IsOpen();
    bool Seek(int64_t offset);
    // True only when all `count` bytes were written (and handed to the system).
    bool Write(const void* data, size_t count);
    // True only when exactly `count` bytes were read.
    bool Read(void* buffer, size_t count);
    bool Tell(int64_t& position);
    int LastError();

private:
    std::mutex fileLock_;  // guards file_ and lastError_
    std::FILE* file_ = nullptr;
    int lastError_ = 0;
};

class CFtpRawFileReader {
public:
    CFtpRawFileReader();
    ~CFtpRawFileReader();
    CFtpRawFileReader(const CFtpRawFileReader&) = delete;
    CFtpRawFileReader& operator=(const CFtpRawFileReader&) = delete;

    void SetMediaConfig(const MediaConfig& config) { config_ = config; }
    void SetLocalFileName(const char* name);
    void EnableDeleteAfterClose(int flag) { deleteAfterClose_ = flag != 0; }
    void SetProgressCallback(DownloadProgressCallback callback, void* user);

    // Connects, asks the size of the remote file and starts the download.
    // False with the reason in ErrorText() on failure.
    bool Open();
    void Close();

    // Frame results: the length, -2 when the frame is not downloaded yet, -1
    // when the data ended (download complete or failed) or nothing is open.
    // Frames are handed out in place only, and backwards by key frame only.
    int NextFrameInPlace(int* type, FrameHeader** frame, int* capacity);
    int NextKeyFrameInPlace(FrameHeader** frame, int* capacity);
    int PrevKeyFrameInPlace(FrameHeader** frame, int* capacity);
    bool SeekUtc(int64_t seconds);

    int64_t BeginTimeUtc();
    int64_t BeginTimeLocal();
    int64_t EndTimeUtc();
    int64_t EndTimeLocal();
    int64_t CurrentTimeUtc() const { return currentTime_; }
    bool GetVideoConfig(VideoConfig& config);

    enum class Download { kIdle, kRunning, kComplete, kFailed };
    Download State() const { return state_.load(); }
    bool DownloadFailed() const { return state_.load() == Download::kFailed; }
    std::string ErrorText();
    const std::string& LocalFileName() const { return localName_; }

private:
    static size_t OnData(char* data, size_t size, size_t count, void* self);
    static int OnProgress(void* self, int64_t, int64_t, int64_t, int64_t);
    void DownloadLoop();
    // Takes the complete frames from the front of the download buffer; false
    // (with the reason stored) when the download cannot go on.
    bool TakeFrames();
    void Fail(const std::string& reason);
    void IndexInsert(int64_t position, int64_t time);
    bool EnsureReading();
    int NotReadable() const;
    int ReadAt(int64_t position, int* type, FrameHeader** frame, int* capacity);

    MediaConfig config_{};
    std::string localName_;       // chosen by the caller, else made per download
    bool callerNamedFile_ = false;
    bool deleteAfterClose_ = true;
    DownloadProgressCallback progress_ = nullptr;
    void* progressUser_ = nullptr;

    void* curl_ = nullptr;
    std::thread downloadThread_;
    std::atomic<bool> downloading_{false};
    std::atomic<Download> state_{Download::kIdle};
    int64_t remoteSize_ = 0;

    // Download thread only.
    std::vector<uint8_t> buffer_;
    size_t bufferStart_ = 0;
    bool headChecked_ = false;
    bool trailerSeen_ = false;
    int64_t received_ = 0;

    // Guarded by infoLock_: what the download has learnt so far.
    std::mutex infoLock_;
    bool haveBegin_ = false;
    FrameHeader firstKey_{};
    FrameHeader latestKey_{};
    VideoConfig videoConfig_{};
    std::vector<int64_t> index_;  // local-file position per second, -1 unknown
    std::string error_;

    // Published by the download thread after each frame is written.
    std::atomic<int64_t> dataStart_{-1};  // -1 until the first 64 bytes are seen
    std::atomic<int64_t> localBytes_{0};

    CFileAdapter writer_;
    CFileAdapter reader_;
    bool readerOpen_ = false;
    int64_t readPos_ = 0;
    int64_t currentTime_ = 0;
    std::unique_ptr<uint8_t[]> frameBuffer_;
    size_t frameCapacity_ = 0;
};

// Frames, key frames and times come from the shared file playback
// operations; the download adds its failure as status and text, the video
// settings learnt so far and the download's own settings.
class CFTPRAWADP : public CFilePlaybackADP<CFtpRawFileReader> {
public:
    bool XConnect() override;
    void XGetVideoConfig(VideoConfig* config) override;
    void XSetDownloadProgressCallback(DownloadProgressCallback callback, void* user) override;
    void XSetDownloadLocalFileName(const char* path) override;
    void XEnableDeleteFileAfterClose(int flag) override;

protected:
    // -2 after a short pause (the caller polls again); -1 with the reason
    // stored when the download failed.
    int Fetched(int result) override;
};

}  // namespace engine
