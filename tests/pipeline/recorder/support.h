// Helpers of the recorder tests: the F* functions loaded from libvidorna.so
// as a host loads them, real coded frames taken from clips that ffmpeg makes,
// frame headers around them, and running ffprobe.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/MediaRecords.h"
#include "tests/support/RunCommand.h"
#include "platform/avi/AviFile.h"

namespace rectest {

// Gives the recorder tests their input and their access to the library. Library opens the shared
// object and fills an Api table of function pointers that stay usable as long as the Library
// object lives. MakeClip has ffmpeg encode a test pattern into an AVI file and returns its samples
// through ClipFrames. Frame and AudioFrame then put a header before such a payload, with times
// counted in milliseconds from the common base kT0.
inline std::string Shell(const std::string& command) { return testing_support::RunCommand(command); }

// Splits text at newlines and leaves out empty lines, so "a\n\nb\n" gives a and b, and empty text
// gives an empty list.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// dlsym returns untyped addresses, so the compiler cannot compare these signatures with the
// library. A change to an exported function has to be repeated here by hand.
struct Api {
    void* (*FCreate)(int);
    int (*FStartRecord)(void*, const char*, const void*);
    int (*FStartRecord2)(void*, const uint16_t*, const void*);
    int (*FWriteData)(void*, const void*, int);
    int (*FResetFrameTime)(void*);
    int (*FStopRecord)(void*, void*);
    int (*FGetTotalFrameSize)(void*);
    int (*FExit)(void*);
};

class Library {
public:
    Library() {
        // RTLD_NOW resolves the library's functions at once, so an unresolved one fails the load
        // here and not in the middle of a test. RTLD_LOCAL keeps its symbols from being used by
        // libraries loaded later.
        handle_ = dlopen((std::string(DORIVAN_BINARY_DIR) + "/lib/libvidorna.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return;
        api.FCreate = reinterpret_cast<decltype(api.FCreate)>(dlsym(handle_, "FCreate"));
        api.FStartRecord = reinterpret_cast<decltype(api.FStartRecord)>(dlsym(handle_, "FStartRecord"));
        api.FStartRecord2 = reinterpret_cast<decltype(api.FStartRecord2)>(dlsym(handle_, "FStartRecord2"));
        api.FWriteData = reinterpret_cast<decltype(api.FWriteData)>(dlsym(handle_, "FWriteData"));
        api.FResetFrameTime = reinterpret_cast<decltype(api.FResetFrameTime)>(dlsym(handle_, "FResetFrameTime"));
        api.FStopRecord = reinterpret_cast<decltype(api.FStopRecord)>(dlsym(handle_, "FStopRecord"));
        api.FGetTotalFrameSize =
            reinterpret_cast<decltype(api.FGetTotalFrameSize)>(dlsym(handle_, "FGetTotalFrameSize"));
        api.FExit = reinterpret_cast<decltype(api.FExit)>(dlsym(handle_, "FExit"));
    }
    ~Library() {
        if (handle_) dlclose(handle_);
    }
    // After a failed load the constructor returns early and the pointers keep their null values,
    // so this is false. It looks at the create and exit pair that the fixture needs first.
    bool Loaded() const { return handle_ && api.FCreate && api.FExit; }
    Api api{};

private:
    void* handle_ = nullptr;
};

// The video samples of a clip (payloads as a camera sends them).
inline std::vector<std::vector<uint8_t>> ClipFrames(const std::string& path) {
    std::vector<std::vector<uint8_t>> frames;
    platform::avi::AviReader reader;
    // A clip that cannot be opened gives an empty list, which a caller notices by its frame count.
    if (!reader.Open(path)) return frames;
    const int video = reader.FindStream(platform::avi::kStreamVideo);
    // Sample numbers begin at the stream's own start, which need not be zero, so the end is start
    // plus length.
    for (int64_t i = reader.Start(video); i < reader.Start(video) + reader.Length(video); ++i) {
        std::vector<uint8_t> sample(static_cast<size_t>(reader.SampleSize(video, i)));
        reader.ReadSample(video, i, sample);
        frames.push_back(std::move(sample));
    }
    return frames;
}

// A clip of `count` frames at 25 fps, a key frame every 10; `codec` names
// the coding: "mpeg4", "h264" or "mjpeg".
inline std::vector<std::vector<uint8_t>> MakeClip(const std::string& folder, const std::string& codec, int width,
                                                  int height, int count) {
    std::string options;
    // Without B-frames the stored order is the display order, so index i in the result is picture
    // i of the clip.
    if (codec == "mpeg4") options = "-c:v mpeg4 -vtag DX50 -bf 0";
    if (codec == "h264")
        options = "-c:v libx264 -pix_fmt yuv420p -profile:v baseline -x264-params repeat-headers=1 "
                  "-bsf:v filter_units=remove_types=6";
    if (codec == "mjpeg") options = "-c:v mjpeg -q:v 8";
    // The name holds only coding and width, so a second clip with the same two in the same folder
    // replaces the first.
    const std::string path = folder + "/clip-" + codec + "-" + std::to_string(width) + ".avi";
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
          ":rate=25 -frames:v " + std::to_string(count) + " -g 10 " + options + " '" + path + "'");
    return ClipFrames(path);
}

constexpr uint32_t kT0 = 1700000000;

// A frame as the engine hands it out: header, then the payload.
inline std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload, int64_t ms,
                                  uint8_t resolution = 70, uint8_t fps = 25) {
    media::FrameHeader header;
    media::InitFrameHeader(header, type, static_cast<uint32_t>(payload.size()));
    header.Time = static_cast<uint32_t>(kT0 + ms / 1000);
    // The time is stored twice, as whole seconds and as seconds with microseconds. For ms = 1040
    // that is kT0 + 1 and 40000.
    header.TS.seconds = static_cast<int32_t>(kT0 + ms / 1000);
    header.TS.microseconds = static_cast<int32_t>((ms % 1000) * 1000);
    // The recording summary is expected to return this as its zone index.
    header.zone = 20;
    header.daylight = 0;
    header.Resolution = resolution;
    header.FpsNum = fps;
    std::vector<uint8_t> frame(sizeof header + payload.size());
    std::memcpy(frame.data(), &header, sizeof header);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(frame.data() + sizeof header, payload.data(), payload.size());
    return frame;
}

// An audio frame with the 28-byte audio header.
inline std::vector<uint8_t> AudioFrame(uint8_t type, size_t bytes, int64_t ms, uint8_t fill = 0x55) {
    media::AudioFrameHeader header;
    media::InitAudioFrameHeader(header, type, static_cast<uint32_t>(bytes));
    header.seconds = static_cast<uint32_t>(kT0 + ms / 1000);
    header.microseconds = static_cast<int32_t>((ms % 1000) * 1000);
    std::vector<uint8_t> frame(sizeof header);
    std::memcpy(frame.data(), &header, sizeof header);
    // The payload is one repeated byte, so 160 bytes of audio make a frame of 28 + 160 = 188
    // bytes.
    frame.insert(frame.end(), bytes, fill);
    return frame;
}

}  // namespace rectest
