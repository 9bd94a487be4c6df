// The sound of an AVI export at its two edges. The last second, written
// when a file is closed, is tried once more when the disk refuses it: one
// refusal loses nothing (every sample of PCM, A-law, mu-law and G.726, in
// both AVI writers fed through QAVI* and in an export), two end the file
// unfinished. A file that fills far from the next key frame goes on in a
// second file at that key frame: the sound in between, more than the next
// file may hold before its first picture, is dropped but for the part
// nearest that picture, and the export ends with 100. Read back with
// ffprobe and ffmpeg, through the export server peer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include "base/MediaRecords.h"
#include "tests/engine/http_test_support.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/TestFolder.h"
#include "tests/utility/export/support.h"
#include "utility/export/AviWriter.h"
#include "utility/export/ExportJob.h"
#include "utility/export/ExportWriterKinds.h"
#include "utility/export/QAviExports.h"

namespace {

using namespace exporttest;
using korvane::Note;
namespace fs = std::filesystem;

constexpr int64_t kStartMs = 1398381130000;  // 2014-04-24 23:12:10 UTC

uint64_t SizeOnDisk(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

// While it lives, writes on this thread that would take a file of the
// process past `bytes` are refused (EFBIG), as by a disk that is full for a
// moment: after `refusals` of them the disk has room again. Other threads
// keep their writes.
class RefusedGrowth {
public:
    RefusedGrowth(uint64_t bytes, int refusals) {
        left = refusals;
        refused = 0;
        onThisThread = true;
        struct sigaction handler {};
        handler.sa_handler = &RefusedGrowth::OnRefusal;
        sigaction(SIGXFSZ, &handler, &previous);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = std::min<rlim_t>(bytes, saved.rlim_max);
        set = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~RefusedGrowth() {
        onThisThread = false;
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &previous, nullptr);
    }
    RefusedGrowth(const RefusedGrowth&) = delete;
    RefusedGrowth& operator=(const RefusedGrowth&) = delete;
    bool Set() const { return set; }
    static int Refused() { return refused; }

private:
    // Each refused write raises SIGXFSZ on the thread that made it.
    static void OnRefusal(int) {
        if (!onThisThread) return;
        ++refused;
        if (--left == 0) setrlimit(RLIMIT_FSIZE, &saved);
    }

    static inline std::atomic<int> left{0};
    static inline std::atomic<int> refused{0};
    static inline rlimit saved{};
    static inline thread_local bool onThisThread = false;
    struct sigaction previous {};
    bool set = false;
};

struct SoundKind {
    const char* what;
    uint8_t type;
    const char* coder;
    const char* muxer;
    int frameBytes;      // 40 ms as sent
    int storedPerSample;  // bytes a sample takes in the file
};
const SoundKind kKinds[] = {
    {"PCM", media::kFramePcmLE, "pcm_s16le", "s16le", 640, 2},
    {"A-law", media::kFrameG711A, "pcm_alaw", "alaw", 320, 1},
    {"mu-law", media::kFrameG711U, "pcm_mulaw", "mulaw", 320, 1},
    {"G.726 32 kbit/s", media::kFrameG726_32, "g726le -b:a 32k", "g726le", 160, 2},
};

constexpr int kFrames = 250;           // ten seconds at 25 fps
constexpr int64_t kSamples = 80000;    // of sound in them

class SoundEdgesTest : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    std::string At(const std::string& name) const { return folder.path + "/" + name; }
};

// Ten seconds of pictures with their sound into both AVI writers through
// QAVIWriteData; at QAVIRelease the last second meets a disk that refuses
// it once, or twice. Once: the release says the file is whole, and it
// holds all 80,000 samples. Twice: the release says it is not.
TEST_F(SoundEdgesTest, TheLastSecondRefusedOnceAtTheCloseIsWrittenWhenTriedAgain) {
    const auto clip = Clip(folder.path, "h264", 160, 120, kFrames);
    ASSERT_EQ(clip.size(), static_cast<size_t>(kFrames));
    for (const SoundKind& kind : kKinds) {
        const Bytes tone = Tone(folder.path, kind.coder, kind.muxer, 11);
        ASSERT_GE(tone.size(), static_cast<size_t>(kind.frameBytes) * kFrames);
        for (int type : {korvane::kAviFrameExportWriter, korvane::kAviExportWriter}) {
            for (int refusals : {1, 2}) {
                SCOPED_TRACE(std::string(kind.what) + ", writer " + std::to_string(type) + ", refused " +
                             std::to_string(refusals));
                const std::string path = At("last-" + std::to_string(type) + ".avi");
                QAVIHandle writer = QAVICreate(type, path.c_str());
                ASSERT_NE(writer, nullptr);
                for (uint32_t i = 0; i < clip.size(); ++i) {
                    Bytes video = Video(media::kFrameH264, clip[i], int64_t{i} * 40, 1 + i);
                    ASSERT_EQ(QAVIWriteData(writer, media::kFrameH264, video.data(), static_cast<int>(video.size())), 1)
                        << i;
                    const auto from = tone.begin() + static_cast<std::ptrdiff_t>(i) * kind.frameBytes;
                    Bytes sound = Audio(kind.type, Bytes(from, from + kind.frameBytes), int64_t{i} * 40);
                    ASSERT_EQ(QAVIWriteData(writer, kind.type, sound.data(), static_cast<int>(sound.size())), 1) << i;
                }
                int released;
                {
                    const RefusedGrowth full(SizeOnDisk(path), refusals);
                    ASSERT_TRUE(full.Set());
                    released = QAVIRelease(writer);
                }
                EXPECT_EQ(RefusedGrowth::Refused(), refusals);
                EXPECT_EQ(released, refusals == 1 ? 1 : 0);
                const Probe probe = ProbeFile(path);
                EXPECT_EQ(probe.videoSizes.size(), static_cast<size_t>(kFrames));
                EXPECT_EQ(probe.audioBytes / kind.storedPerSample, refusals == 1 ? kSamples : kSamples - 8000);
                EXPECT_EQ(DecodeErrors(path), "");
                fs::remove(path);
            }
        }
    }
}

// The writers of two files of an export fed as the export feeds them, the
// first one's size limit met inside a group of pictures whose next key
// frame is 116 s away (16x16 H.264, frames 2.9 s apart, a second of PCM
// with each): the frames before that key frame are dropped, the sound
// carried and sent in the meantime is kept by the second writer as far as
// its bounds go, the part nearest its first picture. Every write is taken,
// and the second file's sound stays beside its pictures.
TEST_F(SoundEdgesTest, SoundHeldLongForTheNextFilesFirstPictureKeepsItsNewestPart) {
    const auto clip = Clip(folder.path, "h264", 16, 16, 60, 12000);
    ASSERT_EQ(clip.size(), 60u);
    const Bytes tone = Tone(folder.path, "pcm_s16le", "s16le", 1);
    ASSERT_GE(tone.size(), 16000u);
    constexpr int64_t kApartMs = 2900;
    const auto video = [&](uint32_t i) {
        // The next key frame: the clip's first picture again.
        return Video(media::kFrameH264, clip[i == 40 ? 0 : i % 40], int64_t{i} * kApartMs, 1 + i);
    };
    const auto sound = [&](uint32_t i) {
        return Audio(media::kFramePcmLE, Bytes(tone.begin(), tone.begin() + 16000), int64_t{i} * kApartMs);
    };
    const std::string firstPath = At("long-first.avi");
    const std::string nextPath = At("long-next.avi");
    korvane::CMyAVIWriter first(200000);
    korvane::CMyAVIWriter next;
    ASSERT_TRUE(first.Open(firstPath.c_str()));
    ASSERT_TRUE(next.Open(nextPath.c_str()));
    uint32_t i = 0;
    bool refusedSound = false;
    for (; i < 40; ++i) {
        if (Feed(first, video(i)) == 0) break;
        if (Feed(first, sound(i)) == 0) {
            refusedSound = true;
            break;
        }
    }
    ASSERT_LT(i, 10u);
    EXPECT_EQ(first.GetLastErrorCode(), korvane::AVI_ERROR_CODE_FILESIZE_OVER_LIMIT);
    EXPECT_TRUE(first.Close());
    next.CarrySound(first.TakeUnstoredSound());
    // The refused write tried again, then up to the key frame the sound
    // alone: the export drops the frames.
    if (refusedSound) EXPECT_EQ(Feed(next, sound(i)), 1) << i;
    for (++i; i < 40; ++i) EXPECT_EQ(Feed(next, sound(i)), 1) << i;
    for (; i < 60; ++i) {
        EXPECT_EQ(Feed(next, video(i)), 1) << i;
        EXPECT_EQ(Feed(next, sound(i)), 1) << i;
    }
    EXPECT_TRUE(next.Close());
    EXPECT_EQ(DecodeErrors(nextPath), "");
    const Probe probe = ProbeFile(nextPath);
    const double pictureSeconds = static_cast<double>(probe.videoSizes.size()) / 25;
    const double soundSeconds = static_cast<double>(probe.audioBytes) / 16000;
    // From the first picture's lead-in (a minute at most) to the last picture.
    EXPECT_NEAR(pictureSeconds, soundSeconds, 1.5);
    EXPECT_GE(pictureSeconds, 19 * 2.9);
    EXPECT_LE(pictureSeconds, 60 + 20 * 2.9);
}

// The writer of an export's file behind a disk that refuses the growth its
// close brings `refusals` times.
class RefusingClose : public korvane::CExportWriter {
public:
    RefusingClose(std::unique_ptr<korvane::CExportWriter> inner, std::string path, int refusals)
        : inner(std::move(inner)), path(std::move(path)), refusals(refusals) {}
    bool Open(const char* p) override { return inner->Open(p); }
    bool OpenW(const uint16_t* p) override { return inner->OpenW(p); }
    bool Close() override {
        if (refusals == 0) return inner->Close();
        const RefusedGrowth full(SizeOnDisk(path), refusals);
        EXPECT_TRUE(full.Set());
        return inner->Close();
    }
    void SetOSDString(const uint16_t* text) override { inner->SetOSDString(text); }
    int WriteData(int type, uint8_t* frame, int length) override { return inner->WriteData(type, frame, length); }
    uint64_t GetTotalFrameSize() const override { return inner->GetTotalFrameSize(); }
    void SetStartTime(int64_t us) override { inner->SetStartTime(us); }
    int64_t GetFileStartTime() const override { return inner->GetFileStartTime(); }
    int64_t GetFileEndTime() const override { return inner->GetFileEndTime(); }
    void FilterNoVideo(int on) override { inner->FilterNoVideo(on); }
    int WriteBlankFrame(const media::FrameHeader& header, int key) override {
        return inner->WriteBlankFrame(header, key);
    }
    int GetLastErrorCode() const override { return inner->GetLastErrorCode(); }
    void SetFrameTimeCallBack(void* user, korvane::FrameTimeCallBack callback) override {
        inner->SetFrameTimeCallBack(user, callback);
    }
    void EnableWatermarking(int on) override { inner->EnableWatermarking(on); }
    korvane::CarriedSound TakeUnstoredSound() override { return inner->TakeUnstoredSound(); }
    void CarrySound(korvane::CarriedSound sound) override { inner->CarrySound(std::move(sound)); }

private:
    std::unique_ptr<korvane::CExportWriter> inner;
    std::string path;
    int refusals;
};

class SoundExportTest : public SoundEdgesTest {
protected:
    void SetUp() override {
        const std::string peerPath = std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/export_server.py";
        ASSERT_TRUE(peer.Start({"/usr/bin/python3", peerPath, "--log", At("server.log"), "--lifetime", "600"}));
        const std::string line = peer.ReadLine(60000);
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        port = std::atoi(line.c_str() + 5);
    }

    // One AVI export of `query` (segments and sound) over `seconds`, each
    // file's writer made by `factory`; its status texts.
    std::vector<std::string> Export(const std::string& query, int seconds,
                                    korvane::CExportFiles::WriterFactory factory) {
        korvane::ConvertRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(port) + "/Media/Export?deviceid=3&starttime=" +
                std::to_string(kStartMs) + "&endtime=" + std::to_string(kStartMs + seconds * 1000) + query;
        r.user = "admin";
        r.password = "secret";
        r.folder = out;
        r.fileName = "Cam1";
        r.convertType = 2;
        r.isBlank = 1;
        korvane::ExportJobSettings settings;
        settings.connectTimeoutSeconds = 60;
        settings.receiveTimeoutSeconds = 60;
        settings.writerFactory = std::move(factory);
        korvane_test::EventRecorder events;
        {
            korvane::CExportJob job(events, std::move(settings));
            job.ConvertVideo2(r, false);
            job.Wait();
        }
        return events.Texts(Note::ConvertStatus);
    }

    httptest::PeerProcess peer;
    int port = 0;
    std::string out = folder.path + "/out";
};

// An export whose last file's close meets a disk that refuses its last
// second of sound once ends with 100 and keeps all 80,000 samples under the
// file's final name; refused twice, it ends with -1 and the file keeps its
// temporary name.
TEST_F(SoundExportTest, TheLastSecondRefusedOnceAtTheEndOfAnExportLosesNothing) {
    const std::string clip = At("tiny.h264");
    ASSERT_TRUE(Quietly("ffmpeg -v error -y -f lavfi -i testsrc=size=16x16:rate=25 -frames:v " +
                        std::to_string(kFrames) + " -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 '" + clip + "'"));
    for (const SoundKind& kind : kKinds) {
        const std::string sound = At(std::string("sound-") + kind.muxer + std::to_string(kind.type));
        ASSERT_TRUE(Quietly("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 12 -ac 1 -c:a " +
                            std::string(kind.coder) + " -f " + kind.muxer + " '" + sound + "'"));
        for (int refusals : {1, 2}) {
            SCOPED_TRACE(std::string(kind.what) + ", refused " + std::to_string(refusals));
            const auto statuses = Export("&seg=" + clip + "~h264~0~25&audio=" + std::to_string(kind.type) + "~" + sound,
                                         20, [refusals](int type, const std::string& path)
                                                 -> std::unique_ptr<korvane::CExportWriter> {
                                             auto inner = korvane::CreateExportWriter(type, path.c_str());
                                             if (!inner) return nullptr;
                                             return std::make_unique<RefusingClose>(std::move(inner), path, refusals);
                                         });
            ASSERT_FALSE(statuses.empty());
            EXPECT_EQ(RefusedGrowth::Refused(), refusals);
            const std::vector<std::string> files = FileNames(out);
            ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
            const std::string path = out + "/" + files[0];
            const Probe probe = ProbeFile(path);
            EXPECT_EQ(probe.videoSizes.size(), static_cast<size_t>(kFrames));
            EXPECT_EQ(DecodeErrors(path), "");
            if (refusals == 1) {
                EXPECT_EQ(statuses.back(), "100") << testing::PrintToString(statuses);
                EXPECT_EQ(files[0].rfind("Cam1_", 0), 0u) << files[0];
                EXPECT_EQ(probe.audioBytes / kind.storedPerSample, kSamples);
            } else {
                EXPECT_EQ(statuses.back(), "-1") << testing::PrintToString(statuses);
                EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "100"), 0);
                EXPECT_EQ(files[0].rfind("Temp_", 0), 0u) << files[0];
            }
            fs::remove_all(out);
        }
    }
}

// A file that fills inside a group of pictures whose next key frame is 90
// s of sound away (16x16 H.264, a key frame every 100 frames, a frame a
// second, a second of PCM with each): the frames up to that key frame are
// dropped, and of the sound in between the next file keeps what it may
// hold before its first picture, the last of it. The export ends with 100,
// in two files whose sound stays beside their pictures.
TEST_F(SoundExportTest, AFileThatFillsFarFromTheNextKeyFrameGoesOnInASecondFile) {
    const std::string clip = At("long-group.h264");
    ASSERT_TRUE(Quietly("ffmpeg -v error -y -f lavfi -i testsrc=size=16x16:rate=1 -frames:v 100 -c:v libx264 "
                        "-g 12000 -keyint_min 12000 -sc_threshold 0 -bf 0 -pix_fmt yuv420p -f h264 '" + clip + "'"));
    const std::string sound = At("long-group.pcm");
    ASSERT_TRUE(Quietly("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 210 -ac 1 "
                        "-c:a pcm_s16le -f s16le '" + sound + "'"));
    int files = 0;
    const auto statuses = Export(
        "&seg=" + clip + "~h264~0~1&seg=" + clip + "~h264~0~1&audio=3~" + sound, 205,
        [&files](int type, const std::string& path) -> std::unique_ptr<korvane::CExportWriter> {
            // The first file is full past 150 kB: inside its first group of pictures.
            if (files++ == 0) {
                auto first = std::make_unique<korvane::CMyAVIWriter>(150000);
                if (!first->Open(path.c_str())) return nullptr;
                return first;
            }
            return korvane::CreateExportWriter(type, path.c_str());
        });
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "100") << testing::PrintToString(statuses);
    const std::vector<std::string> names = FileNames(out);
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    std::vector<Probe> probes;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.rfind("Cam1_", 0), 0u);
        EXPECT_EQ(DecodeErrors(out + "/" + name), "");
        probes.push_back(ProbeFile(out + "/" + name));
    }
    // One picture a second. The first file ends with the pictures whose
    // sound went on in the second.
    const double firstSound = static_cast<double>(probes[0].audioBytes) / 16000;
    EXPECT_LE(firstSound, static_cast<double>(probes[0].videoSizes.size()));
    EXPECT_GT(firstSound, 0.0);
    // The second: its 100 pictures, the first standing from the sound kept
    // before it (32 s at most), and sound beside them all.
    EXPECT_GE(probes[1].videoSizes.size(), 100u);
    EXPECT_LE(probes[1].videoSizes.size(), 133u);
    EXPECT_NEAR(static_cast<double>(probes[1].videoSizes.size()), static_cast<double>(probes[1].audioBytes) / 16000,
                1.0);
}

}  // namespace
