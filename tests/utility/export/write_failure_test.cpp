// Exports from the recording server peer whose writer cannot write what
// comes: a write that fails twice ends the export with -1 and leaves no
// file; one that fails once and then succeeds goes on; a server that sends
// nothing still reports -2; a file whose closing write fails (a full disk at
// the end) ends the export with -1 and is kept under its temporary name. The
// failures are the AVI writer's own (a picture too small to dewarp, by the
// setting text or by the XML), failures put in front of the real RAW and AVI
// writers, and a file size limit that a sample's write or the closing write
// runs into.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include "base/MediaRecords.h"
#include "engine/file/RawFileReader.h"
#include "tests/engine/http_test_support.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/TestFolder.h"
#include "tests/utility/export/support.h"
#include "utility/export/ExportJob.h"
#include "utility/export/ExportWriterKinds.h"
#include "utility/export/QAviExports.h"

namespace {

using namespace media;
using korvane::Note;
namespace fs = std::filesystem;

constexpr int64_t kStartMs = 1398381130000;  // 2014-04-24 23:12:10 UTC
constexpr int kFrames = 200;                 // eight seconds at 25 fps

using exporttest::Quietly;

// 16x16 clips made once per process: two seconds at 25 fps of H.264, a key
// frame (with its parameter sets) every 25 frames, and of Motion JPEG. Too
// small to dewarp.
struct Clip {
    testing_support::ScratchFolder folder{"dorivan-export-failure"};
    std::string h264;
    std::string mjpeg;
    bool ok = false;
};

const Clip& MadeClip() {
    static Clip clip = [] {
        Clip c;
        if (c.folder.path.empty()) return c;
        c.h264 = c.folder / "tiny.h264";
        c.mjpeg = c.folder / "tiny.mjpeg";
        c.ok = Quietly("ffmpeg -v error -y -f lavfi -i testsrc=size=16x16:rate=25 -t 2 -c:v mjpeg -pix_fmt yuvj420p "
                       "-f mjpeg " + c.mjpeg) &&
               Quietly("ffmpeg -v error -y -f lavfi -i testsrc=size=16x16:rate=25 -t 2 -c:v libx264 -g 25 "
                       "-keyint_min 25 -bf 0 -sc_threshold 0 -pix_fmt yuv420p -x264-params repeat-headers=1 "
                       "-bsf:v filter_units=remove_types=6 -f h264 " + c.h264);
        return c;
    }();
    return clip;
}

size_t RawVideoFrames(const std::string& path) {
    engine::CRawFileReader reader;
    MediaConfig config{};
    std::strncpy(config.path, path.c_str(), sizeof config.path - 1);
    reader.SetMediaConfig(config);
    if (!reader.Open()) return 0;
    std::vector<uint8_t> buffer(4 << 20);
    size_t count = 0;
    int type = 0;
    while (reader.NextFrame(&type, buffer.data(), static_cast<int>(buffer.size())) > 0)
        if (IsVideoFrameType(type)) ++count;
    return count;
}

// While it lives, no file of the process may grow past `bytes`, as on a full
// disk: a write beyond fails (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previous);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = std::min<rlim_t>(bytes, saved.rlim_max);
        set = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &previous, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Set() const { return set; }

private:
    struct sigaction previous {};
    rlimit saved{};
    bool set = false;
};

uint64_t SizeOnDisk(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

// Failures put in front of a real writer: video writes numbered from
// `from` on (1 the first) fail, `times` of them, with `code`; the closing
// write of file number `closeOf` (1 the first) runs into a full disk;
// video write number `fullAt` of file number `fullOf` finds the disk full
// once, the real writer's own write refused; and from audio write number
// `audioFullAt` on the disk is full until `audioFullTimes` audio writes
// have been refused.
struct Failures {
    int from = 0;  // 0: none
    int times = 0;
    int code = 0;
    int closeOf = 0;  // 0: none
    int fullOf = 0;   // 0: none
    int fullAt = 0;
    int audioFullAt = 0;  // 0: none
    int audioFullTimes = 0;
};

// Video frames the real writers of an export were handed, the files they
// were made for and the writes they refused on a full disk (read once the
// export's threads have ended).
struct Handed {
    int video = 0;
    int files = 0;
    int refused = 0;
    int audioRefused = 0;
};

class FailingWriter : public korvane::CExportWriter {
public:
    FailingWriter(std::unique_ptr<korvane::CExportWriter> inner, const Failures& failures, Handed& handed,
                  std::string path)
        : inner(std::move(inner)), failures(failures), handed(handed), path(std::move(path)), file(++handed.files) {}
    bool Open(const char* path) override { return inner->Open(path); }
    bool OpenW(const uint16_t* path) override { return inner->OpenW(path); }
    bool Close() override {
        if (file != failures.closeOf) return inner->Close();
        // Nothing more fits: what the close still has to write fails.
        const FileSizeLimit full(SizeOnDisk(path));
        EXPECT_TRUE(full.Set());
        return inner->Close();
    }
    void SetOSDString(const uint16_t* text) override { inner->SetOSDString(text); }
    int WriteData(int type, uint8_t* frame, int length) override {
        code = 0;
        if (IsVideoFrameType(type)) {
            ++videoWrites;
            if (failures.from > 0 && videoWrites >= failures.from && failed < failures.times) {
                ++failed;
                code = failures.code;
                return 0;
            }
        }
        if (IsVideoFrameType(type)) ++handed.video;
        int result;
        if (IsAudioFrameType(type) && failures.audioFullAt > 0 && ++audioWrites >= failures.audioFullAt &&
            handed.audioRefused < failures.audioFullTimes) {
            // Only a write that stores a whole second of sound grows the file.
            const FileSizeLimit full(SizeOnDisk(path));
            EXPECT_TRUE(full.Set());
            result = inner->WriteData(type, frame, length);
            if (result == 0) ++handed.audioRefused;
        } else if (IsVideoFrameType(type) && file == failures.fullOf && videoWrites == failures.fullAt && !wasFull) {
            wasFull = true;
            // The file may not grow past what is on the disk now.
            const FileSizeLimit full(SizeOnDisk(path));
            EXPECT_TRUE(full.Set());
            result = inner->WriteData(type, frame, length);
            if (result == 0) ++handed.refused;
        } else {
            result = inner->WriteData(type, frame, length);
        }
        code = inner->GetLastErrorCode();
        return result;
    }
    uint64_t GetTotalFrameSize() const override { return inner->GetTotalFrameSize(); }
    void SetStartTime(int64_t microseconds) override { inner->SetStartTime(microseconds); }
    int64_t GetFileStartTime() const override { return inner->GetFileStartTime(); }
    int64_t GetFileEndTime() const override { return inner->GetFileEndTime(); }
    void FilterNoVideo(int on) override { inner->FilterNoVideo(on); }
    int WriteBlankFrame(const FrameHeader& header, int keyFlag) override {
        return inner->WriteBlankFrame(header, keyFlag);
    }
    int GetLastErrorCode() const override { return code; }
    void SetFrameTimeCallBack(void* user, korvane::FrameTimeCallBack callback) override {
        inner->SetFrameTimeCallBack(user, callback);
    }
    void EnableWatermarking(int on) override { inner->EnableWatermarking(on); }

private:
    std::unique_ptr<korvane::CExportWriter> inner;
    Failures failures;
    Handed& handed;
    std::string path;
    int file;
    int videoWrites = 0;
    int audioWrites = 0;
    int failed = 0;
    int code = 0;
    bool wasFull = false;
};

enum class Method { Plain, Setting, Xml };

class ExportWriteFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!MadeClip().ok) GTEST_SKIP() << "ffmpeg with libx264 is needed for the clip";
        out = folder.path + "/out";
        log = folder.path + "/server.log";
        std::string said;
        port = exporttest::StartRecordingServer(peer, log, said);
        ASSERT_NE(port, 0) << said;
    }

    // The clip repeated to `count` frames over the period's first seconds.
    // `clip` and `query`, when set, name another clip and add to the query.
    std::string Url(int count, bool mjpeg = false) const {
        const std::string path = !clip.empty() ? clip : mjpeg ? MadeClip().mjpeg : MadeClip().h264;
        return "http://127.0.0.1:" + std::to_string(port) + "/stream?deviceid=3&starttime=" +
               std::to_string(kStartMs) + "&endtime=" + std::to_string(kStartMs + 20000) +
               "&t0=" + std::to_string(kStartMs) + "&pace=0&clip=" + path + (mjpeg ? "&codec=mjpeg" : "") + query +
               "&count=" + std::to_string(count);
    }

    // Runs one export to its end; its status texts. With `failures` each
    // file's writer is the real one behind them. `rollAt`: a file past this
    // size on the disk goes on in the next at a key frame.
    std::vector<std::string> Export(Method method, int convertType, int count, const Failures& failures = {},
                                    uint64_t rollAt = 0, bool mjpeg = false) {
        korvane::ConvertRequest r;
        r.url = Url(count, mjpeg);
        r.user = "admin";
        r.password = "secret";
        r.folder = out;
        r.fileName = "Cam1";
        r.convertType = convertType;
        r.isBlank = 1;
        korvane::ExportJobSettings settings;
        // Waiting for the server as long as a slow machine may need.
        settings.connectTimeoutSeconds = 60;
        settings.receiveTimeoutSeconds = 60;
        if (rollAt > 0) settings.rollHeadroom = settings.fileSizeLimit - rollAt;
        handed = {};
        if (failures.from > 0 || failures.closeOf > 0 || failures.fullOf > 0 || failures.audioFullAt > 0)
            settings.writerFactory = [this, failures](int type,
                                                      const std::string& path) -> std::unique_ptr<korvane::CExportWriter> {
                auto inner = korvane::CreateExportWriter(type, path.c_str());
                if (!inner) return nullptr;
                return std::make_unique<FailingWriter>(std::move(inner), failures, handed, path);
            };
        korvane_test::EventRecorder events;
        {
            korvane::CExportJob job(events, std::move(settings));
            switch (method) {
            case Method::Plain: job.ConvertVideo2(r, false); break;
            case Method::Setting:
                r.convertFisheye = 1;
                r.fisheyeSetting = "2,1,1|0,50,50,100,1,1";
                job.ConvertVideo3(r, false);
                break;
            case Method::Xml:
                r.fisheyeXml = "<Fisheye Module=\"1\" Mode=\"2\"><Setting Index=\"0\"><Pan>50</Pan><Tilt>50</Tilt>"
                               "<Zoom>100</Zoom></Setting></Fisheye>";
                job.ConvertVideo6(r, false);
                break;
            }
            job.Wait();
        }
        return events.Texts(Note::ConvertStatus);
    }

    std::vector<std::string> Files() const { return exporttest::FileNames(out); }

    // Video frames (RAW) or video packets (AVI) of a written file.
    static size_t VideoFrames(const std::string& path, int convertType) {
        if (convertType == 0) return RawVideoFrames(path);
        return exporttest::ProbeFile(path).videoSizes.size();
    }

    testing_support::TestFolder folder;
    httptest::PeerProcess peer;
    std::string clip;
    std::string query;
    std::string out;
    std::string log;
    int port = 0;
    Handed handed;
};

// Every frame came and none could be written: the export ends with -1 at
// the second failure of a write, and no file is left, temporary or final.
TEST_F(ExportWriteFailureTest, AWriteThatFailsTwiceEndsTheExportWithMinusOneAndNoFile) {
    const Failures always{1, INT_MAX, 0};
    const Failures dewarpAlways{1, INT_MAX, korvane::kAviErrorDewarp};
    const Failures decodeAlways{1, INT_MAX, korvane::kAviErrorDecode};
    const struct Row {
        const char* what;
        Method method;
        int convertType;
        Failures failures;
    } rows[] = {
        {"AVI writer, 16x16 dewarped by the XML (ConvertVideo6)", Method::Xml, 2, {}},
        {"AVI writer, 16x16 dewarped by the setting text (ConvertVideo3)", Method::Setting, 2, {}},
        {"AVI writer, every picture failing to dewarp", Method::Plain, 2, dewarpAlways},
        {"AVI writer, every picture failing to decode", Method::Plain, 2, decodeAlways},
        {"AVI writer, every write failing without a code", Method::Plain, 2, always},
        {"RAW writer, every write failing", Method::Plain, 0, always},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto statuses = Export(row.method, row.convertType, kFrames, row.failures);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), "-1") << testing::PrintToString(statuses);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "-2"), 0);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "100"), 0);
        EXPECT_EQ(Files(), std::vector<std::string>{});
        fs::remove_all(out);
    }
}

// A write that fails once and succeeds when tried again loses nothing: the
// frame and every one after it reach the writer.
TEST_F(ExportWriteFailureTest, AWriteThatFailsOnceThenSucceedsGoesOn) {
    const struct Row {
        const char* what;
        int convertType;
        Failures failures;
    } rows[] = {
        {"AVI writer, a predicted frame failing to decode once", 2, {5, 1, korvane::kAviErrorDecode}},
        {"AVI writer, a predicted frame failing to dewarp once", 2, {30, 1, korvane::kAviErrorDewarp}},
        {"AVI writer, a key frame failing without a code once", 2, {26, 1, 0}},
        {"RAW writer", 0, {5, 1, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto statuses = Export(Method::Plain, row.convertType, kFrames, row.failures);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), "100") << testing::PrintToString(statuses);
        EXPECT_EQ(handed.video, kFrames);
        ASSERT_EQ(Files().size(), 1u);
        EXPECT_EQ(VideoFrames(out + "/" + Files()[0], row.convertType), static_cast<size_t>(kFrames));
        fs::remove_all(out);
    }
}

// A sample write the disk refuses once and takes when the frame is tried
// again loses nothing: the export ends with 100, every file under its final
// name, every picture in them once.
TEST_F(ExportWriteFailureTest, ASampleTheRetryWroteLosesNothing) {
    const struct Row {
        const char* what;
        int fullOf;
        int fullAt;
        uint64_t rollAt;
        bool mjpeg;
    } rows[] = {
        {"the first key frame", 1, 1, 0, false},
        {"a later key frame", 1, 26, 0, false},
        {"a predicted frame", 1, 30, 0, false},
        {"a Motion JPEG frame", 1, 40, 0, true},
        {"the first frame of the second file", 2, 1, 8192, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Failures failures;
        failures.fullOf = row.fullOf;
        failures.fullAt = row.fullAt;
        const auto statuses = Export(Method::Plain, 2, kFrames, failures, row.rollAt, row.mjpeg);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(handed.refused, 1);
        EXPECT_EQ(statuses.back(), "100") << testing::PrintToString(statuses);
        size_t pictures = 0;
        for (const std::string& name : Files()) {
            EXPECT_EQ(name.rfind("Cam1_", 0), 0u) << name;
            EXPECT_EQ(exporttest::DecodeErrors(out + "/" + name), "") << name;
            pictures += VideoFrames(out + "/" + name, 2);
        }
        EXPECT_GE(Files().size(), row.rollAt > 0 ? 2u : 1u) << testing::PrintToString(Files());
        EXPECT_EQ(pictures, static_cast<size_t>(kFrames));
        fs::remove_all(out);
    }
}

// A second of sound the disk refuses once is written when the audio frame
// is tried again: the export ends with 100 and every second fed is in the
// file, once (8 s of sound for 8 s of pictures), for PCM and G.711. Refused
// twice, the export ends with -1.
TEST_F(ExportWriteFailureTest, ASoundSecondTheRetryWroteLosesNothing) {
    const struct Row {
        const char* what;
        int audio;
        int64_t bytesPerSecond;
        int refusals;
        const char* status;
    } rows[] = {
        {"16-bit PCM, refused once", 3, 16000, 1, "100"},
        {"G.711 A-law, refused once", 6, 8000, 1, "100"},
        {"G.711 mu-law, refused once", 7, 8000, 1, "100"},
        {"16-bit PCM, refused twice", 3, 16000, 2, "-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        query = "&audio=" + std::to_string(row.audio);
        Failures failures;
        // In the third second: the first two are in the file by then.
        failures.audioFullAt = 60;
        failures.audioFullTimes = row.refusals;
        const auto statuses = Export(Method::Plain, 2, kFrames, failures);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(handed.audioRefused, row.refusals);
        EXPECT_EQ(statuses.back(), row.status) << testing::PrintToString(statuses);
        if (row.refusals == 1) {
            ASSERT_EQ(Files().size(), 1u) << testing::PrintToString(Files());
            const std::string path = out + "/" + Files()[0];
            const exporttest::Probe probe = exporttest::ProbeFile(path);
            EXPECT_EQ(probe.videoSizes.size(), static_cast<size_t>(kFrames));
            EXPECT_EQ(probe.audioBytes, kFrames / 25 * row.bytesPerSecond);
            EXPECT_EQ(exporttest::DecodeErrors(path), "");
        } else {
            EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "100"), 0);
        }
        fs::remove_all(out);
    }
    query.clear();
}

// A frame the decoder refuses, and refuses again when it is tried again,
// ends the export with -1: the export does not pass for whole.
TEST_F(ExportWriteFailureTest, AFrameTheDecoderRefusesTwiceEndsTheExportWithMinusOne) {
    // The clip with a slice whose bytes are no slice before its sixth picture.
    const exporttest::Bytes source = exporttest::ReadAll(MadeClip().h264);
    exporttest::Bytes edited;
    int slices = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        if (i + 3 < source.size() && source[i] == 0 && source[i + 1] == 0 && source[i + 2] == 1 &&
            ((source[i + 3] & 0x1F) == 1 || (source[i + 3] & 0x1F) == 5) && ++slices == 6) {
            if (!edited.empty() && edited.back() == 0) edited.pop_back();
            const uint8_t bad[] = {0, 0, 0, 1, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
            edited.insert(edited.end(), std::begin(bad), std::end(bad));
        }
        edited.push_back(source[i]);
    }
    ASSERT_GE(slices, 6);
    clip = folder.path + "/bad.h264";
    std::ofstream(clip, std::ios::binary).write(reinterpret_cast<const char*>(edited.data()),
                                                static_cast<std::streamsize>(edited.size()));
    const auto statuses = Export(Method::Plain, 2, 20);
    clip.clear();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "-1") << testing::PrintToString(statuses);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "100"), 0);
}

// A file whose closing write fails (the index and headers of an AVI file,
// the trailer of a RAW file, on a disk that is full by then) is a failed
// write: the export ends with -1, never 100, and the file is not given its
// final name; its data stays under the temporary name. At a change of file
// (at a key frame once a file has passed a few kilobytes here) the export
// ends there, and the files finished before stay.
TEST_F(ExportWriteFailureTest, AFileWhoseClosingWriteFailsEndsTheExportWithMinusOne) {
    const struct Row {
        const char* what;
        int convertType;
        int closeOf;
        uint64_t rollAt;
        int finished;  // files under their final names
    } rows[] = {
        {"AVI, the export's one file", 2, 1, 0, 0},
        {"RAW, the export's one file", 0, 1, 0, 0},
        // An AVI file has its 4 KB of headers on the disk from the start.
        {"AVI, the first file, closed to change files", 2, 1, 8192, 0},
        {"AVI, the third file, closed to change files", 2, 3, 8192, 2},
        {"RAW, the second file, closed to change files", 0, 2, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Failures failures;
        failures.closeOf = row.closeOf;
        const auto statuses = Export(Method::Plain, row.convertType, kFrames, failures, row.rollAt);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), "-1") << testing::PrintToString(statuses);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "100"), 0);
        // No file is made after the one that could not be finished.
        EXPECT_EQ(handed.files, row.closeOf);
        const std::string extension = row.convertType == 0 ? ".raw" : ".avi";
        int finished = 0, temporary = 0;
        for (const std::string& name : Files()) {
            EXPECT_EQ(fs::path(name).extension(), extension) << name;
            if (name.rfind("Cam1_", 0) == 0) ++finished;
            if (name.rfind("Temp_", 0) == 0) {
                ++temporary;
                EXPECT_GT(fs::file_size(out + "/" + name), 0u) << name;
            }
        }
        EXPECT_EQ(finished, row.finished) << testing::PrintToString(Files());
        EXPECT_EQ(temporary, 1) << testing::PrintToString(Files());
        fs::remove_all(out);
    }
}

// A writer released through QAVIRelease says whether its file was
// finished: 0 when the closing write failed, 1 otherwise, for each kind.
TEST(QaviReleaseTest, ReportsAFailedClosingWrite) {
    const testing_support::TestFolder folder;
    const auto clip = exporttest::Clip(folder.path, "h264", 160, 120, 10);
    ASSERT_EQ(clip.size(), 10u);
    for (int type : {korvane::kRawExportWriter, korvane::kAviFrameExportWriter, korvane::kAviExportWriter}) {
        for (bool full : {false, true}) {
            SCOPED_TRACE(std::to_string(type) + (full ? " full" : " room"));
            const std::string path = folder.path + "/release-" + std::to_string(type) + ".out";
            QAVIHandle writer = QAVICreate(type, path.c_str());
            ASSERT_NE(writer, nullptr);
            // The RAW writer starts its file at the first key frame after the start.
            QAVISetStartTime(writer, int64_t{exporttest::kT0} * 1000000);
            for (uint32_t i = 0; i < clip.size(); ++i) {
                exporttest::Bytes frame = exporttest::Video(kFrameH264, clip[i], int64_t{i} * 40, 1 + i);
                ASSERT_EQ(QAVIWriteData(writer, kFrameH264, frame.data(), static_cast<int>(frame.size())), 1) << i;
            }
            if (full) {
                const FileSizeLimit limit(SizeOnDisk(path));
                ASSERT_TRUE(limit.Set());
                EXPECT_EQ(QAVIRelease(writer), 0);
            } else {
                EXPECT_EQ(QAVIRelease(writer), 1);
            }
        }
    }
    EXPECT_EQ(QAVIRelease(nullptr), 0);
}

// Both AVI writers, fed two seconds of pictures with their sound: a second
// of sound the disk refuses is kept by the writer. Handed the same audio
// frame again, or the next one, the writer stores it first and the frame
// once: the file holds the two seconds fed, no more, no less.
TEST(QaviAudioRefusalTest, ARefusedSecondOfSoundIsStoredOnce) {
    const testing_support::TestFolder folder;
    const auto clip = exporttest::Clip(folder.path, "h264", 160, 120, 50);
    ASSERT_EQ(clip.size(), 50u);
    for (int type : {korvane::kAviFrameExportWriter, korvane::kAviExportWriter}) {
        for (bool again : {true, false}) {
            SCOPED_TRACE(std::to_string(type) + (again ? " tried again" : " not tried again"));
            const std::string path = folder.path + "/sound-" + std::to_string(type) + (again ? "a" : "b") + ".avi";
            QAVIHandle writer = QAVICreate(type, path.c_str());
            ASSERT_NE(writer, nullptr);
            int refused = 0;
            for (uint32_t i = 0; i < clip.size(); ++i) {
                exporttest::Bytes video = exporttest::Video(kFrameH264, clip[i], int64_t{i} * 40, 1 + i);
                ASSERT_EQ(QAVIWriteData(writer, kFrameH264, video.data(), static_cast<int>(video.size())), 1) << i;
                exporttest::Bytes sound =
                    exporttest::Audio(kFramePcmLE, exporttest::Bytes(640, static_cast<uint8_t>(i)), int64_t{i} * 40);
                const int length = static_cast<int>(sound.size());
                if (refused == 0 && i >= 20) {
                    // The first second is written with the sound of 1.0 s.
                    int result;
                    {
                        const FileSizeLimit full(SizeOnDisk(path));
                        ASSERT_TRUE(full.Set());
                        result = QAVIWriteData(writer, kFramePcmLE, sound.data(), length);
                    }
                    if (result == 1) continue;
                    ++refused;
                    if (!again) continue;
                }
                ASSERT_EQ(QAVIWriteData(writer, kFramePcmLE, sound.data(), length), 1) << i;
            }
            EXPECT_EQ(refused, 1);
            EXPECT_EQ(QAVIRelease(writer), 1);
            EXPECT_EQ(exporttest::ProbeFile(path).audioBytes, 2 * 16000);
            EXPECT_EQ(exporttest::DecodeErrors(path), "");
        }
    }
}

// A server that sends no frame at all is still told apart: -2.
TEST_F(ExportWriteFailureTest, AServerThatSendsNothingStillReportsMinusTwo) {
    const struct Row {
        const char* what;
        Method method;
        int convertType;
    } rows[] = {
        {"AVI, dewarped by the XML", Method::Xml, 2},
        {"AVI, dewarped by the setting text", Method::Setting, 2},
        {"RAW", Method::Plain, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Export(row.method, row.convertType, 0), std::vector<std::string>{"-2"});
        EXPECT_EQ(Files(), std::vector<std::string>{});
        fs::remove_all(out);
    }
}

}  // namespace
