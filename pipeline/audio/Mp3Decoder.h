// MP3 decoding in feed mode: the caller reads the file and hands the bytes
// in; out come 16-bit PCM frames and, once the stream says it, their format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct mpg123_handle_struct;

namespace pipeline::audio {

class Mp3Decoder {
public:
    enum class Result {
        Done,       // this input is used up; feed more
        Output,     // `produced` bytes are in the output; call again without input
        NewFormat,  // the stream's format is known now (Rate, Channels); call again
        Error,      // the stream cannot be decoded; ErrorText says why
    };

    Mp3Decoder();
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    bool IsOpen() const { return handle != nullptr; }
    // Feeds `length` bytes (none: only decodes what is held) and decodes
    // into `output` up to `capacity` bytes.
    Result Decode(const uint8_t* input, size_t length, uint8_t* output, size_t capacity, size_t& produced);
    int Rate() const { return rate; }
    int Channels() const { return channels; }
    std::string ErrorText() const;

private:
    ::mpg123_handle_struct* handle = nullptr;
    int rate = 0;
    int channels = 0;
};

}  // namespace pipeline::audio
