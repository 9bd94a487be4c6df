// Records that hold a stream's headers and no picture, as cameras send them
// between pictures: H.264 parameter sets alone, SEI alone, an MPEG-4 VOL
// alone. Neither AVI writer refuses one. The Motion JPEG writer repeats the
// picture before it in its slot; the frame writer keeps it for the next
// picture's sample (an MPEG-4 slot of its own gets the VOP that repeats the
// picture before). An export through the export server peer ends with 100
// and every picture in order. Files are read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/MediaRecords.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/file/RawFileReader.h"
#include "tests/engine/http_test_support.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/TestFolder.h"
#include "tests/utility/export/support.h"
#include "utility/export/AviFrameWriter.h"
#include "utility/export/AviWriter.h"
#include "utility/export/ExportJob.h"

namespace {

using namespace exporttest;
using korvane::Note;
namespace fs = std::filesystem;

constexpr int64_t kStartMs = 1398381130000;  // 2014-04-24 23:12:10 UTC
// The record of headers alone comes after this many records.
constexpr size_t kInsertAfter = 41;

// The bytes of an H.264 record before its first slice: its parameter sets.
Bytes ParameterSets(const Bytes& record) {
    for (size_t i = 0; i + 3 < record.size(); ++i) {
        if (record[i] != 0 || record[i + 1] != 0 || record[i + 2] != 1) continue;
        const int type = record[i + 3] & 0x1F;
        // A four-byte start code's first zero goes with it.
        const size_t at = i > 0 && record[i - 1] == 0 ? i - 1 : i;
        if (type == 1 || type == 5) return Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return {};
}

// The bytes of an MPEG-4 record before its GOV or VOP: the VOS, VO and VOL.
Bytes VolHeaders(const Bytes& record) {
    for (size_t i = 0; i + 3 < record.size(); ++i)
        if (record[i] == 0 && record[i + 1] == 0 && record[i + 2] == 1 &&
            (record[i + 3] == 0xB3 || record[i + 3] == 0xB6))
            return Bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(i));
    return {};
}

// A user-data SEI message, unit and all.
Bytes UserDataSei() {
    Bytes sei{0, 0, 0, 1, 0x06, 0x05, 20};
    for (uint8_t b = 0x11; b < 0x21; ++b) sei.push_back(b);  // its UUID
    for (char c : std::string("cam1")) sei.push_back(static_cast<uint8_t>(c));
    sei.push_back(0x80);
    return sei;
}

const Bytes kDelimiter{0, 0, 0, 1, 0x09, 0xF0};

Bytes Joined(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The picture each slot of the Motion JPEG writer's file shows: the clip's
// own, the one before in the slot of the record of headers.
std::vector<int> WithRepeat(size_t pictures) {
    std::vector<int> shown;
    for (size_t i = 0; i < pictures; ++i) {
        shown.push_back(static_cast<int>(i));
        if (i + 1 == kInsertAfter) shown.push_back(static_cast<int>(i));
    }
    return shown;
}

enum class Headers { ParameterSets, Sei, Vol };

struct Stream {
    std::string clipPath;   // the clip as ffmpeg made it
    std::vector<Bytes> records;
    Bytes headers;          // the record inserted
};

Stream MakeStream(const std::string& folder, const std::string& coding, int width, int height, int count,
                  Headers kind, int group = 10) {
    Stream stream;
    stream.records = Clip(folder, coding, width, height, count, group);
    stream.clipPath = folder + "/clip-" + coding + "-" + std::to_string(width) + ".avi";
    if (stream.records.size() != static_cast<size_t>(count)) return {};
    switch (kind) {
    case Headers::ParameterSets: stream.headers = ParameterSets(stream.records[0]); break;
    case Headers::Sei: stream.headers = UserDataSei(); break;
    case Headers::Vol: stream.headers = VolHeaders(stream.records[0]); break;
    }
    return stream;
}

class HeaderRecordsTest : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    std::string At(const std::string& name) const { return folder.path + "/" + name; }
};
// The exports, a suite of their own so that they run beside the writers'.
class HeaderRecordsExportTest : public HeaderRecordsTest {};

// Both AVI writers fed directly, each record 40 ms after the one before:
// every write is taken. The Motion JPEG file holds one sample a record,
// the record of headers repeating the picture before it; the frame
// writer's file every picture once, in order, and no sample of headers
// alone (an MPEG-4 one, a VOP that shows the picture before again).
TEST_F(HeaderRecordsTest, BothAviWritersTakeARecordOfHeadersAlone) {
    const struct Row {
        const char* what;
        const char* coding;
        Headers kind;
        uint8_t type;
    } rows[] = {
        {"H.264, SPS and PPS alone", "h264", Headers::ParameterSets, media::kFrameH264},
        {"H.264 with B-frames, SPS and PPS alone", "h264b", Headers::ParameterSets, media::kFrameH264},
        {"H.264, SEI alone", "h264", Headers::Sei, media::kFrameH264},
        {"MPEG-4, VOL alone", "mpeg4", Headers::Vol, media::kFrameMpeg4},
    };
    constexpr int kPictures = 60;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Stream stream = MakeStream(folder.path, row.coding, 160, 120, kPictures, row.kind);
        ASSERT_FALSE(stream.headers.empty());
        std::vector<Bytes> records = stream.records;
        records.insert(records.begin() + kInsertAfter, stream.headers);
        const auto source = LumaSignatures(stream.clipPath);
        ASSERT_EQ(source.size(), static_cast<size_t>(kPictures));

        const std::string mjpeg = At(std::string("mjpeg-") + row.coding + ".avi");
        const std::string frames = At(std::string("frames-") + row.coding + ".avi");
        {
            korvane::CMyAVIWriter writer;
            korvane::CMyAVIFrameWriter frameWriter;
            ASSERT_TRUE(writer.Open(mjpeg.c_str()));
            ASSERT_TRUE(frameWriter.Open(frames.c_str()));
            for (size_t r = 0; r < records.size(); ++r) {
                EXPECT_EQ(Feed(writer, Video(row.type, records[r], static_cast<int64_t>(r) * 40, 1 + r)), 1) << r;
                EXPECT_EQ(Feed(frameWriter, Video(row.type, records[r], static_cast<int64_t>(r) * 40, 1 + r)), 1)
                    << r;
            }
            EXPECT_TRUE(writer.Close());
            EXPECT_TRUE(frameWriter.Close());
        }
        EXPECT_EQ(ProbeFile(mjpeg).videoSizes.size(), records.size());
        EXPECT_EQ(DecodeErrors(mjpeg), "");
        EXPECT_EQ(NearestPictures(LumaSignatures(mjpeg), source), WithRepeat(kPictures));

        // H.264 keeps no slot for a record without a picture; MPEG-4 does.
        const size_t samples = row.type == media::kFrameMpeg4 ? records.size() : records.size() - 1;
        EXPECT_EQ(ProbeFile(frames).videoSizes.size(), samples);
        EXPECT_EQ(DecodeErrors(frames), "");
        EXPECT_EQ(NearestPictures(LumaSignatures(frames), source), InOrder(kPictures));
        fs::remove(mjpeg);
        fs::remove(frames);
    }
}

// A camera that sends its parameter sets in a record of their own before
// each key picture: the key picture after them starts the file, in both
// writers, and every picture is there once.
TEST_F(HeaderRecordsTest, ParameterSetsInARecordOfTheirOwnStartTheFile) {
    constexpr int kPictures = 30;
    const Stream stream = MakeStream(folder.path, "h264", 160, 120, kPictures, Headers::ParameterSets);
    ASSERT_FALSE(stream.headers.empty());
    std::vector<Bytes> records;
    for (const Bytes& record : stream.records) {
        const Bytes sets = ParameterSets(record);
        if (!sets.empty()) {
            records.push_back(sets);
            records.emplace_back(record.begin() + static_cast<std::ptrdiff_t>(sets.size()), record.end());
        } else {
            records.push_back(record);
        }
    }
    ASSERT_GT(records.size(), static_cast<size_t>(kPictures));
    const std::string mjpeg = At("own-mjpeg.avi");
    const std::string frames = At("own-frames.avi");
    {
        korvane::CMyAVIWriter writer;
        korvane::CMyAVIFrameWriter frameWriter;
        ASSERT_TRUE(writer.Open(mjpeg.c_str()));
        ASSERT_TRUE(frameWriter.Open(frames.c_str()));
        // The sets are stamped with the time of the picture after them.
        int picture = 0;
        for (size_t r = 0; r < records.size(); ++r) {
            const Bytes frame = Video(media::kFrameH264, records[r], int64_t{picture} * 40, 1 + r);
            EXPECT_EQ(Feed(writer, frame), 1) << r;
            EXPECT_EQ(Feed(frameWriter, frame), 1) << r;
            if (engine::HoldsPicture(frame.data(), frame.size())) ++picture;
        }
        EXPECT_EQ(picture, kPictures);
        EXPECT_TRUE(writer.Close());
        EXPECT_TRUE(frameWriter.Close());
    }
    const auto source = LumaSignatures(stream.clipPath);
    for (const std::string& path : {mjpeg, frames}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ProbeFile(path).videoSizes.size(), static_cast<size_t>(kPictures));
        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_EQ(NearestPictures(LumaSignatures(path), source), InOrder(kPictures));
    }
    const Probe probe = ProbeFile(frames);
    ASSERT_FALSE(probe.videoKeys.empty());
    EXPECT_TRUE(probe.videoKeys[0]);
}

// Exports through the export server peer, a record of headers alone after
// record 41 (the record after it led by an access unit delimiter, so that
// the server sends the headers as a record of their own): the AVI export
// ends with 100, its one file holding a sample a record in order, the
// record of headers repeating the picture before it; a RAW export keeps
// every record. A file past the size at which a change of file waits for a
// key frame does not change at the parameter sets: the group of pictures
// they stand in stays whole in it.
TEST_F(HeaderRecordsExportTest, AnExportWithARecordOfHeadersAloneEndsWithEveryPicture) {
    const std::string peerPath = std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/export_server.py";
    const struct Row {
        const char* what;
        const char* coding;
        int width, height;
        Headers kind;
        int convertType;
        int pictures;
        int group = 10;
        uint64_t rollAt = 0;  // a change of file waits for a key frame past this size (0: none)
    } rows[] = {
        {"640x480 H.264, SPS and PPS alone", "h264", 640, 480, Headers::ParameterSets, 2, 250},
        {"H.264 with B-frames, SPS and PPS alone", "h264b", 320, 240, Headers::ParameterSets, 2, 100},
        {"H.264, SEI alone", "h264", 320, 240, Headers::Sei, 2, 100},
        // The server sends a VOL ahead of a predicted VOP as a record of its own.
        {"MPEG-4, VOL alone", "mpeg4", 320, 240, Headers::Vol, 2, 100},
        {"RAW, SPS and PPS alone", "h264", 320, 240, Headers::ParameterSets, 0, 100},
        // Past that size from the first frame on; one key frame, the first.
        {"a file past the size that waits for a key frame", "h264", 320, 240, Headers::ParameterSets, 2, 100, 250,
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int pictures = row.pictures;
        const Stream stream =
            MakeStream(folder.path, row.coding, row.width, row.height, pictures, row.kind, row.group);
        ASSERT_FALSE(stream.headers.empty());
        // As the server splits the stream: a record begins at a parameter
        // set, a delimiter or a second slice.
        const std::string annexB = At(std::string("inserted-") + row.coding + ".h264");
        {
            std::ofstream file(annexB, std::ios::binary);
            for (size_t r = 0; r < stream.records.size(); ++r) {
                Bytes record = stream.records[r];
                if (r == kInsertAfter) {
                    const Bytes headers =
                        row.kind == Headers::Sei ? Joined(kDelimiter, stream.headers) : stream.headers;
                    file.write(reinterpret_cast<const char*>(headers.data()),
                               static_cast<std::streamsize>(headers.size()));
                    if (row.kind != Headers::Vol) record = Joined(kDelimiter, record);
                }
                file.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
            }
        }
        const std::string out = At("out-" + std::to_string(&row - rows));
        httptest::PeerProcess peer;
        ASSERT_TRUE(peer.Start({"/usr/bin/python3", peerPath, "--log", At("server.log"), "--lifetime", "300"}));
        const std::string line = peer.ReadLine(60000);
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        korvane::ConvertRequest r;
        r.url = "http://127.0.0.1:" + line.substr(5) + "/Media/Export?deviceid=3&starttime=" +
                std::to_string(kStartMs) + "&endtime=" + std::to_string(kStartMs + 20000) + "&seg=" + annexB +
                (row.kind == Headers::Vol ? "~mpeg4~0~25" : "~h264~0~25");
        r.user = "admin";
        r.password = "secret";
        r.folder = out;
        r.fileName = "Cam1";
        r.convertType = row.convertType;
        r.isBlank = 1;
        korvane::ExportJobSettings settings;
        settings.connectTimeoutSeconds = 60;
        settings.receiveTimeoutSeconds = 60;
        if (row.rollAt > 0) settings.rollHeadroom = settings.fileSizeLimit - row.rollAt;
        korvane_test::EventRecorder events;
        {
            korvane::CExportJob job(events, std::move(settings));
            job.ConvertVideo2(r, false);
            job.Wait();
        }
        const std::vector<std::string> statuses = events.Texts(Note::ConvertStatus);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), "100") << testing::PrintToString(statuses);
        const std::vector<std::string> files = FileNames(out);
        ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
        const std::string path = out + "/" + files[0];
        if (row.convertType == 0) {
            engine::CRawFileReader reader;
            media::MediaConfig config{};
            std::strncpy(config.path, path.c_str(), sizeof config.path - 1);
            reader.SetMediaConfig(config);
            ASSERT_TRUE(reader.Open());
            std::vector<uint8_t> buffer(4 << 20);
            size_t video = 0;
            int type = 0;
            while (reader.NextFrame(&type, buffer.data(), static_cast<int>(buffer.size())) > 0)
                if (media::IsVideoFrameType(type)) ++video;
            EXPECT_EQ(video, static_cast<size_t>(pictures) + 1);
            continue;
        }
        EXPECT_EQ(files[0].substr(files[0].size() - 4), ".avi");
        EXPECT_EQ(ProbeFile(path).videoSizes.size(), static_cast<size_t>(pictures) + 1);
        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_EQ(NearestPictures(LumaSignatures(path), LumaSignatures(stream.clipPath)), WithRepeat(pictures));
    }
}

}  // namespace
