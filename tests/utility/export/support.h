// Helpers of the export writer tests: frames made from ffmpeg clips as the
// engine hands them to a writer (video with sequence numbers, audio of every
// kind), and what ffprobe, ffmpeg and GStreamer say about a written file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/MediaRecords.h"
#include "tests/engine/http_test_support.h"
#include "tests/pipeline/recorder/support.h"
#include "tests/support/RunCommand.h"
#include "utility/export/ExportWriter.h"

namespace exporttest {

using rectest::kT0;
using rectest::Lines;
using rectest::Shell;
using Bytes = std::vector<uint8_t>;

// Runs a shell command with its output thrown away; true when it succeeded.
inline bool Quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The names of the files in `folder`, sorted; none when it cannot be read.
inline std::vector<std::string> FileNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(folder, error)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Starts the recording server peer (tests/support/recording_server.py),
// logging to `log`, for ten minutes; the port it listens on, or 0 (with the
// line it said instead in `said`).
inline int StartRecordingServer(httptest::PeerProcess& peer, const std::string& log, std::string& said) {
    const std::string server = std::string(DORIVAN_SOURCE_DIR) + "/tests/support/recording_server.py";
    if (!peer.Start({"/usr/bin/python3", server, "--log", log, "--lifetime", "600"})) return 0;
    said = peer.ReadLine(60000);
    return said.rfind("PORT ", 0) == 0 ? std::atoi(said.c_str() + 5) : 0;
}

// A video clip of `count` frames at 25 fps, a key frame every `group`
// (10 by default). Codings: "mpeg4", "h264" (no B-frames), "h264b"
// (B-frames), "mjpeg".
inline std::vector<Bytes> Clip(const std::string& folder, const std::string& coding, int width, int height,
                               int count, int group = 10) {
    std::string options;
    if (coding == "mpeg4") options = "-c:v mpeg4 -vtag DX50 -bf 0";
    if (coding == "h264")
        options = "-c:v libx264 -pix_fmt yuv420p -profile:v baseline -x264-params repeat-headers=1 "
                  "-bsf:v filter_units=remove_types=6";
    if (coding == "h264b")
        options = "-c:v libx264 -pix_fmt yuv420p -profile:v main -bf 2 -x264-params repeat-headers=1:b-pyramid=0 "
                  "-bsf:v filter_units=remove_types=6";
    if (coding == "mjpeg") options = "-c:v mjpeg -q:v 8";
    const std::string path = folder + "/clip-" + coding + "-" + std::to_string(width) + ".avi";
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
          ":rate=25 -frames:v " + std::to_string(count) + " -g " + std::to_string(group) + " " + options + " '" +
          path + "'");
    return rectest::ClipFrames(path);
}

// Bits appended most significant first.
class Bits {
public:
    void Put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    // MPEG-4 stuffing before the next start code: a 0, then 1s to the byte's end.
    Bytes Stuffed() {
        Put(0, 1);
        while (used_ % 8) Put(1, 1);
        return bytes_;
    }

private:
    Bytes bytes_;
    int used_ = 0;
};

// A P-VOP that is not coded (vop_coded 0), as encoders send for a picture
// that does not change, for a stream whose VOL gives `incrementBits`.
inline Bytes NotCodedVop(int incrementBits) {
    Bits bits;
    bits.Put(1, 2);  // vop_coding_type P
    bits.Put(0, 1);  // modulo_time_base
    bits.Put(1, 1);  // marker
    bits.Put(0, static_cast<int>(incrementBits));
    bits.Put(1, 1);  // marker
    bits.Put(0, 1);  // vop_coded
    Bytes vop{0, 0, 1, 0xB6};
    const Bytes rest = bits.Stuffed();
    vop.insert(vop.end(), rest.begin(), rest.end());
    return vop;
}

// `count` records of an MPEG-4 clip's VOPs, every `every`-th (the last of
// each `every`) a VOP that is not coded, and the clip's picture each record
// shows: its own, or for one not coded the picture before it.
struct SkippingStream {
    std::vector<Bytes> records;
    std::vector<int> shown;
};
inline SkippingStream WithNotCodedVops(const std::vector<Bytes>& clip, size_t count, size_t every,
                                       int incrementBits) {
    SkippingStream stream;
    const Bytes skipped = NotCodedVop(incrementBits);
    for (size_t coded = 0; stream.records.size() < count;) {
        if (stream.records.size() % every == every - 1) {
            stream.records.push_back(skipped);
        } else if (coded < clip.size()) {
            stream.records.push_back(clip[coded++]);
        } else {
            break;
        }
        stream.shown.push_back(static_cast<int>(coded) - 1);
    }
    return stream;
}

inline Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A resolution code without a size: writers take the picture's own.
constexpr uint8_t kUnknownResolution = 0xEE;

// A video frame with its sequence number.
inline Bytes Video(uint8_t type, const Bytes& payload, int64_t ms, uint32_t sequence,
                   uint8_t resolution = kUnknownResolution,
                   uint8_t fps = 25) {
    Bytes frame = rectest::Frame(type, payload, ms, resolution, fps);
    std::memcpy(frame.data() + 20, &sequence, 4);
    return frame;
}

// An audio frame around a payload.
inline Bytes Audio(uint8_t type, const Bytes& payload, int64_t ms) {
    Bytes frame = rectest::AudioFrame(type, payload.size(), ms);
    std::memcpy(frame.data() + sizeof(media::AudioFrameHeader), payload.data(), payload.size());
    return frame;
}

// Raw audio of a 440 Hz tone at 8000 samples per second; `format` an ffmpeg
// muxer and coder: "alaw", "mulaw", "s16le", "s16be", "g726le -b:a 24k", ...
inline Bytes Tone(const std::string& folder, const std::string& coder, const std::string& muxer, double seconds) {
    const std::string path = folder + "/tone-" + muxer + std::to_string(coder.size()) + ".raw";
    Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t " + std::to_string(seconds) +
          " -ac 1 -ar 8000 -c:a " + coder + " -f " + muxer + " '" + path + "'");
    return ReadAll(path);
}

inline int Feed(korvane::CExportWriter& writer, Bytes frame) {
    return writer.WriteData(frame[4], frame.data(), static_cast<int>(frame.size()));
}

// ffprobe's view of a file.
struct Probe {
    std::map<std::string, std::string> video;  // codec_name, width, height, r_frame_rate
    std::map<std::string, std::string> audio;  // codec_name, sample_rate, ...
    std::vector<bool> videoKeys;               // one per video packet
    std::vector<int> videoSizes;
    int64_t audioBytes = 0;
};

inline std::map<std::string, std::string> Fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (const std::string& line : Lines(text)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// One ffprobe run (each run is a process started from a large sanitized
// test process: on a slow machine they add up).
inline Probe ProbeFile(const std::string& path) {
    Probe probe;
    const std::string out = Shell("ffprobe -v error -show_entries stream=index,codec_type,codec_name,width,height,"
                                  "r_frame_rate,sample_rate,channels,bits_per_sample:packet=stream_index,size,flags "
                                  "-of compact '" + path + "'");
    std::vector<std::map<std::string, std::string>> packets;
    int videoIndex = -1, audioIndex = -1;
    for (const std::string& line : Lines(out)) {
        std::map<std::string, std::string> fields;
        size_t at = line.find('|');
        while (at != std::string::npos) {
            const size_t next = line.find('|', at + 1);
            const std::string field = line.substr(at + 1, next == std::string::npos ? next : next - at - 1);
            const size_t eq = field.find('=');
            if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
            at = next;
        }
        if (line.rfind("packet|", 0) == 0) {
            packets.push_back(std::move(fields));
        } else if (line.rfind("stream|", 0) == 0) {
            const int index = std::atoi(fields["index"].c_str());
            std::map<std::string, std::string>* target = nullptr;
            if (fields["codec_type"] == "video" && videoIndex < 0) {
                videoIndex = index;
                target = &probe.video;
            } else if (fields["codec_type"] == "audio" && audioIndex < 0) {
                audioIndex = index;
                target = &probe.audio;
            }
            if (!target) continue;
            const bool video = target == &probe.video;
            for (const char* key : video ? std::vector<const char*>{"codec_name", "width", "height", "r_frame_rate"}
                                         : std::vector<const char*>{"codec_name", "sample_rate", "channels",
                                                                    "bits_per_sample"})
                if (fields.count(key)) (*target)[key] = fields[key];
        }
    }
    for (auto& packet : packets) {
        const int index = std::atoi(packet["stream_index"].c_str());
        if (index == videoIndex) {
            probe.videoSizes.push_back(std::atoi(packet["size"].c_str()));
            probe.videoKeys.push_back(packet["flags"].find('K') != std::string::npos);
        } else if (index == audioIndex) {
            probe.audioBytes += std::atoll(packet["size"].c_str());
        }
    }
    return probe;
}

// Each picture of a file's first video stream, in the order ffmpeg decodes
// them, as a 64x48 grey signature: re-encoding barely moves one, while the
// pictures of a moving test source differ from each other.
inline std::vector<Bytes> LumaSignatures(const std::string& path) {
    constexpr size_t kBytes = 64 * 48;
    const std::string raw = Shell("ffmpeg -v error -nostdin -i '" + path +
                                  "' -map 0:v:0 -fps_mode passthrough -vf scale=64:48,format=gray -f rawvideo - "
                                  "2>/dev/null");
    std::vector<Bytes> pictures;
    for (size_t at = 0; at + kBytes <= raw.size(); at += kBytes)
        pictures.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at),
                              raw.begin() + static_cast<std::ptrdiff_t>(at + kBytes));
    return pictures;
}

// For each written picture, the index of the source picture it is nearest
// to: 0, 1, 2, ... when every picture is there once and in order.
inline std::vector<int> NearestPictures(const std::vector<Bytes>& written, const std::vector<Bytes>& source) {
    std::vector<int> nearest;
    for (const Bytes& picture : written) {
        long best = -1;
        int index = -1;
        for (size_t s = 0; s < source.size(); ++s) {
            if (source[s].size() != picture.size()) continue;
            long distance = 0;
            for (size_t i = 0; i < picture.size(); ++i) distance += std::abs(int(picture[i]) - int(source[s][i]));
            if (best < 0 || distance < best) {
                best = distance;
                index = static_cast<int>(s);
            }
        }
        nearest.push_back(index);
    }
    return nearest;
}

// 0, 1, ..., count - 1.
inline std::vector<int> InOrder(size_t count) {
    std::vector<int> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = static_cast<int>(i);
    return order;
}

// What ffmpeg reports decoding the whole file (empty when all is well).
inline std::string DecodeErrors(const std::string& path) {
    return Shell("ffmpeg -v error -nostdin -i '" + path + "' -f null - 2>&1");
}

// True when GStreamer's AVI demuxer reads the file to its end.
inline bool GstReads(const std::string& path, bool withAudio = false) {
    const std::string out =
        Shell("gst-launch-1.0 -q filesrc location='" + path +
              "' ! avidemux name=d d.video_0 ! queue ! fakesink sync=false" +
              (withAudio ? " d.audio_0 ! queue ! fakesink sync=false" : "") + " >/dev/null 2>&1; echo rc=$?");
    return out.find("rc=0") != std::string::npos;
}

}  // namespace exporttest
