// RAW playback over FTP against pyftpdlib on loopback, throttled so that the
// reads outrun the download: frames in file order behind the download, the
// progress callback, seeking and key frames by the per-second index, the
// private download file and the caller's own, refused and failed downloads.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/MediaRecords.h"
#include "engine/adapters/file/FTPRAWADP.h"
#include "engine/file/RawFile.h"
#include "engine/XFactory.h"
#include "tests/engine/http_test_support.h"
#include "tests/engine/probes_test_support.h"

using namespace engine;

namespace {

// Second in which the recordings begin; the expected times below are written as offsets from it.
constexpr uint32_t kT0 = 1700000000;

// Builds one frame as it lies in a RAW file: header, then payload. A video payload must be at
// least as long as the NAL unit copied over its start; the smallest used here is 100 bytes.
std::vector<uint8_t> MakeFrame(uint8_t type, uint32_t time, bool key, size_t payloadBytes, uint32_t sequence) {
    // Filled with the low byte of the sequence number, so frames of the same size still differ
    // when they are compared whole.
    std::vector<uint8_t> payload(payloadBytes, static_cast<uint8_t>(sequence));
    if (type == kFrameH264) {
        // Start code and a NAL header of type 1 (0x41 & 0x1F), a slice of a non-IDR picture. A key
        // frame begins with a sequence parameter set instead.
        std::vector<uint8_t> nal = {0, 0, 0, 1, 0x41};
        if (key) {
            probes_test::SpsParams sps;
            // In macroblocks of 16 pixels: 20 x 16 is 320 wide and 15 x 16 is 240 high.
            sps.widthMbs = 20;
            sps.heightMapUnits = 15;
            nal = probes_test::MakeSps(sps);
        }
        std::memcpy(payload.data(), nal.data(), nal.size());
    }
    FrameHeader header;
    InitFrameHeader(header, type, static_cast<uint32_t>(payload.size()));
    header.Time = time;
    header.TS.seconds = static_cast<int32_t>(time);
    // Playback turns this zone into 480 minutes, which is why the local end time is expected 28800
    // seconds after the UTC one.
    header.zone = 20;
    header.sequence = sequence;
    // This and the frame rate below are what XGetVideoConfig is expected to return after the
    // download.
    header.Resolution = 70;
    header.FpsNum = 5;
    std::vector<uint8_t> frame(sizeof header + payload.size());
    std::memcpy(frame.data(), &header, sizeof header);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(frame.data() + sizeof header, payload.data(), payload.size());
    return frame;
}

// Three views of one recording that are built together. The local file is the header and the
// played frames, so it lacks the frames passed over at the start and the trailer.
struct Recording {
    std::vector<uint8_t> file;                 // as it lies on the server
    std::vector<std::vector<uint8_t>> played;  // what playback hands out
    std::vector<uint8_t> local;                // what the local file holds
};

// `seconds` of H.264 at 5 frames a second with G.711 between, a key frame
// every `keyEvery` seconds; in front of the first key frame an audio frame
// and a P slice, which playback passes over.
Recording MakeRecording(int seconds, int keyEvery, size_t videoBytes) {
    Recording r;
    RawFileHeader header;
    InitRawFileHeader(header);
    r.file.resize(sizeof header);
    std::memcpy(r.file.data(), &header, sizeof header);
    // The local copy begins with the same file header as the one on the server.
    r.local = r.file;
    uint32_t sequence = 0;
    // Appends a frame to the server's file, and to the other two views just when playback should
    // hand it out.
    auto add = [&](const std::vector<uint8_t>& frame, bool played) {
        r.file.insert(r.file.end(), frame.begin(), frame.end());
        if (!played) return;
        r.played.push_back(frame);
        r.local.insert(r.local.end(), frame.begin(), frame.end());
    };
    // These two use up sequence numbers 1 and 2, so the first played frame, a key frame, has
    // number 3.
    add(MakeFrame(kFrameG711U, kT0, false, 160, ++sequence), false);
    add(MakeFrame(kFrameH264, kT0, false, videoBytes, ++sequence), false);
    for (int i = 0; i < seconds * 5; ++i) {
        // Integer division gives five video frames the same second: i from 0 to 4 is second 0, 5
        // to 9 is second 1.
        const uint32_t time = kT0 + static_cast<uint32_t>(i / 5);
        // With keyEvery 2 this holds for i = 0, 10, 20, so for the first video frame of each even
        // second.
        const bool key = i % (5 * keyEvery) == 0;
        add(MakeFrame(kFrameH264, time, key, videoBytes, ++sequence), true);
        add(MakeFrame(kFrameG711U, time, false, 160, ++sequence), true);
    }
    // Written to the server's file alone; the fields not set here stay zero.
    RawFileTrailer trailer{};
    trailer.startCode = kFrameStartCodeValue;
    trailer.tag = kRawTrailerTag;
    trailer.version = kRawTrailerVersion;
    const size_t at = r.file.size();
    r.file.resize(at + sizeof trailer);
    std::memcpy(r.file.data() + at, &trailer, sizeof trailer);
    return r;
}

// Collects the progress calls. The lock is there because they need not come on the test's thread;
// a test has to take it as well before it looks at the list.
struct Progress {
    std::mutex lock;
    std::vector<std::array<int64_t, 3>> calls;
    // Static, so that it can be passed as a plain function pointer; the object comes back through
    // user.
    static void Callback(void* user, int64_t remote, int64_t local, int64_t time) {
        auto* self = static_cast<Progress*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->calls.push_back({remote, local, time});
    }
};

// Serves a folder over FTP and keeps each adapter a test makes. The order within a test is Put,
// StartServer, Make, because Make copies the port that StartServer has read.
class FtpPlaybackTest : public ::testing::Test {
protected:
    // The rate is in bytes a second. Tests that do not depend on timing pass 0.
    void StartServer(int bytesPerSecond) {
        ASSERT_TRUE(server_.Start({"/usr/bin/python3", httptest::PeerPath("ftp_server.py"), "--root", root_, "--rate",
                                   std::to_string(bytesPerSecond)}));
        // The server's first line is its port number. Waiting for it also keeps a test from
        // connecting before the server has got that far.
        const std::string line = server_.ReadLine();
        ASSERT_FALSE(line.empty());
        port_ = std::stoi(line);
    }
    void Put(const std::string& name, const std::vector<uint8_t>& bytes) {
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement and complete before a client asks for it.
        std::ofstream(root_ + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    CBasADPObject* Make(const std::string& path, const char* password = "secret") {
        // Stored before it is configured, so TearDown finds it however the test ends. A test may
        // hold several adapters at once.
        adapters_.push_back(CreateAdapter(2, 21, 0));
        MediaConfig config{};
        config.mediaType = 21;
        std::snprintf(config.host, sizeof config.host, "127.0.0.1");
        std::snprintf(config.path, sizeof config.path, "%s", path.c_str());
        std::snprintf(config.user, sizeof config.user, "viewer");
        std::snprintf(config.password, sizeof config.password, "%s", password);
        config.streamPort = port_;
        config.connectTimeout = 5;
        adapters_.back()->XSetMediaConfig4(&config);
        return adapters_.back();
    }
    // Every frame until the data ends; counts the polls that found nothing yet.
    std::vector<std::vector<uint8_t>> ReadAll(CBasADPObject* adapter, int* waits = nullptr) {
        std::vector<std::vector<uint8_t>> frames;
        // A download that stalls ends the loop after 60 seconds with too few frames, so the
        // caller's comparison fails instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int type = -1, capacity = 0;
            FrameHeader* frame = nullptr;
            const int n = adapter->XGetNextFrame2(&type, &frame, &capacity);
            if (n == -1) break;
            if (n == -2) {
                if (waits) ++*waits;
                continue;
            }
            EXPECT_EQ(frame->Type, type);
            const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
            // Copied out, header and payload, because the caller needs the bytes after later
            // reads.
            frames.emplace_back(bytes, bytes + n);
        }
        return frames;
    }
    void TearDown() override {
        // Playbacks are closed and deleted here, while the server and the folder still exist;
        // those members go later, with the fixture.
        for (auto* adapter : adapters_) {
            adapter->XDisconnect();
            delete adapter;
        }
    }

    httptest::TempDir folder_;
    // Needs folder_ to be built already, so it must stay declared after it. Serving a subfolder
    // leaves the rest of the folder free for local files.
    std::string root_ = [this] {
        const std::string root = folder_.File("served");
        std::filesystem::create_directories(root);
        return root;
    }();
    httptest::PeerProcess server_;
    int port_ = 0;
    std::vector<CBasADPObject*> adapters_;
};

TEST_F(FtpPlaybackTest, ReadsFollowTheDownloadAndEndWithIt) {
    // 100 video frames of 3044 bytes and 100 audio frames of 204 make about 325 KB. At 100000
    // bytes a second that takes over three seconds, so reads that do not wait run into the end of
    // the data.
    const Recording rec = MakeRecording(20, 1, 3000);
    Put("rec.raw", rec.file);
    StartServer(100000);
    CBasADPObject* adapter = Make("rec.raw");
    Progress progress;
    adapter->XSetDownloadProgressCallback(&Progress::Callback, &progress);
    int type;
    FrameHeader* frame;
    int capacity;
    // Before the connect the answer is -1 and not -2, so a polling loop stops at once.
    EXPECT_EQ(-1, adapter->XGetNextFrame2(&type, &frame, &capacity)) << "not connected";
    ASSERT_TRUE(adapter->XConnect()) << adapter->XGetErrMsg();
    EXPECT_FALSE(adapter->XConnect()) << "a download runs";

    // A second playback of the same file downloads into a file of its own.
    CBasADPObject* other = Make("rec.raw");
    ASSERT_TRUE(other->XConnect());
    const std::string mine = static_cast<CFTPRAWADP*>(adapter)->Reader().LocalFileName();
    const std::string theirs = static_cast<CFTPRAWADP*>(other)->Reader().LocalFileName();
    // With a shared file the second download would overwrite what the first playback is reading,
    // and closing one would delete it for both.
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(std::string(getenv("DORIVAN_ROOT")) + "/downloads", std::filesystem::path(mine).parent_path());
    other->XDisconnect();
    // The file goes with its own playback; the first one carries on and is read to the end below.
    EXPECT_FALSE(std::filesystem::exists(theirs));

    int waits = 0;
    const auto frames = ReadAll(adapter, &waits);
    EXPECT_GT(waits, 0) << "the reads should have caught up with the download";
    // Compares whole frames, headers included, so a lost, doubled or changed frame fails the test.
    EXPECT_EQ(rec.played, frames);
    EXPECT_EQ(-1, adapter->XGetNextFrame(&type, nullptr, 0)) << "only the in-place form reads";
    EXPECT_EQ(static_cast<int>(kT0), adapter->XGetBeginTimeUTC());
    // Twenty seconds of frames are numbered 0 to 19, so the last one starts at kT0 + 19.
    EXPECT_EQ(static_cast<int>(kT0 + 19), adapter->XGetEndTimeUTC());
    // Local time is UTC plus the zone of the frames: 480 minutes x 60 is 28800 seconds.
    EXPECT_EQ(static_cast<int>(kT0 + 19 + 480 * 60), adapter->XGetEndTime());
    EXPECT_EQ(static_cast<int>(kT0 + 19), adapter->XGetCurrentTimeUTC());
    VideoConfig video{};
    adapter->XGetVideoConfig(&video);
    EXPECT_EQ(70, video.resolution);
    EXPECT_EQ(5, video.frameRate);
    EXPECT_STREQ("", adapter->XGetErrMsg());

    {
        std::lock_guard<std::mutex> guard(progress.lock);
        // 20 seconds x 5 video frames. The audio frames make no call of their own.
        ASSERT_EQ(100u, progress.calls.size()) << "one call per video frame written";
        // The first value is the size on the server, with the passed-over frames and the trailer,
        // so it is larger than the local size can become.
        EXPECT_EQ(static_cast<int64_t>(rec.file.size()), progress.calls.back()[0]);
        // The last video frame is followed by one audio frame.
        EXPECT_EQ(static_cast<int64_t>(rec.local.size() - rec.played.back().size()), progress.calls.back()[1]);
        EXPECT_EQ(kT0 + 19, progress.calls.back()[2]);
    }
    std::ifstream local(mine, std::ios::binary);
    // Read before the disconnect, which deletes the file.
    EXPECT_EQ(rec.local, std::vector<uint8_t>(std::istreambuf_iterator<char>(local), {}));
    adapter->XDisconnect();
    EXPECT_FALSE(std::filesystem::exists(mine)) << "deleted after close by default";
}

TEST_F(FtpPlaybackTest, SeeksAndKeyFramesGoByTheIndex) {
    // Key frames lie in seconds 0, 2, 4, 6 and 8, with ten played frames to a second.
    const Recording rec = MakeRecording(10, 2, 500);
    // Spaces in the folder and file names check that the path reaches the server in one piece.
    std::filesystem::create_directories(root_ + "/dir name");
    Put("dir name/rec 2.raw", rec.file);
    StartServer(0);
    CBasADPObject* adapter = Make("dir name/rec 2.raw");
    ASSERT_TRUE(adapter->XConnect()) << adapter->XGetErrMsg();
    // Reading to the end first makes sure that the download is over and each second can be found
    // by the seeks.
    ASSERT_EQ(rec.played.size(), ReadAll(adapter).size());

    const auto timeOf = [](FrameHeader* frame) { return static_cast<int64_t>(frame->Time - kT0); };
    // No key frame in second 3: the seek lands on the one of second 2.
    ASSERT_TRUE(adapter->XSetCurrentTimeUTC(kT0 + 3));
    // The current time is the second that was asked for, although the next frame comes from second
    // 2.
    EXPECT_EQ(static_cast<int>(kT0 + 3), adapter->XGetCurrentTimeUTC());
    int type;
    FrameHeader* frame;
    int capacity;
    ASSERT_GT(adapter->XGetNextFrame2(&type, &frame, &capacity), 0);
    EXPECT_EQ(2, timeOf(frame));
    // Two passed-over frames, then ten frames for each of two seconds, make the key frame number 2
    // + 20 + 1 = 23.
    EXPECT_EQ(3u + 2 * 10, frame->sequence) << "the key frame of second 2";
    ASSERT_GT(adapter->XGetNextIFrame2(&frame, &capacity), 0);
    EXPECT_EQ(4, timeOf(frame));
    ASSERT_GT(adapter->XGetNextIFrame2(&frame, &capacity), 0);
    EXPECT_EQ(6, timeOf(frame));
    // The search starts from the key frame of second 6, which was just handed out, and gives the
    // one before it.
    ASSERT_GT(adapter->XGetPrevIFrame2(&frame, &capacity), 0);
    EXPECT_EQ(4, timeOf(frame));
    ASSERT_TRUE(adapter->XSetCurrentTimeUTC(kT0));
    // The search back reports that it found nothing with -2, as a read does that is ahead of the
    // download, and not with the -1 that means the end.
    EXPECT_EQ(-2, adapter->XGetPrevIFrame2(&frame, &capacity)) << "nothing before the first";
    // Second 9 holds the last frames and is refused too, so the accepted range here ends before
    // the end time.
    for (int outside : {static_cast<int>(kT0) - 1, static_cast<int>(kT0 + 9)})
        EXPECT_FALSE(adapter->XSetCurrentTimeUTC(outside)) << outside;
}

TEST_F(FtpPlaybackTest, CallersOwnFileStaysWhenAsked) {
    const Recording rec = MakeRecording(3, 1, 400);
    Put("rec.raw", rec.file);
    StartServer(0);
    CBasADPObject* adapter = Make("/rec.raw");  // absolute on the server: its root
    const std::string local = folder_.File("mine.raw");
    // The name and the wish to keep the file are both given before the connect, which starts the
    // download.
    adapter->XSetDownloadLocalFileName(local.c_str());
    adapter->XEnableDeleteFileAfterClose(0);
    ASSERT_TRUE(adapter->XConnect()) << adapter->XGetErrMsg();
    EXPECT_EQ(rec.played, ReadAll(adapter));
    adapter->XDisconnect();
    std::ifstream in(local, std::ios::binary);
    EXPECT_EQ(rec.local, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
}

// The host's standard output is its own: the size request and the download
// leave nothing there, whether the file plays or is missing.
TEST_F(FtpPlaybackTest, NothingReachesTheHostsStandardOutput) {
    const Recording rec = MakeRecording(2, 1, 300);
    Put("rec.raw", rec.file);
    StartServer(0);
    CBasADPObject* adapter = Make("rec.raw");
    CBasADPObject* missing = Make("missing.raw");
    // Checks wait until the capture is over: gtest prints failures to standard output, where they
    // would be taken for output of the adapter.
    testing::internal::CaptureStdout();
    const bool connected = adapter->XConnect();
    // Without a connection there is nothing to read; the empty list then fails the comparison
    // below.
    const auto frames = connected ? ReadAll(adapter) : std::vector<std::vector<uint8_t>>{};
    adapter->XDisconnect();
    const bool missingConnected = missing->XConnect();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(connected) << adapter->XGetErrMsg();
    EXPECT_EQ(rec.played, frames);
    EXPECT_FALSE(missingConnected);
    EXPECT_EQ(printed, "");
}

TEST_F(FtpPlaybackTest, DownloadsThatCannotStartFailTheConnect) {
    Put("empty.raw", {});
    Put("rec.raw", MakeRecording(1, 1, 100).file);
    StartServer(0);
    // One way for a download to fail at the start: an empty file, a missing one, a wrong password,
    // and a host with characters that would change the meaning of a URL.
    struct Case {
        const char* path;
        const char* password;
        const char* host;
    };
    for (const Case& c : {Case{"empty.raw", "secret", "127.0.0.1"}, Case{"missing.raw", "secret", "127.0.0.1"},
                          Case{"rec.raw", "wrong", "127.0.0.1"}, Case{"rec.raw", "secret", "127.0.0.1/x@evil"}}) {
        CBasADPObject* adapter = Make(c.path, c.password);
        // Replaces the configuration from Make, which has the loopback address fixed, so that the
        // host of the case is used.
        MediaConfig config{};
        config.mediaType = 21;
        std::snprintf(config.host, sizeof config.host, "%s", c.host);
        std::snprintf(config.path, sizeof config.path, "%s", c.path);
        std::snprintf(config.user, sizeof config.user, "viewer");
        std::snprintf(config.password, sizeof config.password, "%s", c.password);
        config.streamPort = port_;
        config.connectTimeout = 5;
        adapter->XSetMediaConfig4(&config);
        EXPECT_FALSE(adapter->XConnect()) << c.path << " " << c.host;
        EXPECT_STRNE("", adapter->XGetErrMsg()) << c.path;
        int type;
        FrameHeader* frame;
        int capacity;
        // A failed connect leaves the adapter as if it had not been connected: reads return -1 and
        // do not ask for more polling.
        EXPECT_EQ(-1, adapter->XGetNextFrame2(&type, &frame, &capacity));
    }
    // The adapters have not been disconnected yet, so the failed connects themselves must have
    // removed their files.
    EXPECT_TRUE(std::filesystem::is_empty(std::string(getenv("DORIVAN_ROOT")) + "/downloads"))
        << "no download file left behind";
}

TEST_F(FtpPlaybackTest, DownloadThatBreaksOffIsReportedNotPlayedAsShort) {
    const Recording rec = MakeRecording(20, 1, 3000);
    Put("rec.raw", rec.file);
    // About 328 KB at 30000 bytes a second takes some eleven seconds, so the server is stopped
    // well before the end.
    StartServer(30000);
    CBasADPObject* adapter = Make("rec.raw");
    ASSERT_TRUE(adapter->XConnect());
    // Some frames, then the server goes away.
    std::vector<std::vector<uint8_t>> frames;
    while (frames.size() < 6) {
        int type;
        FrameHeader* frame;
        int capacity;
        const int n = adapter->XGetNextFrame2(&type, &frame, &capacity);
        // -2 is allowed while the data trickles in; -1 this early would mean that playback gave
        // up.
        ASSERT_NE(-1, n);
        if (n > 0) frames.emplace_back(reinterpret_cast<uint8_t*>(frame), reinterpret_cast<uint8_t*>(frame) + n);
    }
    server_.Stop();
    // Takes what had arrived before the break, then stops at -1.
    const auto rest = ReadAll(adapter);
    frames.insert(frames.end(), rest.begin(), rest.end());
    ASSERT_LT(frames.size(), rec.played.size());
    // Fewer frames than recorded is asserted just above, which std::equal needs here, as it takes
    // the length from the first range.
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), rec.played.begin())) << "the frames that came are whole";
    // Both a normal end and a broken download finish with -1; the status code and the message tell
    // them apart.
    EXPECT_NE(0, adapter->XGetStatusCode());
    EXPECT_NE(std::string::npos, std::string(adapter->XGetErrMsg()).find("FTP")) << adapter->XGetErrMsg();
}

}  // namespace
