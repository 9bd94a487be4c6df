// Helpers of the RTSP tests: the GStreamer RTSP server peer, a media
// configuration pointing at it, collecting an adapter's frames, and
// ffprobe's reading of the elementary stream written from them.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/MediaRecords.h"
#include "engine/adapters/base/BasADPObject.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/XFactory.h"
#include "tests/engine/http_test_support.h"

namespace rtsptest {

// A peer script that prints "PORT <n>" when it listens.
class Peer {
public:
    bool Start(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/python3", httptest::PeerPath(script)};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!process.Start(argv)) return false;
        const std::string line = process.ReadLine(30000);
        if (line.rfind("PORT ", 0) != 0) return false;
        port = std::stoi(line.substr(5));
        return port > 0;
    }
    std::string ReadLine(int timeoutMs = 10000) { return process.ReadLine(timeoutMs); }
    void Stop() { process.Stop(); }
    int port = 0;

private:
    httptest::PeerProcess process;
};

inline engine::MediaConfig Config(int mediaType, int port, const std::string& user = {},
                                  const std::string& password = {}, const std::string& path = "/cam") {
    engine::MediaConfig config{};
    config.mediaType = mediaType;
    std::snprintf(config.host, sizeof config.host, "127.0.0.1");
    std::snprintf(config.path, sizeof config.path, "%s", path.c_str());
    std::snprintf(config.user, sizeof config.user, "%s", user.c_str());
    std::snprintf(config.password, sizeof config.password, "%s", password.c_str());
    config.rtspPort = port;
    config.httpPort = port;
    config.connectTimeout = 5;
    return config;
}

struct Adapter {
    explicit Adapter(int mediaType) : object(engine::CreateAdapter(1, mediaType, 0)) {}
    std::unique_ptr<engine::CBasADPObject> object;
    engine::CBasADPObject* operator->() { return object.get(); }
};

struct Collected {
    int videoFrames = 0;
    int audioFrames = 0;
    int keyFrames = 0;
    int firstType = 0;
    bool firstIsKey = false;
    std::string elementary;  // video payloads back to back
    std::string audio;       // audio payloads
    int lastResult = 0;
};

// Fetches until `videoWanted` video frames came or `seconds` passed.
inline Collected Collect(engine::CBasADPObject* adapter, int videoWanted, int seconds, int audioWanted = 0) {
    Collected out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline &&
           (out.videoFrames < videoWanted || out.audioFrames < audioWanted)) {
        int type = 0;
        engine::FrameHeader* frame = nullptr;
        int capacity = 0;
        const int length = adapter->XGetNextFrame2(&type, &frame, &capacity);
        out.lastResult = length;
        if (length < 0) break;
        if (length == 0 || !frame) continue;
        const auto* bytes = reinterpret_cast<const char*>(frame);
        if (type == 1 || type == 4 || type == 5) {
            if (out.videoFrames == 0) {
                out.firstType = type;
                out.firstIsKey = engine::IsKeyFrame(frame, static_cast<size_t>(length));
            }
            if (engine::IsKeyFrame(frame, static_cast<size_t>(length))) ++out.keyFrames;
            ++out.videoFrames;
            out.elementary.append(bytes + sizeof(engine::FrameHeader), static_cast<size_t>(length) - sizeof(engine::FrameHeader));
        } else if (type == 3 || (type >= 6 && type <= 9)) {
            ++out.audioFrames;
            out.audio.append(bytes + sizeof(engine::AudioFrameHeader), static_cast<size_t>(length) - sizeof(engine::AudioFrameHeader));
        }
    }
    return out;
}

struct Probe {
    std::string codec;
    int width = 0;
    int height = 0;
    int frames = 0;
    std::string raw;
};

// ffprobe's view of an elementary stream in `format` (h264, m4v, mjpeg).
inline Probe ProbeStream(const std::string& folder, const std::string& bytes, const std::string& format) {
    const std::string file = folder + "/stream." + format;
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string command = "ffprobe -v error -f " + format +
                                " -count_frames -select_streams v:0 -show_entries "
                                "stream=codec_name,width,height,nb_read_frames -of default=nw=1 '" + file + "' 2>&1";
    Probe probe;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) {
            probe.raw += line;
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            auto value = [&](const char* key) { return text.substr(std::strlen(key)); };
            if (text.rfind("codec_name=", 0) == 0) probe.codec = value("codec_name=");
            else if (text.rfind("width=", 0) == 0) probe.width = std::atoi(value("width=").c_str());
            else if (text.rfind("height=", 0) == 0) probe.height = std::atoi(value("height=").c_str());
            else if (text.rfind("nb_read_frames=", 0) == 0) probe.frames = std::atoi(value("nb_read_frames=").c_str());
        }
        ::pclose(pipe);
    }
    return probe;
}

}  // namespace rtsptest
