// Clips made by ffmpeg for the codec tests, demuxed into the compressed
// pictures a camera would send, with ffmpeg's own decodes as references.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/RunCommand.h"
#include "tests/support/TestFolder.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace codectest {

using testing_support::RunCommand;

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A private folder removed with its contents at the end of the test.
struct ScratchFolder : testing_support::ScratchFolder {
    ScratchFolder() : testing_support::ScratchFolder("dorivan-codec") {}
};

// Runs ffmpeg quietly; true when it succeeded.
inline bool Ffmpeg(const std::string& arguments) {
    return std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments).c_str()) == 0;
}

// The compressed pictures of an elementary stream file, one per packet, as
// libavformat's parsers split them (H.264 access units in Annex B form).
inline std::vector<std::vector<uint8_t>> Packets(const std::string& path) {
    std::vector<std::vector<uint8_t>> packets;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return packets;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return packets;
}

// Peak signal-to-noise ratio of two 8-bit pictures over the colour bytes of
// columns [fromColumn, width) (alpha bytes are skipped).
inline double Psnr(const uint8_t* a, const uint8_t* b, int width, int height, int bytesPerPixel,
                   int fromColumn = 0) {
    double sum = 0;
    size_t count = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = fromColumn; x < width; ++x) {
            const size_t at = (static_cast<size_t>(y) * width + x) * bytesPerPixel;
            for (int c = 0; c < 3; ++c) {
                const double d = double(a[at + c]) - double(b[at + c]);
                sum += d * d;
                ++count;
            }
        }
    }
    if (count == 0) return 0;
    const double mse = sum / double(count);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace codectest
