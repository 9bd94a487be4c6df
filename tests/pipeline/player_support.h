// Shared by the player tests: the recording-server peer, a source
// description for it, a stand-in decode and draw stage that records what the
// player asked of it, and a recorder of the player's callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/codec/PixelConvert.h"
#include "pipeline/player/Player.h"
#include "tests/engine/http_test_support.h"

namespace playertest {

using pipeline::player::CNVRSDK;
using pipeline::player::NvrMediaConfig;

// Runs the recording server as a child process and learns its port from the first line it prints:
// "PORT 4711" gives 4711. If the process does not start, or that line reads differently, port
// stays 0, and only the first case leaves started false, so a test asserts started before it
// connects.
struct RecordingServer {
    explicit RecordingServer(const httptest::TempDir& dir) : log(dir.File("server.log")) {
        const std::string script = std::string(DORIVAN_SOURCE_DIR) + "/tests/support/recording_server.py";
        started = process.Start({"/usr/bin/python3", script, "--log", log});
        const std::string line = started ? process.ReadLine() : "";
        if (line.rfind("PORT ", 0) == 0) port = std::atoi(line.c_str() + 5);
    }
    // Rereads the whole log on each call and cuts the paths out by plain text search, without a
    // JSON parser. The marker is nine characters long, so at + 9 is the first character of the
    // path and the next quote ends it. Lines that are not requests, or hold no path, are skipped.
    std::vector<std::string> Requests() const {
        std::vector<std::string> paths;
        for (const auto& line : httptest::ReadLines(log)) {
            const auto at = line.find("\"path\": \"");
            if (line.find("\"request\"") == std::string::npos || at == std::string::npos) continue;
            const auto from = at + 9;
            paths.push_back(line.substr(from, line.find('"', from) - from));
        }
        return paths;
    }
    httptest::PeerProcess process;
    std::string log;
    bool started = false;
    int port = 0;
};

inline NvrMediaConfig ServerSource(int mode, int port, const std::string& path) {
    // Zeroed first, so fields not set below reach the player as 0 or empty. The snprintf calls cut
    // text that is too long for its field and still terminate it.
    NvrMediaConfig c{};
    c.playerMode = mode;
    std::snprintf(c.host, sizeof c.host, "127.0.0.1");
    std::snprintf(c.path, sizeof c.path, "%s", path.c_str());
    std::snprintf(c.user, sizeof c.user, "admin");
    std::snprintf(c.password, sizeof c.password, "secret");
    c.httpPort = port;
    c.connectTimeout = 5;
    return c;
}

// Decodes every frame into a BGR picture (6 x 3 unless the log says another
// size) whose first byte is the frame's payload length, converted at the
// size the player asks for; counts the drawings and records the sizes asked
// for and drawn.
class FakeStage : public pipeline::player::VideoStage {
public:
    using Size = std::pair<int, int>;
    // Lives outside the stage, which holds only a reference: the test owns it and must keep it
    // alive as long as the stage. The stage takes the lock for its entries, so a test takes it too
    // before it reads the lists or changes pictureSize.
    struct Log {
        std::mutex lock;
        std::vector<int> decodedLengths;
        std::vector<int> decodedFormats;
        std::vector<Size> requestedSizes;  // 0 x 0: the picture's own
        std::vector<Size> drawnSizes;
        int draws = 0;
        int emptyDraws = 0;
        int opens = 0;
        int wholeConversions = 0;
        Size pictureSize{6, 3};  // what every frame decodes to
    };
    explicit FakeStage(Log& log) : log(log) {}
    bool OpenDecoder(int) override {
        std::lock_guard<std::mutex> g(log.lock);
        ++log.opens;
        return true;
    }
    // Overwrites both buffers in place instead of freeing them, so a pointer handed out earlier
    // now shows 0xEE bytes rather than the old picture. The length of -1 makes ConvertWhole refuse
    // until the next Decode.
    void ReleaseDecoder() override {
        picture.assign(picture.size(), 0xEE);
        whole.assign(whole.size(), 0xEE);
        lastLength = -1;
    }
    // The size asked for counts only when both sides are positive; otherwise the picture keeps its
    // own size. The result points into a buffer of this stage, which the next Decode paints over.
    // The last two values of out give the source size even when the picture itself was scaled.
    pipeline::player::DecodeResult Decode(const uint8_t*, int length, const pipeline::player::DecodeRequest& request,
                                          pipeline::player::DecodedPicture& out) override {
        std::lock_guard<std::mutex> g(log.lock);
        source = log.pictureSize;
        lastLength = length;
        const bool sized = request.width > 0 && request.height > 0;
        const Size size = sized ? Size{request.width, request.height} : source;
        Paint(picture, size, request.format, length);
        out = {picture.data(), size.first, size.second, static_cast<int>(picture.size()), source.first,
               source.second};
        log.decodedLengths.push_back(length);
        log.decodedFormats.push_back(request.format);
        log.requestedSizes.push_back({request.width, request.height});
        return pipeline::player::DecodeResult::Picture;
    }
    // Paints the last decoded frame again at its source size, with the same length as seed, so its
    // first byte matches the one from Decode. It uses a second buffer and leaves the picture
    // handed out by Decode as it was. Refused calls are not counted.
    bool ConvertWhole(int format, pipeline::player::DecodedPicture& out) override {
        if (lastLength < 0) return false;
        Paint(whole, source, format, lastLength);
        out = {whole.data(), source.first, source.second, static_cast<int>(whole.size()), source.first,
               source.second};
        std::lock_guard<std::mutex> g(log.lock);
        ++log.wholeConversions;
        return true;
    }
    void Draw(const pipeline::player::DrawRequest& request) override {
        // Called before the lock is taken, because the mutex is not recursive: a callback that
        // looks into the log would otherwise block forever. It runs for draws without a picture as
        // well.
        if (request.afterRender) request.afterRender(request.afterRenderUser, nullptr);
        std::lock_guard<std::mutex> g(log.lock);
        (request.info ? log.draws : log.emptyDraws)++;
        // The height arrives with its sign reversed, so a picture info height of -3 is logged as 3
        // and compares directly with the sizes asked for.
        if (request.info) log.drawnSizes.push_back({request.info->width, -request.info->height});
    }
    void CloseRenderer() override {}
    static constexpr int kWidth = 6;
    static constexpr int kHeight = 3;

private:
    // Format 1 takes three bytes a pixel, any other value four. Each byte is its index times 7
    // plus the length, cut to eight bits: a payload of 300 bytes starts 44, 51, 58. Lengths that
    // differ by a multiple of 256 therefore give the same picture.
    static void Paint(std::vector<uint8_t>& pixels, Size size, int format, int length) {
        const size_t bytes = pipeline::codec::BgrRowBytes(size.first, format == 1 ? 3 : 4) * size.second;
        pixels.assign(bytes, 0);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + length);
    }

    Log& log;
    std::vector<uint8_t> picture;
    std::vector<uint8_t> whole;
    Size source{kWidth, kHeight};
    int lastLength = -1;
};

// Everything the callbacks saw, in order, as short texts.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<uint32_t> rawSequences;  // video frames only
    std::vector<int> rawTypes;
    std::atomic<int> networkLosses{0};
    std::atomic<int> images{0};

    void Add(const std::string& e) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
    // Returns a copy taken under the lock, so the test can go through it while callbacks go on
    // adding.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    std::vector<uint32_t> Sequences() {
        std::lock_guard<std::mutex> g(lock);
        return rawSequences;
    }

    // The player keeps the plain address of this recorder as user pointer, so the recorder must
    // neither move nor go away while callbacks can come. Disconnecting clears the callbacks;
    // attach again before the next stream.
    void Attach(CNVRSDK& player) {
        player.SetNetworkLossCallBack(this, [](void* u) {
            static_cast<Recorder*>(u)->networkLosses++;
            return 0;
        });
        player.SetDICallBack(this, [](void* u, int a, int b) {
            static_cast<Recorder*>(u)->Add("di " + std::to_string(a) + " " + std::to_string(b));
        });
        player.SetMotionCallBack(this, [](void* u, int bits, int pir) {
            static_cast<Recorder*>(u)->Add("motion " + std::to_string(bits) + " " + std::to_string(pir));
        });
        player.SetVideoLossCallBack(this, [](void* u, int bits) {
            static_cast<Recorder*>(u)->Add("loss " + std::to_string(bits));
        });
        player.SetVideoRecoveryCallBack(this, [](void* u, int bits) {
            static_cast<Recorder*>(u)->Add("recovery " + std::to_string(bits));
        });
        // Types are kept for every frame but sequences for video only, so the two lists do not
        // match index by index. Both are filled under one lock.
        player.SetRawDataCallBack(this, [](void* u, int type, const media::FrameHeader* frame, int length) {
            auto* self = static_cast<Recorder*>(u);
            std::lock_guard<std::mutex> g(self->lock);
            self->rawTypes.push_back(type);
            if (media::IsVideoFrameType(frame->Type)) self->rawSequences.push_back(frame->sequence);
        });
        player.SetImageCallBack(this, [](void* u, const media::FrameHeader*, const pipeline::player::PictureInfo*,
                                         const void*, int, int, int) { static_cast<Recorder*>(u)->images++; });
    }
};

// Polls about every 10 ms on the calling thread. The last check after the deadline catches a
// condition that came true during the final sleep, and gives a timeout of 0 one try.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace playertest
