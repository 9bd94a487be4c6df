// mpg123 in feed mode, held to 16-bit signed output in one or two channels,
// the forms the sound output plays.
#include "pipeline/audio/Mp3Decoder.h"

#include <mpg123.h>

#include <mutex>

namespace pipeline::audio {

namespace {
// Shared by all decoders, so that the library is initialised once, before the first handle is
// made.
std::once_flag libraryReady;
}

Mp3Decoder::Mp3Decoder() {
    std::call_once(libraryReady, [] { mpg123_init(); });
    int error = MPG123_OK;
    handle = mpg123_new(nullptr, &error);
    if (!handle) return;
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Clears the library's default formats first, so that only the 16-bit ones added below can be
    // chosen.
    mpg123_format_none(handle);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    // On failure the handle is dropped, so IsOpen is false and Decode returns Error.
    if (mpg123_open_feed(handle) != MPG123_OK) {
        mpg123_delete(handle);
        handle = nullptr;
    }
}

Mp3Decoder::~Mp3Decoder() {
    if (!handle) return;
    mpg123_close(handle);
    mpg123_delete(handle);
}

Mp3Decoder::Result Mp3Decoder::Decode(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                                      size_t& produced) {
    produced = 0;
    if (!handle) return Result::Error;
    // With no input, the library goes on with the bytes it already holds.
    const int status = mpg123_decode(handle, length ? input : nullptr, length, output, capacity, &produced);
    switch (status) {
        case MPG123_NEW_FORMAT: {
            long formatRate = 0;
            int formatChannels = 0, encoding = 0;
            if (mpg123_getformat(handle, &formatRate, &formatChannels, &encoding) != MPG123_OK)
                return Result::Error;
            // Rate and Channels stay 0 until this point. The input has been taken already, so the
            // next call should pass none, or the bytes would be fed twice.
            rate = static_cast<int>(formatRate);
            channels = formatChannels;
            return Result::NewFormat;
        }
        // Samples made before the input ran out are reported as Output first; the following call
        // without input then returns Done.
        case MPG123_NEED_MORE: return produced ? Result::Output : Result::Done;
        case MPG123_OK:
        case MPG123_DONE: return produced ? Result::Output : Result::Done;
        default: return Result::Error;
    }
}

std::string Mp3Decoder::ErrorText() const { return handle ? mpg123_strerror(handle) : "no decoder"; }

}  // namespace pipeline::audio
