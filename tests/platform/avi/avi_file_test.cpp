// The AVI writer and reader: files written here are read back sample by
// sample and checked by ffprobe and GStreamer's avidemux as outside readers;
// streams added after the first samples, key flags, odd sizes, empty
// samples, the size limit, files without an index and cut files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/avi/AviFile.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestFolder.h"

using namespace platform::avi;

namespace {

// Writes small AVI files with AviWriter and reads them back with AviReader, ffprobe and GStreamer.
// The fixture's WritePlanned turns a list of planned samples into a file, giving each sample bytes
// made from a running seed, so a test can rebuild the expected payload from a sample's place in
// the plan alone. The tests on missing indexes and cut files load such a file into memory, damage
// the bytes and open the result there. The limit tests drive the writer directly and check that a
// refusal leaves a file that still opens.
std::string Shell(const std::string& command) { return testing_support::RunCommand(command); }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Planned {
    int stream;  // 0 video, 1 audio
    size_t size;
    bool key;
};

// Byte i is seed * 31 + i * 7 modulo 256, so seed 1 starts 31, 38, 45. Neighbouring seeds give
// different bytes, which makes a sample returned from the wrong place show up as a mismatch.
std::vector<uint8_t> Payload(size_t n, int seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return bytes;
}

// The rate divided by the scale gives the frame rate: 10000 / 1000 is 10 frames a second. No
// sampleSize is set here, and the tests count this stream in frames, one for each write.
StreamInfo VideoInfo(int width, int height) {
    StreamInfo info;
    info.type = kStreamVideo;
    info.handler = FourCC("DX50");
    info.scale = 1000;
    info.rate = 10000;
    info.frame = {0, 0, width, height};
    return info;
}

BitmapInfoHeader VideoFormat(int width, int height) {
    BitmapInfoHeader bih;
    bih.width = width;
    bih.height = height;
    bih.compression = FourCC("DX50");
    bih.sizeImage = static_cast<uint32_t>(width * height * 3);
    return bih;
}

// With a sampleSize of 1 the stream is counted in bytes, not in writes: three writes of 800, 800
// and 401 bytes give a length of 2001.
StreamInfo ALawInfo() {
    StreamInfo info;
    info.type = kStreamAudio;
    info.scale = 1;
    info.rate = 8000;
    info.sampleSize = 1;
    return info;
}

WaveFormatEx ALawFormat() {
    WaveFormatEx wave;
    wave.formatTag = 6;
    wave.samplesPerSec = 8000;
    // Follows from the other fields: 8000 samples a second times a block of 1 byte. Change them
    // together.
    wave.avgBytesPerSec = 8000;
    wave.blockAlign = 1;
    wave.bitsPerSample = 8;
    return wave;
}

class AviFileTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return folder_.path + "/" + name; }

    // Video samples with an audio stream that appears after the second one.
    std::string WritePlanned(const std::vector<Planned>& plan, const std::string& name) {
        AviWriter writer;
        const std::string path = Path(name);
        EXPECT_TRUE(writer.Create(path));
        const auto bih = VideoFormat(320, 240);
        EXPECT_EQ(0, writer.CreateStream(VideoInfo(320, 240), Bytes(bih)));
        int seed = 0;
        for (const Planned& p : plan) {
            // The audio stream is created just before its first sample, so the writer has to take
            // a new stream after video data is already in the file. The count check keeps later
            // audio samples from creating it again.
            if (p.stream == 1 && writer.StreamCount() == 1) {
                const auto wave = ALawFormat();
                EXPECT_EQ(1, writer.CreateStream(ALawInfo(), Bytes(wave)));
            }
            // The seed goes up for each entry, audio and empty ones included, so it equals the
            // entry's place in the plan counted from 1. Tests that check payloads rely on this
            // numbering.
            EXPECT_TRUE(writer.WriteSample(p.stream, Payload(p.size, ++seed), p.key ? kSampleKey : 0));
        }
        EXPECT_TRUE(writer.Close());
        return path;
    }

    testing_support::TestFolder folder_;
};

// Six video and three audio entries. The odd sizes (1001, 733, 3, 401) matter because RIFF chunks
// are padded to an even length, and a reader must neither count the pad byte nor lose its place
// after it.
const std::vector<Planned> kPlan = {
    {0, 1001, true}, {0, 500, false}, {1, 800, false}, {0, 0, false},  // an empty (repeated) frame
    {0, 733, false}, {1, 800, false}, {0, 1200, true}, {0, 3, false},  {1, 401, false},
};

TEST_F(AviFileTest, SamplesComeBackByIndexWithTheirKeyFlags) {
    const std::string path = WritePlanned(kPlan, "planned.avi");
    AviReader reader;
    ASSERT_TRUE(reader.Open(path));
    ASSERT_EQ(2, reader.StreamCount());
    const int video = reader.FindStream(kStreamVideo);
    const int audio = reader.FindStream(kStreamAudio);
    ASSERT_EQ(0, video);
    ASSERT_EQ(1, audio);
    EXPECT_EQ(FourCC("DX50"), reader.Info(video).handler);
    EXPECT_EQ(320, reader.Info(video).frame.right);
    EXPECT_EQ(240, reader.Info(video).frame.bottom);
    EXPECT_EQ(6, reader.Length(video));
    EXPECT_EQ(800 + 800 + 401, reader.Length(audio));  // one byte per sample
    ASSERT_EQ(sizeof(WaveFormatEx), reader.Format(audio).size());

    int seed = 0;
    int64_t sample = 0;
    std::vector<uint8_t> buffer(4096);
    for (const Planned& p : kPlan) {
        // Must come before the skip below, or the seeds drift from those used in writing. Video
        // sample 3, for example, is the fifth entry of the plan and so has seed 5.
        ++seed;
        if (p.stream != 0) continue;
        SCOPED_TRACE(sample);
        EXPECT_EQ(static_cast<int64_t>(p.size), reader.SampleSize(video, sample));
        EXPECT_EQ(p.key, reader.IsKeySample(video, sample));
        ASSERT_EQ(static_cast<int64_t>(p.size), reader.ReadSample(video, sample, buffer));
        EXPECT_EQ(Payload(p.size, seed), std::vector<uint8_t>(buffer.begin(), buffer.begin() + p.size));
        ++sample;
    }
    // The loop has left sample at 6, one past the last frame.
    EXPECT_EQ(-1, reader.SampleSize(video, sample));
    EXPECT_EQ(-1, reader.ReadSample(video, -1, buffer));
    std::vector<uint8_t> small(10);
    EXPECT_EQ(-1, reader.ReadSample(video, 0, small));  // does not fit
}

TEST_F(AviFileTest, OutsideReadersSeeTheSameStreamsAndPackets) {
    const std::string path = WritePlanned(kPlan, "peers.avi");
    const auto streams = Lines(Shell("ffprobe -v error -show_entries stream=codec_type,codec_tag_string,width,height,"
                                   "sample_rate -of csv=p=0 '" + path + "'"));
    ASSERT_EQ(2u, streams.size());
    EXPECT_EQ("video,DX50,320,240", streams[0]);
    EXPECT_EQ("audio,[6][0][0][0],8000", streams[1]);

    // Packets by stream: sizes and key flags as written (ffmpeg passes the
    // empty frame over).
    const auto packets =
        Lines(Shell("ffprobe -v error -show_entries packet=stream_index,size,flags -of csv=p=0 '" + path + "'"));
    std::vector<std::string> expected;
    for (const Planned& p : kPlan) {
        if (p.size == 0) continue;
        // The audio samples were written without the key flag, yet ffprobe reports audio packets
        // as key packets. The first expected line is "0,1001,K_", and the order is that of writing
        // across both streams.
        expected.push_back(std::to_string(p.stream) + "," + std::to_string(p.size) + "," +
                           (p.key || p.stream == 1 ? "K_" : "__"));
    }
    EXPECT_EQ(expected, packets);

    // The echo puts the exit status into the text that Shell returns. Each branch has its own
    // queue so that one sink waiting for its first buffer does not block the other.
    const std::string gst = Shell("gst-launch-1.0 -q filesrc location='" + path +
                                "' ! avidemux name=d d.video_0 ! queue ! fakesink d.audio_0 ! queue ! fakesink "
                                "2>&1; echo rc=$?");
    EXPECT_NE(std::string::npos, gst.find("rc=0")) << gst;
}

TEST_F(AviFileTest, SizeLimitRefusesTheSampleAndKeepsTheFilePlayable) {
    AviWriter writer(20000);
    const std::string path = Path("limit.avi");
    ASSERT_TRUE(writer.Create(path));
    const auto bih = VideoFormat(160, 120);
    ASSERT_EQ(0, writer.CreateStream(VideoInfo(160, 120), Bytes(bih)));
    int written = 0;
    while (writer.WriteSample(0, Payload(1000, written), kSampleKey)) ++written;
    EXPECT_GT(written, 10);
    // The index comes on top of the samples: 8 bytes of chunk header and 16 bytes for each sample,
    // so 15 samples need 248 more. The writer has to keep that room free before Close.
    EXPECT_LE(writer.FileSize() + 8 + 16 * written, 20000u);
    EXPECT_TRUE(writer.WriteSample(0, Payload(10, 0), 0)) << "a smaller sample still fits";
    ++written;
    ASSERT_TRUE(writer.Close());
    EXPECT_LE(std::filesystem::file_size(path), 20000u);

    AviReader reader;
    ASSERT_TRUE(reader.Open(path));
    EXPECT_EQ(written, reader.Length(0));
    const auto count = Shell("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                           path + "'");
    EXPECT_EQ(std::to_string(written) + "\n", count);
}

TEST_F(AviFileTest, HeaderSpaceAndFormatLimitsRefuseStreams) {
    AviWriter writer;
    EXPECT_EQ(-1, writer.CreateStream(VideoInfo(1, 1), Bytes(VideoFormat(1, 1)))) << "no file";
    ASSERT_TRUE(writer.Create(Path("streams.avi")));
    EXPECT_EQ(-1, writer.CreateStream(VideoInfo(1, 1), {})) << "no format";
    std::vector<uint8_t> huge(5000);
    EXPECT_EQ(-1, writer.CreateStream(VideoInfo(1, 1), huge));
    // Counts the streams that fit until the header space is used up. The exact number is left
    // open; three formats of 900 bytes must fit.
    int made = 0;
    std::vector<uint8_t> format(900);
    while (writer.CreateStream(VideoInfo(1, 1), format) >= 0) ++made;
    EXPECT_GE(made, 3);
    // Streams are numbered from 0, so made is the first number not in use.
    EXPECT_FALSE(writer.WriteSample(made, Payload(4, 1), 0)) << "no such stream";
    EXPECT_TRUE(writer.Close());
    AviReader reader;
    ASSERT_TRUE(reader.Open(Path("streams.avi")));
    // Refused streams must leave no trace, and a file without a single sample must still open.
    EXPECT_EQ(made, reader.StreamCount());
}

TEST_F(AviFileTest, FileWithoutIndexIsWalkedChunkByChunk) {
    const std::string path = WritePlanned(kPlan, "noindex.avi");
    auto bytes = ReadAll(path);
    // Renaming the index chunk leaves a file whose index is gone.
    bool renamed = false;
    for (size_t i = bytes.size(); i-- > 4 && !renamed;)
        if (std::string(bytes.begin() + i, bytes.begin() + i + 4) == "idx1") {
            // The new name has the same four-byte length, so sizes and offsets stay as they were.
            // RIFF readers skip JUNK chunks.
            std::copy_n("JUNK", 4, bytes.begin() + i);
            renamed = true;
        }
    ASSERT_TRUE(renamed);
    AviReader reader;
    ASSERT_TRUE(reader.OpenMemory(bytes));
    // The empty frame still counts when the chunks are walked; without it the length would be 5.
    EXPECT_EQ(6, reader.Length(0));
    EXPECT_EQ(1200, reader.SampleSize(0, 4));
    EXPECT_TRUE(reader.IsKeySample(0, 1)) << "without an index every sample is a key sample";
    std::vector<uint8_t> buffer(2000);
    ASSERT_EQ(733, reader.ReadSample(0, 3, buffer));
    EXPECT_EQ(Payload(733, 5), std::vector<uint8_t>(buffer.begin(), buffer.begin() + 733));
}

TEST_F(AviFileTest, CutAndForeignFilesFailOrReadWithinTheirBytes) {
    const auto bytes = ReadAll(WritePlanned(kPlan, "cut.avi"));
    std::vector<uint8_t> buffer(4096);
    // Starts with no bytes at all and grows by 7, so the cuts fall inside headers, payloads and
    // the index. Refusing a prefix is a valid outcome.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
        AviReader reader;
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + cut);
        if (!reader.OpenMemory(prefix)) continue;
        // What opens reads only samples that lie inside the bytes it has.
        for (int s = 0; s < reader.StreamCount(); ++s)
            for (int64_t i = reader.Start(s); i < reader.Start(s) + reader.Length(s); ++i)
                if (reader.SampleSize(s, i) >= 0) {
                    // No planned sample is larger than 1200 bytes, so the 4096-byte buffer cannot
                    // be the reason for a failure here.
                    EXPECT_GE(reader.ReadSample(s, i, buffer), 0) << cut;
                }
    }
    AviReader reader;
    EXPECT_FALSE(reader.Open(Path("missing.avi")));
    const std::string wav = "RIFF\x24\0\0\0WAVEfmt ";
    EXPECT_FALSE(reader.OpenMemory({reinterpret_cast<const uint8_t*>(wav.data()), wav.size()}));
}

}  // namespace
