// Exports from the recording server peer when its frames jump in time, carry
// no key frame, lie after the period, fill more than a file, bring their
// sound late or come from another season; the files are read back by
// ffprobe, ffmpeg and the engine's RAW file reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "base/MediaRecords.h"
#include "engine/XFactory.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/file/RawFileReader.h"
#include "pipeline/render/TextBurn.h"
#include "tests/engine/http_test_support.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestFolder.h"
#include "tests/support/EventRecorder.h"
#include "tests/utility/export/support.h"
#include "utility/export/AviWriter.h"
#include "utility/export/CodecPackage.h"
#include "utility/export/ExportFiles.h"
#include "utility/export/ExportJob.h"
#include "utility/export/QAviExports.h"

namespace {

using namespace media;
using korvane::Note;
namespace fs = std::filesystem;

constexpr int64_t kStartMs = 1398381130000;  // 2014-04-24 23:12:10 UTC
constexpr int64_t kFrameMs = 40;             // 25 frames a second

using exporttest::Quietly;

std::string Run(const std::string& command) { return testing_support::RunCommand(command + " 2>/dev/null"); }

// Clips made once per process: 320x240 at 25 fps, two seconds, a key frame
// (with its parameter sets) every 25 frames; ten Motion JPEG pictures; and
// 90 moving pictures at 30 fps with B-frames (a key frame every 30), which
// the decoder hands out two pictures late.
constexpr int kBFramesClipCount = 90;

struct Clips {
    testing_support::ScratchFolder folder{"dorivan-export-jumps"};
    std::string h264;
    std::string mjpeg;
    std::string h264b;
    bool ok = false;
};

const Clips& MadeClips() {
    static Clips clips = [] {
        Clips c;
        if (c.folder.path.empty()) return c;
        c.h264 = c.folder / "clip.h264";
        c.mjpeg = c.folder / "clip.mjpeg";
        c.h264b = c.folder / "clipb.h264";
        const std::string source = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 ";
        c.ok = Quietly(source + "-t 2 -c:v libx264 -g 25 -keyint_min 25 -bf 0 -sc_threshold 0 -pix_fmt yuv420p "
                                "-x264-params repeat-headers=1 -bsf:v filter_units=remove_types=6 -f h264 " + c.h264) &&
               Quietly(source + "-frames:v 10 -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -f mjpeg " + c.mjpeg) &&
               Quietly("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v " +
                       std::to_string(kBFramesClipCount) +
                       " -c:v libx264 -profile:v main -bf 2 -g 30 -keyint_min 30 -sc_threshold 0 -pix_fmt yuv420p "
                       "-x264-params repeat-headers=1:b-pyramid=0 -bsf:v filter_units=remove_types=6 -f h264 " +
                       c.h264b);
        return c;
    }();
    return clips;
}

struct RawFrame {
    int type;
    int length;
    FrameHeader header;
};

std::vector<RawFrame> ReadRaw(const std::string& path) {
    engine::CRawFileReader reader;
    MediaConfig config{};
    std::strncpy(config.path, path.c_str(), sizeof config.path - 1);
    reader.SetMediaConfig(config);
    std::vector<RawFrame> frames;
    if (!reader.Open()) return frames;
    std::vector<uint8_t> buffer(16 << 20);
    int type = 0;
    for (int n; (n = reader.NextFrame(&type, buffer.data(), static_cast<int>(buffer.size()))) > 0;) {
        RawFrame frame{type, n, {}};
        if (IsVideoFrameType(type)) std::memcpy(&frame.header, buffer.data(), sizeof frame.header);
        frames.push_back(frame);
    }
    return frames;
}

int64_t TimeMs(const FrameHeader& h) { return int64_t{h.TS.seconds} * 1000 + h.TS.microseconds / 1000; }

// ffprobe's video packets of a file, and how many repeat the one before.
struct VideoPackets {
    size_t count = 0;
    size_t repeats = 0;
};
VideoPackets ProbeVideo(const std::string& path) {
    VideoPackets packets;
    std::string previous;
    for (const std::string& line :
         exporttest::Lines(Run("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" + path +
                               "'"))) {
        if (line.empty()) continue;
        ++packets.count;
    }
    // Equal pictures are equal JPEGs: the writer stores its last one again.
    for (const std::string& line :
         exporttest::Lines(Run("ffmpeg -v error -nostdin -i '" + path + "' -map 0:v -f framemd5 -"))) {
        if (line.empty() || line[0] == '#') continue;
        const std::string hash = line.substr(line.rfind(',') + 1);
        if (hash == previous) ++packets.repeats;
        previous = hash;
    }
    return packets;
}

// The 16-bit samples of a file's sound as ffmpeg decodes them.
std::vector<int16_t> SoundSamples(const std::string& path) {
    const std::string bytes = Run("ffmpeg -v error -nostdin -i '" + path + "' -map 0:a -f s16le -acodec pcm_s16le -");
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

void WriteAll(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// The first picture of a file of JPEG pictures.
std::vector<uint8_t> FirstJpeg(const std::string& path) {
    const exporttest::Bytes data = exporttest::ReadAll(path);
    const uint8_t start[] = {0xFF, 0xD8, 0xFF};
    const auto next = std::search(data.begin() + 3, data.end(), std::begin(start), std::end(start));
    return {data.begin(), next};
}

// ffmpeg's PSNR of `stored` against the picture `jpeg` stamped with the text
// of `header` at `daylight` minutes, in dB (-1 when none).
double PsnrOfStamp(const std::vector<uint8_t>& jpeg, FrameHeader header, int daylight, const std::string& pattern,
                   const std::string& stored, const std::string& made) {
    korvane::CodecPackage decoder, encoder;
    decoder.UseBgra();
    encoder.UseBgra();
    encoder.UseBestQuality();
    korvane::DecodedPicture picture;
    if (!decoder.OpenDecoder(3) || !encoder.OpenDecoder(6) || !decoder.DecodePicture(jpeg, picture)) return -1;
    header.daylight = static_cast<int8_t>(daylight);
    std::string text;
    korvane::FormatOsdText(pattern, header, text);
    pipeline::render::TextBurner burner;
    std::span<const uint8_t> encoded;
    if (!burner.Burn(picture.pixels, picture.width, picture.height, text) ||
        !encoder.EncodeJpeg(picture.width, picture.height, picture.pixels, picture.size, encoded))
        return -1;
    WriteAll(made, encoded);
    const std::string out =
        testing_support::RunCommand("ffmpeg -nostdin -hide_banner -i '" + stored + "' -i '" + made +
                                    "' -lavfi psnr -f null - 2>&1");
    const size_t at = out.find("average:");
    if (at == std::string::npos) return -1;
    const std::string value = out.substr(at + 8, out.find(' ', at) - at - 8);
    return value.rfind("inf", 0) == 0 ? 1e9 : std::stod(value);
}

class ExportJumpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!MadeClips().ok) GTEST_SKIP() << "ffmpeg with libx264 and mjpeg is needed for the clips";
        out = folder.path + "/out";
        log = folder.path + "/server.log";
        std::string said;
        port = exporttest::StartRecordingServer(peer, log, said);
        ASSERT_NE(port, 0) << said;
    }

    // An export URL of the period [kStartMs, endMs] whose stream starts at
    // `t0` and carries the options in `extra`.
    std::string Url(const std::string& extra, int64_t endMs, int64_t t0 = kStartMs) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/stream?deviceid=3&starttime=" +
               std::to_string(kStartMs) + "&endtime=" + std::to_string(endMs) + "&t0=" + std::to_string(t0) +
               "&pace=0&" + extra;
    }

    korvane::ConvertRequest Request(const std::string& url, int type, int isBlank = 1) const {
        korvane::ConvertRequest r;
        r.url = url;
        r.user = "admin";
        r.password = "secret";
        r.folder = out;
        r.fileName = "Cam1";
        r.convertType = type;
        r.isBlank = isBlank;
        return r;
    }

    // Runs one export to its end; its status texts.
    std::vector<std::string> Export(const korvane::ConvertRequest& request, korvane::ExportJobSettings settings = {},
                                    bool daylight = false) {
        korvane_test::EventRecorder events;
        // Waiting for the server as long as a slow machine may need.
        settings.connectTimeoutSeconds = 60;
        settings.receiveTimeoutSeconds = 60;
        {
            korvane::CExportJob job(events, std::move(settings));
            job.ConvertVideo2(request, daylight);
            // The export's threads end when the server's stream does.
            job.Wait();
        }
        return events.Texts(Note::ConvertStatus);
    }

    std::vector<std::string> Files() const { return exporttest::FileNames(out); }

    testing_support::TestFolder folder;
    httptest::PeerProcess peer;
    std::string out;
    std::string log;
    int port = 0;
};

// Progress rises, 100 comes once and last.
void ExpectProgressThenComplete(const std::vector<std::string>& statuses) {
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "100");
    int previous = -1;
    for (size_t i = 0; i + 1 < statuses.size(); ++i) {
        const int value = std::atoi(statuses[i].c_str());
        EXPECT_GT(value, previous) << "status " << i << " of " << statuses.size();
        EXPECT_LT(value, 100) << "status " << i << " of " << statuses.size();
        previous = value;
    }
}

// 250 frames (ten seconds); frame 101, a key frame, stamped far ahead. It
// must neither end the file nor pad it, nor finish the progress early.
TEST_F(ExportJumpsTest, AFrameStampedFarAheadNeitherEndsNorPadsTheFile) {
    const struct Row {
        const char* what;
        int type;
        std::string jump;
        int64_t endMs;
    } rows[] = {
        {"AVI, 10^6 s ahead inside a long period", 2, "jump=101~1000000000", kStartMs + 1200000000},
        {"AVI, 120 s ahead, gaps filled", 2, "jump=101~120000", kStartMs + 200000},
        {"AVI, TS time 10^6 s ahead, after the period", 2, "jump=101~1000000000~ts", kStartMs + 20000},
        {"RAW, 10^6 s ahead inside a long period", 0, "jump=101~1000000000", kStartMs + 1200000000},
        {"RAW, 120 s ahead", 0, "jump=101~120000", kStartMs + 200000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto statuses =
            Export(Request(Url("clip=" + MadeClips().h264 + "&count=250&" + row.jump, row.endMs), row.type));
        ExpectProgressThenComplete(statuses);
        ASSERT_EQ(Files().size(), 1u);
        const std::string file = out + "/" + Files()[0];
        if (row.type == 2) {
            // One picture a slot for ten seconds: the stray frame's slot
            // repeats the picture before it, every other frame is its own.
            const VideoPackets packets = ProbeVideo(file);
            EXPECT_EQ(packets.count, 250u);
            EXPECT_EQ(packets.repeats, 1u);
            EXPECT_EQ(exporttest::DecodeErrors(file), "");
        } else {
            // Every frame, none of them a filler, none after the tenth second.
            const auto frames = ReadRaw(file);
            EXPECT_EQ(frames.size(), 250u);
            EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const RawFrame& f) { return f.length == 44; }), 0);
            int64_t last = 0;
            for (const RawFrame& f : frames) last = std::max(last, TimeMs(f.header));
            EXPECT_EQ(last, kStartMs + 249 * kFrameMs);
            EXPECT_LT(fs::file_size(file), 1u << 20);
        }
        fs::remove_all(out);
    }
}

// A real gap stays one: frames that go on from the frame after the gap.
TEST_F(ExportJumpsTest, AGapTheStreamGoesOnFromIsKept) {
    const auto statuses = Export(
        Request(Url("clip=" + MadeClips().h264 + "&count=100&shift=51~5000", kStartMs + 20000), 0));
    ExpectProgressThenComplete(statuses);
    ASSERT_EQ(Files().size(), 1u);
    const auto frames = ReadRaw(out + "/" + Files()[0]);
    // 100 frames and a filler a second over the five seconds' gap.
    ASSERT_EQ(frames.size(), 105u);
    EXPECT_EQ(TimeMs(frames.back().header), kStartMs + 99 * kFrameMs + 5000);
}

// Nothing written is no success, whether nothing could start a file or
// nothing lay in the period.
TEST_F(ExportJumpsTest, AnExportThatWritesNothingFails) {
    const struct Row {
        const char* what;
        int type;
        std::string stream;
        int64_t t0;
    } rows[] = {
        {"AVI without a key frame", 2, "script=P&count=50", kStartMs},
        {"RAW without a key frame", 0, "script=P&count=50", kStartMs},
        {"AVI after the period", 2, "clip=" + MadeClips().h264, kStartMs + 60000},
        {"RAW after the period", 0, "clip=" + MadeClips().h264, kStartMs + 60000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto statuses = Export(Request(Url(row.stream, kStartMs + 10000, row.t0), row.type));
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), "-2");
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "100"), 0);
        EXPECT_TRUE(Files().empty());
        fs::remove_all(out);
    }
}

// 500 frames with a key frame every 25 over a lowered size limit: every
// file after the first starts with a key frame, and no frame is lost.
TEST_F(ExportJumpsTest, RollingOverAtTheSizeLimitLosesNoFrame) {
    const uint64_t clipBytes = fs::file_size(MadeClips().h264) + 50 * kFrameHeaderSize;  // two groups of pictures
    const struct Row {
        const char* what;
        int type;
        uint64_t limit;
        uint64_t headroom;
        std::string clip;  // and its options
        size_t frames;
    } rows[] = {
        // Past 0.7 clips the file changes at the next key frame; the limit
        // (1.3 clips, inside a group of pictures) is never reached.
        {"RAW", 0, clipBytes * 13 / 10, clipBytes * 6 / 10, "clip=" + MadeClips().h264 + "&count=500", 500},
        // The AVI writer refuses samples past the limit itself.
        {"AVI", 2, 3 << 20, 1 << 20, "clip=" + MadeClips().h264 + "&count=500", 500},
        // Each file takes the pictures its decoder still holds when it is
        // closed: they come before the key frame that opens the next file.
        {"AVI, B-frames", 2, 3 << 20, 1 << 20, "clip=" + MadeClips().h264b + "&count=360&fps=30", 360},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        korvane::ExportJobSettings settings;
        settings.fileSizeLimit = row.limit;
        settings.rollHeadroom = row.headroom;
        const uint64_t limit = row.limit;
        if (row.type == 2)
            settings.writerFactory = [limit](int, const std::string& path) -> std::unique_ptr<korvane::CExportWriter> {
                auto writer = std::make_unique<korvane::CMyAVIWriter>(limit);
                if (!writer->Open(path.c_str())) return nullptr;
                return writer;
            };
        const auto statuses = Export(Request(Url(row.clip, kStartMs + 30000), row.type), settings);
        ExpectProgressThenComplete(statuses);
        const auto files = Files();
        ASSERT_GE(files.size(), 2u);
        size_t total = 0;
        std::vector<exporttest::Bytes> pictures;  // of all files, in order
        for (const std::string& name : files) {
            SCOPED_TRACE(name);
            const std::string file = out + "/" + name;
            if (row.type == 2) {
                const VideoPackets packets = ProbeVideo(file);
                total += packets.count;
                for (auto& picture : exporttest::LumaSignatures(file)) pictures.push_back(std::move(picture));
                EXPECT_EQ(exporttest::DecodeErrors(file), "");
                EXPECT_LE(fs::file_size(file), limit);
            } else {
                const auto frames = ReadRaw(file);
                ASSERT_FALSE(frames.empty());
                // A key frame's header: its time is a multiple of a second
                // (a group of pictures is a second long).
                EXPECT_EQ((TimeMs(frames.front().header) - kStartMs) % 1000, 0);
                total += frames.size();
                EXPECT_LE(fs::file_size(file), limit);
            }
        }
        EXPECT_EQ(total, row.frames);
        if (row.type == 2) {
            // The clip over and over: picture k of the files is picture k of the clip's cycle.
            const auto clip = exporttest::LumaSignatures(row.clip.substr(5, row.clip.find('&') - 5));
            std::vector<int> cycle;
            for (int k = 0; k < static_cast<int>(row.frames); ++k) cycle.push_back(k % static_cast<int>(clip.size()));
            EXPECT_EQ(exporttest::NearestPictures(pictures, clip), cycle);
        }
        fs::remove_all(out);
    }
}

// The 90 pictures of a 30 fps clip with B-frames, stamped at their times to
// the microsecond, each reach the file once and in order: the two the
// decoder still holds at the end are taken when the file is closed, and no
// picture is stored twice.
TEST_F(ExportJumpsTest, AClipWithBFramesKeepsEveryPictureOnceInOrder) {
    const auto statuses = Export(Request(
        Url("clip=" + MadeClips().h264b + "&count=" + std::to_string(kBFramesClipCount) + "&fps=30", kStartMs + 20000),
        2));
    ExpectProgressThenComplete(statuses);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string file = out + "/" + files[0];
    const VideoPackets packets = ProbeVideo(file);
    EXPECT_EQ(packets.count, static_cast<size_t>(kBFramesClipCount));
    EXPECT_EQ(packets.repeats, 0u);
    const auto clip = exporttest::LumaSignatures(MadeClips().h264b);
    EXPECT_EQ(exporttest::NearestPictures(exporttest::LumaSignatures(file), clip),
              exporttest::InOrder(kBFramesClipCount));
    EXPECT_EQ(exporttest::DecodeErrors(file), "");
}

// The clip with B-frames, 150 frames (the clip twice over, nearly), frame 101
// stamped 5 s ahead: the stray frame's slot repeats the picture before it,
// and every other slot holds its own picture once, in order; the pictures
// the decoder held back when the stray frame came keep their slots.
TEST_F(ExportJumpsTest, AStrayStampAmongBFramesShiftsNoPicture) {
    constexpr int kCount = 150;
    const auto statuses = Export(Request(
        Url("clip=" + MadeClips().h264b + "&count=" + std::to_string(kCount) + "&fps=30&jump=101~5000",
            kStartMs + 20000),
        2));
    ExpectProgressThenComplete(statuses);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string file = out + "/" + files[0];
    const VideoPackets packets = ProbeVideo(file);
    EXPECT_EQ(packets.count, static_cast<size_t>(kCount));
    EXPECT_EQ(packets.repeats, 1u);
    // The clip's pictures come round again after its last.
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i) expected.push_back((i == 100 ? 99 : i) % kBFramesClipCount);
    const auto clip = exporttest::LumaSignatures(MadeClips().h264b);
    EXPECT_EQ(exporttest::NearestPictures(exporttest::LumaSignatures(file), clip), expected);
    EXPECT_EQ(exporttest::DecodeErrors(file), "");
}

// Sound from video frame 51 on (two seconds in), each sample carrying its
// frame's number: after two silent seconds every sample sits at its own
// time, to the end.
TEST_F(ExportJumpsTest, SoundThatStartsAfterThePictureSitsAtItsOwnTime) {
    const auto statuses = Export(
        Request(Url("clip=" + MadeClips().h264 + "&count=250&audio=3&audiofrom=51", kStartMs + 20000), 2));
    ExpectProgressThenComplete(statuses);
    ASSERT_EQ(Files().size(), 1u);
    const auto samples = SoundSamples(out + "/" + Files()[0]);
    constexpr size_t kPerFrame = 8000 * kFrameMs / 1000;
    ASSERT_EQ(samples.size(), 250 * kPerFrame);  // ten whole seconds
    EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 50 * kPerFrame, [](int16_t s) { return s == 0; }));
    for (size_t frame = 51; frame <= 250; ++frame) {
        const size_t at = (frame - 1) * kPerFrame;
        ASSERT_EQ(samples[at], static_cast<int16_t>(frame)) << "frame " << frame;
        ASSERT_EQ(samples[at + kPerFrame - 1], static_cast<int16_t>(frame)) << "frame " << frame;
    }
}

// MPEG-4 with a VOP that is not coded every eleventh record, 110 records
// over 4.4 s with sound stamped as each record: the file holds 110 pictures,
// each not-coded VOP's slot the picture before it and every other picture
// in its own record's slot, so that the pictures end with their sound.
TEST_F(ExportJumpsTest, NotCodedVopsKeepEveryLaterPictureWithItsSound) {
    constexpr size_t kRecords = 110;
    const auto clip = exporttest::Clip(folder.path, "mpeg4", 160, 120, 100);
    ASSERT_EQ(clip.size(), 100u);
    engine::VideoProbeResult vol;
    ASSERT_TRUE(engine::ParseMpeg4Vol(clip[0].data(), clip[0].size(), vol));
    const exporttest::SkippingStream stream = exporttest::WithNotCodedVops(clip, kRecords, 11, vol.timeIncrementBits);
    ASSERT_EQ(stream.records.size(), kRecords);
    const std::string elementary = folder.path + "/skipped.m4v";
    {
        std::ofstream file(elementary, std::ios::binary);
        for (const auto& record : stream.records)
            file.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    }
    const auto statuses = Export(Request(
        Url("clip=" + elementary + "&codec=mpeg4&count=" + std::to_string(kRecords) + "&audio=3", kStartMs + 20000),
        2));
    ExpectProgressThenComplete(statuses);
    ASSERT_EQ(Files().size(), 1u);
    const std::string file = out + "/" + Files()[0];
    EXPECT_EQ(ProbeVideo(file).count, kRecords);
    EXPECT_EQ(exporttest::NearestPictures(exporttest::LumaSignatures(file),
                                          exporttest::LumaSignatures(folder.path + "/clip-mpeg4-160.avi")),
              stream.shown);
    EXPECT_EQ(exporttest::DecodeErrors(file), "");
    // The sound of each record at the record's slot; the last second is
    // filled with silence.
    const auto samples = SoundSamples(file);
    constexpr size_t kPerFrame = 8000 * kFrameMs / 1000;
    ASSERT_EQ(samples.size(), 5 * 8000u);
    for (size_t frame = 1; frame <= kRecords; ++frame) {
        const size_t at = (frame - 1) * kPerFrame;
        ASSERT_EQ(samples[at], static_cast<int16_t>(frame)) << "frame " << frame;
        ASSERT_EQ(samples[at + kPerFrame - 1], static_cast<int16_t>(frame)) << "frame " << frame;
    }
}

// Summer and winter footage exported now, in Europe/Berlin: each frame is
// stamped with the zone's rule at its own time.
TEST_F(ExportJumpsTest, TheTextStampKeepsTheFootagesOwnDaylightHour) {
    const char* before = std::getenv("TZ");
    const std::string saved = before ? before : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    const struct Row {
        const char* what;
        int64_t t0;  // 12:00 UTC
        const char* stamp;
        int daylight;  // minutes
    } rows[] = {
        {"July", 1405425600000, "2014/07/15 14:00:00", 60},
        {"January", 1389787200000, "2014/01/15 13:00:00", 0},
    };
    const std::string pattern = korvane::OsdTemplate(1, "");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int64_t start = row.t0;
        auto url = [&](const std::string& stream) {
            return "http://127.0.0.1:" + std::to_string(port) + "/stream?deviceid=3&starttime=" +
                   std::to_string(start) + "&endtime=" + std::to_string(start + 5000) + "&t0=" +
                   std::to_string(start) + "&pace=0&" + stream;
        };
        // RAW: the headers as written.
        Export(Request(url("clip=" + MadeClips().h264 + "&count=25"), 0), {}, true);
        ASSERT_EQ(Files().size(), 1u);
        const auto frames = ReadRaw(out + "/" + Files()[0]);
        ASSERT_EQ(frames.size(), 25u);
        std::string text;
        for (const RawFrame& f : frames) {
            korvane::FormatOsdText(pattern, f.header, text);
            EXPECT_EQ(text, row.stamp);
        }
        fs::remove_all(out);

        // AVI: the picture's stamp, against the first picture stamped both ways.
        korvane::ConvertRequest request = Request(url("clip=" + MadeClips().mjpeg + "&codec=mjpeg&count=10"), 2);
        request.isOsd = 1;
        request.osdDateTime = "1";
        Export(request, {}, true);
        ASSERT_EQ(Files().size(), 1u);
        const auto samples = rectest::ClipFrames(out + "/" + Files()[0]);
        ASSERT_EQ(samples.size(), 10u);
        WriteAll(folder.path + "/stored.jpg", samples[0]);
        FrameHeader header{};
        header.TS.seconds = static_cast<int32_t>(start / 1000);
        header.zone = 13;  // UTC+1
        const double right = PsnrOfStamp(FirstJpeg(MadeClips().mjpeg), header, row.daylight, pattern,
                                         folder.path + "/stored.jpg", folder.path + "/right.jpg");
        const double wrong = PsnrOfStamp(FirstJpeg(MadeClips().mjpeg), header, row.daylight ? 0 : 60, pattern,
                                         folder.path + "/stored.jpg", folder.path + "/wrong.jpg");
        EXPECT_GE(right, 40.0);
        EXPECT_GT(right, wrong + 1.0);
        fs::remove_all(out);
    }
    if (before) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// The AVI frame writer fed from the recording server through the engine's
// session: ten seconds of video, sound from frame 51 on; the last second of
// sound is kept and every sample sits at its own time.
TEST_F(ExportJumpsTest, TheFrameWriterKeepsTheLastSecondOfSound) {
    std::unique_ptr<engine::CBasADPObject> session(engine::CreateAdapter(2, 23, 0));
    ASSERT_TRUE(session);
    MediaConfig config{};
    config.mediaType = 23;
    std::strcpy(config.host, "127.0.0.1");
    const std::string path = "/stream?t0=" + std::to_string(kStartMs) + "&pace=0&clip=" + MadeClips().h264 +
                             "&count=250&audio=3&audiofrom=51";
    std::strncpy(config.path, path.c_str(), sizeof config.path - 1);
    config.httpPort = port;
    config.connectTimeout = 60;
    config.receiveTimeout = 60;
    session->XSetMediaConfig4(&config);
    ASSERT_TRUE(session->XConnect());
    ASSERT_TRUE(session->XStartStreaming());
    fs::create_directories(out);
    const std::string file = out + "/frames.avi";
    QAVIHandle writer = QAVICreate(1, file.c_str());
    ASSERT_NE(writer, nullptr);
    int video = 0;
    for (;;) {
        int type = 0, capacity = 0;
        FrameHeader* frame = nullptr;
        const int n = session->XGetNextFrame2(&type, &frame, &capacity);
        if (n == -1 || n == -3) break;
        if (n < 1) continue;  // a receive time-out: the server goes on
        uint8_t* bytes = reinterpret_cast<uint8_t*>(frame);
        if (IsVideoFrameType(bytes[4])) ++video;
        EXPECT_EQ(QAVIWriteData(writer, bytes[4], bytes, n), 1);
    }
    QAVIRelease(writer);
    session->XStopStreaming();
    session->XDisconnect();
    EXPECT_EQ(video, 250);

    EXPECT_EQ(ProbeVideo(file).count, 250u);
    const auto samples = SoundSamples(file);
    constexpr size_t kPerFrame = 8000 * kFrameMs / 1000;
    ASSERT_EQ(samples.size(), 250 * kPerFrame);  // ten whole seconds
    for (size_t frame = 51; frame <= 250; ++frame) {
        const size_t at = (frame - 1) * kPerFrame;
        ASSERT_EQ(samples[at], static_cast<int16_t>(frame)) << "frame " << frame;
        ASSERT_EQ(samples[at + kPerFrame - 1], static_cast<int16_t>(frame)) << "frame " << frame;
    }
}

}  // namespace
