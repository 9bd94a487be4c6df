// The video export end to end: the export server fake streams frame records
// cut from ffmpeg clips; RAW exports are read back through the engine's RAW
// file reader, AVI exports (when the AVI writer is built) by ffprobe, ffmpeg
// and GStreamer's avidemux. The AVI path's queue and write rules are also
// driven with a recording writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/MediaRecords.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/file/RawFileReader.h"
#include "tests/engine/http_test_support.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestFolder.h"
#include "tests/support/EventRecorder.h"
#include "tests/utility/export/support.h"
#include "utility/export/ExportJob.h"
#include "utility/export/ExportWriter.h"

namespace {

using namespace media;
using korvane::Note;
namespace fs = std::filesystem;

// The export period of the tests here starts at this time, and it is a whole second, so the file
// names and frame counts below follow from it by plain arithmetic. A file that starts with the
// first frame is named ...231210, and one that starts 50 frames of 40 ms later is named ...231212.
constexpr int64_t kStartMs = 1398381130000;  // 2014-04-24 23:12:10 UTC

std::string Peer() { return std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/export_server.py"; }

using exporttest::Quietly;

// Clips made once per process in a folder of their own, removed as the
// test program ends.
struct Clips {
    // The clips lie in this folder, so it has to live as long as their paths are used; the static
    // object in MadeClips() keeps it until the program ends.
    testing_support::ScratchFolder folder{"dorivan-export-clips"};
    std::string h264Small;   // 320x240, 25 fps, 2 s, a key frame each second
    std::string h264Large;   // 640x480, 25 fps, 1 s
    std::string mjpeg;       // 320x240, 10 fps, 1 s
    std::string mpeg4;       // 320x240, 25 fps, 1 s
    std::string alaw;        // 2 s of G.711 A-law
    std::string pcm;         // 2 s of 16-bit PCM
    std::string g726;        // 2 s of G.726 at 32 kbit/s
    // Stays false when the folder could not be made or a command failed; the fixture then skips
    // its tests.
    bool ok = false;
};

// The clips are made by the first call, inside the initialisation of a local static, and later
// calls return the same object. A failure is kept as well: the commands are not tried again for
// the next test.
const Clips& MadeClips() {
    static Clips clips = [] {
        Clips c;
        // Without a folder there is nowhere to put the clips, so ffmpeg is not started and ok
        // stays false.
        if (c.folder.path.empty()) return c;
        c.h264Small = c.folder / "small.h264";
        c.h264Large = c.folder / "large.h264";
        c.mjpeg = c.folder / "clip.mjpeg";
        c.mpeg4 = c.folder / "clip.m4v";
        c.alaw = c.folder / "sound.alaw";
        c.pcm = c.folder / "sound.pcm";
        c.g726 = c.folder / "sound.g726";
        // The text stops right behind "size=", so what is appended must begin with the dimensions,
        // without a space.
        const std::string src = "ffmpeg -v error -y -f lavfi -i testsrc=size=";
        // The chain stops at the first command that fails. For H.264, -g 25 with -sc_threshold 0
        // puts key frames at frames 1 and 26 of the small clip and nowhere else, and -bf 0 keeps
        // the stored order equal to the shown order. The tests count on 50 frames in the small
        // clip and 25 in the large one, so a change of rate or length here changes their numbers.
        c.ok = Quietly(src + "320x240:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 -sc_threshold 0 -pix_fmt yuv420p -f h264 " + c.h264Small) &&
               Quietly(src + "640x480:rate=25 -t 1 -c:v libx264 -g 25 -bf 0 -sc_threshold 0 -pix_fmt yuv420p -f h264 " + c.h264Large) &&
               Quietly(src + "320x240:rate=10 -t 1 -c:v mjpeg -pix_fmt yuvj420p -f mjpeg " + c.mjpeg) &&
               Quietly(src + "320x240:rate=25 -t 1 -c:v mpeg4 -g 25 -bf 0 -f m4v " + c.mpeg4) &&
               Quietly("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -f alaw " + c.alaw) &&
               Quietly("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -f s16le " + c.pcm) &&
               Quietly("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:a g726 -b:a 32k "
                       "-f g726 " + c.g726);
        return c;
    }();
    return clips;
}

// One frame as read back from a RAW file. For frames that are not video, ms and flags stay 0.
struct ReadFrame {
    int type;
    int64_t ms;
    uint8_t flags;
};

// Reads a whole RAW file through the engine's reader. A file that does not open gives an empty
// list, so callers notice it by their frame counts.
std::vector<ReadFrame> ReadRaw(const std::string& path) {
    engine::CRawFileReader reader;
    MediaConfig config{};
    // The configuration is zeroed and the copy stops one byte short of the field, so the path
    // stays terminated; a longer path would be cut.
    std::strncpy(config.path, path.c_str(), sizeof config.path - 1);
    reader.SetMediaConfig(config);
    std::vector<ReadFrame> frames;
    if (!reader.Open()) return frames;
    std::vector<uint8_t> buffer(16 << 20);
    int type = 0;
    // A result of 0 or less ends the loop, so the end of the file and a read error look the same
    // here. A damaged file shows up as too few frames.
    for (int n; (n = reader.NextFrame(&type, buffer.data(), static_cast<int>(buffer.size()))) > 0;) {
        int64_t ms = 0;
        uint8_t flags = 0;
        if (IsVideoFrameType(type)) {
            FrameHeader h;
            std::memcpy(&h, buffer.data(), sizeof h);
            // Seconds are widened before the multiplication, as the product does not fit in 32
            // bits: 1398381130 s and 40000 microseconds become 1398381130040 ms.
            ms = int64_t{h.TS.seconds} * 1000 + h.TS.microseconds / 1000;
            flags = h.flags;
        }
        frames.push_back({type, ms, flags});
    }
    return frames;
}

// Export settings that wait for the server as long as a slow machine may
// need: a test is decided by what the server sends, not by how soon.
korvane::ExportJobSettings Patient(korvane::ExportJobSettings settings = {}) {
    // Just these two values are replaced. The rest of the settings passed in is kept, which lets
    // Patient(Recording(shared)) hold on to its writer factory.
    settings.connectTimeoutSeconds = 60;
    settings.receiveTimeoutSeconds = 60;
    return settings;
}

// Waits for `condition`, with a generous bound.
template <class Condition>
bool WaitUntil(Condition condition) {
    // The steady clock keeps the bound at 120 s even if the system time is changed. The condition
    // is tested before the first sleep, so one that already holds costs no delay.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Each test gets its own folder, server process and event recorder. The jobs are locals of the
// test bodies and so are destroyed before the recorder they report to.
class ExportJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, and so does a failed ASSERT below it;
        // the bodies can rely on the clips and on a valid port.
        if (!MadeClips().ok) GTEST_SKIP() << "ffmpeg with libx264, mjpeg, mpeg4 and alaw is needed for the clips";
        out = folder.path + "/out";
        log = folder.path + "/server.log";
        ASSERT_TRUE(peer.Start({"/usr/bin/python3", Peer(), "--log", log, "--lifetime", "120"}));
        // The server announces its port in its first line, so reading that line also waits for the
        // server to be up. "PORT 40123" gives 40123, the number starting at offset 5.
        const std::string line = peer.ReadLine(60000);
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        port = std::atoi(line.c_str() + 5);
    }

    // The default end is the time of the last frame of the small clip: 49 steps of 40 ms make 1960
    // ms. What is passed as `extra` has to bring its own leading "&".
    std::string Url(const std::string& extra, int64_t endMs = kStartMs + 1960, const std::string& device = "3") const {
        return "http://127.0.0.1:" + std::to_string(port) + "/Media/Export?deviceid=" + device +
               "&starttime=" + std::to_string(kStartMs) + "&endtime=" + std::to_string(endMs) + extra;
    }
    // Builds one stretch of the stream, such as "&seg=/tmp/a/small.h264~h264~64~25". Several can
    // be joined to play clips one after the other, as the test with two resolutions does.
    static std::string Seg(const std::string& path, const char* codec, int res, int fps) {
        return "&seg=" + path + "~" + codec + "~" + std::to_string(res) + "~" + std::to_string(fps);
    }

    // Type 0 leads to a .raw file and type 2 to an .avi file. Gaps are filled by default (isBlank
    // 1); a test that wants them marked instead sets it to 0.
    korvane::ConvertRequest Request(const std::string& url, int type = 0) const {
        korvane::ConvertRequest r;
        r.url = url;
        r.user = "admin";
        r.password = "secret";
        r.folder = out;
        r.fileName = "Cam1";
        r.convertType = type;
        r.isBlank = 1;
        return r;
    }

    // Waits for the export's end and every event it sends.
    void Finish(korvane::CExportJob& job) { job.Wait(); }

    // Requests the server has seen.
    size_t ServerRequests() const {
        // A log that does not exist yet reads as empty text and counts as 0 requests, so this can
        // be polled before the server has written anything.
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    std::vector<std::string> Statuses() const { return events.Texts(Note::ConvertStatus); }
    std::vector<std::string> Files() const { return exporttest::FileNames(out); }

    testing_support::TestFolder folder;
    httptest::PeerProcess peer;
    korvane_test::EventRecorder events;
    std::string out;
    std::string log;
    int port = 0;
};

// Progress values rise and never repeat; the last status is the final one.
void ExpectProgressThen(const std::vector<std::string>& statuses, const std::string& final) {
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), final);
    // Starting at -1 lets a first status of "0" pass. The last status is left out of the
    // comparison because a final code such as "-1" may be lower than the progress before it; a
    // negative code anywhere earlier fails the check.
    int previous = -1;
    for (size_t i = 0; i + 1 < statuses.size(); ++i) {
        const int value = std::atoi(statuses[i].c_str());
        EXPECT_GT(value, previous) << i;
        previous = value;
    }
}

TEST_F(ExportJobTest, RawExportReadsBackThroughTheRawPlayback) {
    const Clips& c = MadeClips();
    korvane::CExportJob job(events, Patient());
    job.ConvertVideo2(Request(Url(Seg(c.h264Small, "h264", 64, 25) + "&audio=6~" + c.alaw)), false);
    Finish(job);
    // The last frame lies 1960 ms into a span of 2960 ms, since the second of the end time counts
    // as a whole. That is 66.2 percent, so "66" is the last progress value, and "100" follows from
    // the completion.
    const auto statuses = Statuses();
    ExpectProgressThen(statuses, "100");
    EXPECT_EQ(statuses.front(), "0");
    // One progress event per percent reached: frames every 40 ms of 2960 ms.
    EXPECT_EQ(statuses[statuses.size() - 2], "66");
    ASSERT_EQ(Files(), std::vector<std::string>{"Cam1_20140424231210.raw"});
    const auto frames = ReadRaw(out + "/Cam1_20140424231210.raw");
    const auto video = std::count_if(frames.begin(), frames.end(), [](auto& f) { return IsVideoFrameType(f.type); });
    const auto sound = std::count_if(frames.begin(), frames.end(), [](auto& f) { return f.type == kFrameG711A; });
    EXPECT_EQ(video, 50);
    EXPECT_EQ(sound, 50);
    EXPECT_EQ(frames.front().ms, kStartMs);
}

TEST_F(ExportJobTest, RawExportsKeepEveryAudioKindAndBridgeGaps) {
    const Clips& c = MadeClips();
    struct Row {
        std::string extra;
        int isBlank;
        int audioType;
        long video;        // video frames read back, fillers included
        // Counted from 0 over video frames only, so 25 is the frame that follows the first 25.
        size_t markedAt;   // index among video frames of the one marked after a gap (0: none)
    };
    const std::string small = Seg(c.h264Small, "h264", 64, 25);
    // The gap rows expect different counts for the same stream: 50 frames plus 5 fillers make 55
    // with isBlank 1, while isBlank 0 leaves 50 and sets a mark.
    const Row rows[] = {
        {small + "&audio=3~" + c.pcm, 1, kFramePcmLE, 50, 0},
        {small + "&audio=9~" + c.g726, 1, kFrameG726_32, 50, 0},
        // A 5 s gap after frame 25: fillers once a second, or a mark on the frame after it.
        {small + "&gapat=25&gapms=5000", 1, -1, 55, 0},
        {small + "&gapat=25&gapms=5000", 0, -1, 50, 25},
    };
    for (const Row& row : rows) {
        korvane_test::EventRecorder rowEvents;
        {
            // The job lives in a scope of its own, so it is gone before the recorder and the file
            // are examined.
            korvane::CExportJob job(rowEvents, Patient());
            // The gap moves the last frame from 1960 to 6960 ms, past the default end; an end at
            // 9000 ms keeps all frames inside the period.
            korvane::ConvertRequest r = Request(Url(row.extra, kStartMs + 9000));
            r.isBlank = row.isBlank;
            job.ConvertVideo2(r, false);
            Finish(job);
        }
        EXPECT_EQ(rowEvents.Texts(Note::ConvertStatus).back(), "100") << row.extra;
        ASSERT_EQ(Files().size(), 1u) << row.extra;
        const std::string file = out + "/" + Files()[0];
        const auto frames = ReadRaw(file);
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](auto& f) { return IsVideoFrameType(f.type); }),
                  row.video)
            << row.extra;
        // Rows with -1 carry no sound, so there is nothing to count.
        if (row.audioType >= 0) {
            EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [&](auto& f) { return f.type == row.audioType; }),
                      50)
                << row.extra;
        }
        size_t index = 0;
        size_t marked = 0;
        for (const auto& f : frames) {
            if (!IsVideoFrameType(f.type)) continue;
            // Bit 0 of the flags is the mark. If several frames carried it, the last one would be
            // kept, and the comparison below would fail unless that one is the expected frame.
            if (f.flags & 1) marked = index;
            ++index;
        }
        EXPECT_EQ(marked, row.markedAt) << row.extra;
        // The next row expects exactly one file in the folder. The test does not create the folder
        // again; the next export does.
        fs::remove_all(out);
    }
}

TEST_F(ExportJobTest, FramesPastTheEndAreSkippedAndTheNameFollowsTheDevice) {
    const Clips& c = MadeClips();
    korvane::CExportJob job(events, Patient());
    // Frames 1 to 25 lie at 0 to 960 ms, in the same second as the end at 999 ms. Frame 26 lies at
    // 1000 ms, in the next second, and is skipped.
    korvane::ConvertRequest r = Request(Url(Seg(c.h264Small, "h264", 64, 25), kStartMs + 999, "3"));
    // ConvertVideo, unlike ConvertVideo2, does not use the request's file name: device 3 gives
    // "Channel03" in place of "Cam1".
    job.ConvertVideo(r, false);
    Finish(job);
    EXPECT_EQ(Statuses().back(), "100");
    ASSERT_EQ(Files(), std::vector<std::string>{"Channel03_20140424231210.raw"});
    const auto frames = ReadRaw(out + "/" + Files()[0]);
    EXPECT_EQ(frames.size(), 25u);  // the second of the end time is the last one written
}

TEST_F(ExportJobTest, AStreamWithoutFramesReportsNoData) {
    const Clips& c = MadeClips();
    korvane::CExportJob job(events, Patient());
    job.ConvertVideo2(Request(Url(Seg(c.h264Small, "h264", 64, 25) + "&frames=0")), false);
    Finish(job);
    // The whole list is compared, so a progress value ahead of the "-2" would fail as well.
    EXPECT_EQ(Statuses(), std::vector<std::string>{"-2"});
    EXPECT_TRUE(Files().empty());
}

TEST_F(ExportJobTest, AServerThatStopsEndsTheExportWithWhatCame) {
    const Clips& c = MadeClips();
    korvane::CExportJob job(events, Patient());
    job.ConvertVideo2(Request(Url(Seg(c.h264Small, "h264", 64, 25) + "&frames=30&end=stop")), false);
    Finish(job);
    // The status reports the failure, yet the 30 frames that arrived stay in a readable file. An
    // export ended by StopConvert leaves no file.
    EXPECT_EQ(Statuses().back(), "-1");
    ASSERT_EQ(Files().size(), 1u);
    EXPECT_EQ(ReadRaw(out + "/" + Files()[0]).size(), 30u);
}

TEST_F(ExportJobTest, StopRemovesTheTemporaryFileAndReportsMinusThree) {
    const Clips& c = MadeClips();
    korvane::CExportJob job(events, Patient());
    // The stream is paced and then held open, so the export cannot finish by itself before
    // StopConvert is called.
    job.ConvertVideo2(Request(Url(Seg(c.h264Small, "h264", 64, 25) + "&pace=40&end=hold")), false);
    // Waiting for the second status makes sure the export is past its start and has its temporary
    // file, which the next check counts.
    ASSERT_TRUE(events.WaitFor(Note::ConvertStatus, 2, std::chrono::seconds(120)));
    EXPECT_EQ(Files().size(), 1u);  // the temporary file
    job.StopConvert();
    Finish(job);
    EXPECT_EQ(Statuses().back(), "-3");
    EXPECT_TRUE(Files().empty());
}

TEST_F(ExportJobTest, ASecondExportWhileOneRunsIsRefusedAtOnce) {
    const Clips& c = MadeClips();
    korvane::CExportJob job(events, Patient());
    job.ConvertVideo2(Request(Url(Seg(c.h264Small, "h264", 64, 25) + "&pace=40&end=hold")), false);
    // From its request on the first export runs, however slowly the server answers.
    ASSERT_TRUE(WaitUntil([&] { return ServerRequests() >= 1; }));
    ASSERT_TRUE(job.Running()) << testing::PrintToString(Statuses());
    // Taken before the second call, so that the search below looks at new statuses only.
    const size_t before = events.Count(Note::ConvertStatus);
    // The refusal is sent before the call returns: nothing waits for the
    // running export on this thread.
    job.ConvertVideo2(Request(Url(Seg(c.h264Small, "h264", 64, 25))), false);
    auto after = Statuses();
    ASSERT_GT(after.size(), before);
    // The running export may add progress values around the refusal, so "-1" is looked for
    // anywhere among the new statuses instead of at the end.
    EXPECT_NE(std::find(after.begin() + static_cast<long>(before), after.end(), "-1"), after.end());
    job.StopConvert();
    Finish(job);
    EXPECT_EQ(Statuses().back(), "-3");
    // Only the first export's request reached the server.
    EXPECT_EQ(ServerRequests(), 1u);
}

TEST_F(ExportJobTest, AChangeOfResolutionStartsASecondFile) {
    const Clips& c = MadeClips();
    korvane::CExportJob job(events, Patient());
    // The large clip starts at 2000 ms and its 25th frame lies at 2000 + 24 * 40 = 2960 ms, so
    // this end takes in both clips whole. The second file's name is 2 s later for the same reason.
    job.ConvertVideo2(Request(Url(Seg(c.h264Small, "h264", 64, 25) + Seg(c.h264Large, "h264", 65, 25),
                                  kStartMs + 2960)),
                      false);
    Finish(job);
    EXPECT_EQ(Statuses().back(), "100");
    ASSERT_EQ(Files(), (std::vector<std::string>{"Cam1_20140424231210.raw", "Cam1_20140424231212.raw"}));
    EXPECT_EQ(ReadRaw(out + "/Cam1_20140424231210.raw").size(), 50u);
    // The frame that changed the resolution opens the second file.
    EXPECT_EQ(ReadRaw(out + "/Cam1_20140424231212.raw").size(), 25u);
}

TEST_F(ExportJobTest, TraceLinesCarryNoPasswordAndTheDaylightFlagStays) {
    const Clips& c = MadeClips();
    const std::string logFolder = folder.path + "/root/c/CMS_UTILITY/EXPORT";
    fs::create_directories(logFolder);
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    const int daylightBefore = ::daylight;
    // The C library sets this variable to 1 when the zone has daylight saving rules at all,
    // whatever the season. Without this value to start from, the comparison after the export would
    // prove little.
    ASSERT_EQ(daylightBefore, 1);
    korvane::CExportJob job(events, Patient());
    std::string url = Url(Seg(c.h264Small, "h264", 64, 25) + "&frames=5");
    url.insert(std::strlen("http://"), "viewer:hidden-word@");
    job.ConvertVideo2(Request(url), false);
    Finish(job);
    EXPECT_EQ(::daylight, daylightBefore);
    std::string all;
    for (const auto& e : fs::directory_iterator(logFolder)) {
        std::ifstream in(e.path());
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    // Shows that the trace was written and does hold the address. Without it the two searches
    // below would also succeed on an empty text.
    EXPECT_NE(all.find("uri=http://127.0.0.1:"), std::string::npos) << all;
    EXPECT_EQ(all.find("hidden-word"), std::string::npos);
    EXPECT_EQ(all.find("secret"), std::string::npos);
}

// ---- the AVI path's rules, with a recording writer ----

struct Written {
    int type;
    bool key;
    uint32_t sequence;
};

// Takes the AVI writer's place and notes the frames it is given. The notes live in Shared, outside
// the writer, so the test can read them whatever becomes of the writer the job owns; writers for
// several files would add to the same list.
class RecordingWriter : public korvane::CExportWriter {
public:
    struct Shared {
        // Guards the notes between the thread that writes frames and the test that reads them.
        std::mutex lock;
        std::vector<Written> written;
        // 0 plans no failure; the video frames of the stream are numbered from 1.
        uint32_t failSequence = 0;  // WriteData of this frame fails once
        int failCode = 0;
        int64_t start = 0;
    };
    RecordingWriter(std::string path, Shared& shared) : path(std::move(path)), shared(shared) {}
    bool Open(const char*) override { return true; }
    bool OpenW(const uint16_t*) override { return true; }
    bool Close() override { return true; }
    void SetOSDString(const uint16_t*) override {}
    int WriteData(int type, uint8_t* frame, int length) override {
        // Cleared on each call, so GetLastErrorCode() speaks of the latest write only.
        code = 0;
        std::lock_guard guard(shared.lock);
        FrameHeader h{};
        // For sound the header stays zeroed, and its note gets sequence 0.
        if (IsVideoFrameType(type)) std::memcpy(&h, frame, sizeof h);
        if (IsVideoFrameType(type) && h.sequence == shared.failSequence) {
            // Cleared before returning, so the same frame is taken when it is offered again. The
            // failed attempt is not noted, which means a frame in the list was really accepted.
            shared.failSequence = 0;
            code = shared.failCode;
            return 0;
        }
        shared.written.push_back({type, IsVideoFrameType(type) && engine::IsKeyFrame(frame, length), h.sequence});
        // The time of the first video frame in microseconds; 0 means none has come yet.
        if (IsVideoFrameType(type) && start == 0) start = int64_t{h.TS.seconds} * 1000000 + h.TS.microseconds;
        // One byte per frame is enough to make a file appear at the path, since the test looks for
        // the export's file by name. Append mode creates it with the first frame.
        std::ofstream(path, std::ios::binary | std::ios::app).write(reinterpret_cast<char*>(frame), 1);
        return 1;
    }
    uint64_t GetTotalFrameSize() const override { return 0; }
    void SetStartTime(int64_t) override {}
    int64_t GetFileStartTime() const override { return start; }
    int64_t GetFileEndTime() const override { return start; }
    void FilterNoVideo(int) override {}
    int WriteBlankFrame(const media::FrameHeader&, int) override { return 0; }
    int GetLastErrorCode() const override { return code; }
    void SetFrameTimeCallBack(void*, korvane::FrameTimeCallBack) override {}
    void EnableWatermarking(int) override {}

private:
    std::string path;
    Shared& shared;
    int code = 0;
    int64_t start = 0;
};

korvane::ExportJobSettings Recording(RecordingWriter::Shared& shared) {
    korvane::ExportJobSettings s;
    // The factory keeps a reference to `shared`, so that object has to outlive the job; the tests
    // declare it first. The type is ignored, and the writer is handed over without a call to
    // Open().
    s.writerFactory = [&shared](int, const std::string& path) -> std::unique_ptr<korvane::CExportWriter> {
        return std::make_unique<RecordingWriter>(path, shared);
    };
    return s;
}

TEST_F(ExportJobTest, AFrameLargerThanTheQueueIsDroppedAndTheExportGoesOn) {
    const Clips& c = MadeClips();
    RecordingWriter::Shared shared;
    korvane::CExportJob job(events, Patient(Recording(shared)));
    // Type 2 selects the AVI path, where frames go through the queue to the writer. The oversized
    // record comes on top of the clip's own frames, so dropping it still leaves 50 written.
    job.ConvertVideo2(Request(Url(Seg(c.h264Small, "h264", 64, 25) + "&oversize=10"), 2), false);
    Finish(job);
    EXPECT_EQ(Statuses().back(), "100");
    // The job still exists here, so the list is read under its lock.
    std::lock_guard guard(shared.lock);
    EXPECT_EQ(shared.written.size(), 50u);
    EXPECT_EQ(Files(), std::vector<std::string>{"Cam1_20140424231210.avi"});
}

TEST_F(ExportJobTest, AFailedWriteIsTriedOnceMoreWhateverTheCode) {
    // Frames 1 to 50, a key frame at 1 and 26; frame 5 fails once, then is
    // taken when tried again: nothing is lost.
    const int codes[] = {korvane::kAviErrorDecode, korvane::kAviErrorDewarp, korvane::kAviErrorVideoStream};
    const Clips& c = MadeClips();
    for (const int code : codes) {
        korvane_test::EventRecorder rowEvents;
        RecordingWriter::Shared shared;
        // Frame 5 lies between the key frames 1 and 26, so losing it would damage the pictures up
        // to the next key frame.
        shared.failSequence = 5;
        shared.failCode = code;
        {
            korvane::CExportJob job(rowEvents, Patient(Recording(shared)));
            job.ConvertVideo2(Request(Url(Seg(c.h264Small, "h264", 64, 25)), 2), false);
            Finish(job);
        }
        EXPECT_EQ(rowEvents.Texts(Note::ConvertStatus).back(), "100") << code;
        std::lock_guard guard(shared.lock);
        ASSERT_EQ(shared.written.size(), 50u) << code;
        // Numbers 1 to 50 without a break show that the second try neither lost a frame, nor wrote
        // one twice, nor changed the order.
        for (size_t i = 0; i < shared.written.size(); ++i) EXPECT_EQ(shared.written[i].sequence, i + 1) << code;
        fs::remove_all(out);
    }
}

// ---- AVI exports through the AVI writer, checked by real readers ----

TEST_F(ExportJobTest, AviExportsReadByFfprobeFfmpegAndAvidemux) {
    // No writer comes back in a build without the AVI writer, and there is then nothing for the
    // real readers to check.
    if (!korvane::NewAviWriter()) GTEST_SKIP() << "the AVI export writer is not part of this build";
    const Clips& c = MadeClips();
    struct Row {
        std::string segment;
    };
    const Row rows[] = {{Seg(c.h264Small, "h264", 64, 25) + "&audio=6~" + c.alaw},
                        {Seg(c.mjpeg, "mjpeg", 64, 10)},
                        {Seg(c.mpeg4, "mpeg4", 64, 25)}};
    for (const Row& row : rows) {
        korvane_test::EventRecorder rowEvents;
        {
            korvane::CExportJob job(rowEvents, Patient());
            // The end at 960 ms lets through the frames of the first second: 25 of the small H.264
            // clip's 50, and the one-second clips whole.
            korvane::ConvertRequest r = Request(Url(row.segment, kStartMs + 960), 2);
            // Date and time are burned into the pictures, so this also runs the stamping on frames
            // of all three codecs.
            r.isOsd = 1;
            r.osdDateTime = "1";
            job.ConvertVideo2(r, false);
            Finish(job);
        }
        EXPECT_EQ(rowEvents.Texts(Note::ConvertStatus).back(), "100") << row.segment;
        ASSERT_EQ(Files().size(), 1u) << row.segment;
        const std::string file = out + "/" + Files()[0];
        // Error output is joined to the result, so a message from ffprobe appears in the failure
        // text below.
        const std::string streams = testing_support::RunCommand(
            "ffprobe -v error -show_streams -show_packets -of compact '" + file + "' 2>&1");
        // Motion JPEG is expected for all three rows, so H.264 and MPEG-4 footage has to arrive
        // converted.
        EXPECT_NE(streams.find("codec_name=mjpeg"), std::string::npos) << streams.substr(0, 2000);
        EXPECT_NE(streams.find("flags=K"), std::string::npos);
        // At this log level ffmpeg prints errors only, and the decoded pictures are discarded, so
        // empty output means the whole file was decoded without complaint.
        EXPECT_EQ(testing_support::RunCommand("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");
        EXPECT_TRUE(Quietly("gst-launch-1.0 -q filesrc location='" + file + "' ! avidemux ! fakesink"));
        fs::remove_all(out);
    }
}

}  // namespace
