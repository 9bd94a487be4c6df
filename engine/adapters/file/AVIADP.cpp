// AVI file adapter: the adapter operations over CAviReader.
#include "engine/adapters/file/AVIADP.h"

#include <chrono>
#include <cstring>

#include "base/LocalTime.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/ResolutionTable.h"

namespace engine {

namespace avi = platform::avi;

namespace {

// Plays an AVI file's video by stepping a sample index forwards or backwards. Open picks the
// streams and works out frame type, size code and rate. Step moves the index and a made-up clock
// by one sample and reads it behind a FrameHeader into one shared buffer. KeyStep repeats Step
// until a key frame turns up, and the public reads either copy that buffer out or lend it.
// Position and clock belong together, so code that takes a read back restores shown_, timeSeconds_
// and timeMicros_ as one. A lent frame lasts until the next read or Close.
constexpr size_t kBufferStep = 262144;

// Matched as a whole 32-bit value; a handler with no row leaves the frame type at 0, and the file
// still opens.
struct HandlerRow {
    uint32_t handler;
    int frameType;
};
constexpr HandlerRow kHandlers[] = {
    {avi::FourCC("DX50"), kFrameMpeg4}, {avi::FourCC("XVID"), kFrameMpeg4}, {avi::FourCC("DIVX"), kFrameMpeg4},
    {avi::FourCC("H264"), kFrameH264},  {avi::FourCC("MJPG"), kFrameJpeg},
};

// Codes are unique in the table, so Open can find the pal flag again from the code alone.
struct SizeRow {
    int width, height, code, pal;
};
constexpr SizeRow kSizes[] = {
    {720, 480, 0, 0},    {352, 240, 1, 0},    {160, 112, 2, 0},    {720, 576, 3, 1},  {352, 288, 4, 1},
    {176, 144, 5, 1},    {176, 120, 6, 0},    {640, 480, 64, 0},   {1280, 720, 65, 0}, {1280, 960, 66, 0},
    {1280, 1024, 67, 0}, {1600, 1200, 68, 0}, {1920, 1080, 69, 0}, {320, 240, 70, 0}, {160, 120, 71, 0},
};

constexpr uint16_t kWavePcm = 1, kWaveALaw = 6, kWaveMuLaw = 7;

// The zone index of the local zone's standard offset; 12 when no row has it.
uint8_t LocalZoneIndex() {
    const auto now = std::chrono::system_clock::now();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const uint8_t index = ZoneIndexFromOffset(base::LocalZoneAt(seconds).standardOffsetMinutes);
    return index == kNoZoneIndex ? 12 : index;
}

}  // namespace

// Both sides must match exactly: 1280 x 720 gives 65, 1280 x 722 gives -1.
int AviResolutionCode(int width, int height) {
    for (const SizeRow& row : kSizes)
        if (row.width == width && row.height == height) return row.code;
    return -1;
}

bool CAviReader::Open() {
    // An open file is not replaced; Close has to come first.
    if (file_.IsOpen() || config_.path[0] == '\0') return false;
    // The path may fill its array without a terminating zero, so its length is bounded by the
    // array.
    const std::string path(config_.path, strnlen(config_.path, sizeof config_.path));
    if (!file_.Open(path)) return false;

    video_ = file_.FindStream(avi::kStreamVideo);
    if (video_ >= 0) {
        const avi::StreamInfo& info = file_.Info(video_);
        frameType_ = 0;
        for (const HandlerRow& row : kHandlers)
            if (row.handler == info.handler) frameType_ = row.frameType;
        const int width = info.frame.right - info.frame.left;
        const int height = info.frame.bottom - info.frame.top;
        resolution_ = AviResolutionCode(width, height);
        palFlag_ = 0;
        for (const SizeRow& row : kSizes)
            if (row.code == resolution_) palFlag_ = row.pal;
        // Rate over scale, so that files written with scale 1 play at their rate.
        const uint32_t fps = info.scale ? info.rate / info.scale : 0;
        // Whole frames per second: 30000 over 1001 gives 29. The cap at 255 fits the header's
        // one-byte rate, and a scale of 0 gives rate 0, which Step treats as one frame a second.
        frameRate_ = static_cast<int>(fps > 255 ? 255 : fps);
        first_ = file_.Start(video_);
        end_ = first_ + file_.Length(video_);
        // One before the first sample, so that the first forward step lands on first_ and a
        // backward step from here finds nothing.
        shown_ = first_ - 1;
    }

    audio_ = -1;
    const int audio = file_.FindStream(avi::kStreamAudio);
    if (audio >= 0) {
        const auto format = file_.Format(audio);
        avi::WaveFormatEx wave{};
        if (format.size() >= 16) {
            // The first 16 bytes are enough for the fields tested below; the rest of the structure
            // stays zero.
            std::memcpy(static_cast<void*>(&wave), format.data(), 16);
            const bool codec = wave.formatTag == kWavePcm || wave.formatTag == kWaveALaw || wave.formatTag == kWaveMuLaw;
            // Audio in another format or at another rate counts as no audio, and the video still
            // plays.
            if (codec && wave.samplesPerSec == 8000) {
                audio_ = audio;
                audioFirst_ = file_.Start(audio);
                audioEnd_ = audioFirst_ + file_.Length(audio);
            }
        }
    }
    timeSeconds_ = timeMicros_ = 0;
    // Either stream alone is enough. With neither, the file is closed again so that a later Open
    // is not refused.
    if (video_ < 0 && audio_ < 0) {
        file_.Close();
        return false;
    }
    return true;
}

// Frees the frame buffer, so pointers lent by the in-place reads end here.
void CAviReader::Close() {
    file_.Close();
    video_ = audio_ = -1;
    first_ = end_ = shown_ = 0;
    timeSeconds_ = timeMicros_ = 0;
    frameBuffer_.reset();
    frameCapacity_ = 0;
}

// Gives the full length of header and sample, 0 for a sample that cannot be read, or -1 past
// either end. The position moves before the read, so after a 0 the next call goes on to the
// following sample instead of sticking.
int CAviReader::Step(int direction) {
    if (video_ < 0) return -1;
    // Worked out once per process, at the first step.
    static const uint8_t zone = LocalZoneIndex();
    // Microseconds per frame, cut to whole milliseconds: 25 fps gives 40000, 30 fps gives 33000.
    const int64_t step = (1000 / (frameRate_ > 0 ? frameRate_ : 1)) * 1000;
    // Empty samples repeat the frame before them: their time passes, nothing
    // is handed out for them.
    for (int64_t sample = shown_ + direction; sample >= first_ && sample < end_; sample += direction) {
        // The first step takes the wall clock as it is; later ones count on from it.
        if (timeSeconds_ == 0) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
            timeSeconds_ = ms / 1000;
            timeMicros_ = (ms % 1000) * 1000;
        } else {
            // Joined into one number so that carries work both ways: 10 s 980000 plus 40000 gives
            // 11 s 20000, and stepping back gives 10 s 980000 again.
            int64_t micros = timeSeconds_ * 1000000 + timeMicros_ + direction * step;
            timeSeconds_ = micros / 1000000;
            timeMicros_ = micros % 1000000;
        }
        shown_ = sample;
        const int64_t size = file_.SampleSize(video_, sample);
        if (size == 0) continue;
        if (size < 0 || static_cast<uint64_t>(size) + kFrameHeaderSize > kMaxFrameSize) return 0;
        const size_t need = static_cast<size_t>(size) + kFrameHeaderSize;
        if (frameCapacity_ < need) {
            // Grows in large steps so that slightly bigger frames seldom reallocate: a 300000-byte
            // sample gets 524332 bytes. The old contents are not kept, as the whole frame is
            // rewritten below.
            const size_t capacity = (static_cast<size_t>(size) / kBufferStep) * kBufferStep + kBufferStep + 44;
            frameBuffer_.reset(new uint8_t[capacity]);
            frameCapacity_ = capacity;
        }
        // The sample goes straight to its place behind the header; a short read fails the step.
        if (file_.ReadSample(video_, sample, {frameBuffer_.get() + kFrameHeaderSize, static_cast<size_t>(size)}) !=
            size)
            return 0;
        FrameHeader header;
        std::memset(&header, 0, sizeof header);
        std::memcpy(header.startCode, kFrameStartCode, 4);
        header.Type = static_cast<uint8_t>(frameType_);
        // The length field is not the return value: a 1000-byte sample has 1032 here, while the
        // caller gets 1000 plus the whole header.
        header.length = static_cast<uint32_t>(size + 32);
        header.Time = static_cast<uint32_t>(timeSeconds_);
        header.TS.seconds = static_cast<int32_t>(timeSeconds_);
        header.TS.microseconds = static_cast<int32_t>(timeMicros_);
        header.zone = zone;
        // A picture size without a code (-1) becomes 255 in this byte.
        header.Resolution = static_cast<uint8_t>(resolution_);
        header.FpsNum = static_cast<uint8_t>(frameRate_);
        std::memcpy(frameBuffer_.get(), &header, sizeof header);
        return static_cast<int>(need);
    }
    return -1;
}

// Looks at the frame buffer, so it must follow the Step that read this very sample.
bool CAviReader::IsKey(int64_t sample, int length) const {
    // The index's key flag keeps the recorder's repeat VOPs (not coded, but
    // typed intra) from counting as places to start decoding.
    return IsKeyFrame(frameBuffer_.get(), static_cast<size_t>(length)) && file_.IsKeySample(video_, sample);
}

// Passes over unreadable samples and non-key frames. When no key frame is found, position and
// clock go back to where they were, though the frame buffer has been overwritten.
int CAviReader::KeyStep(int direction) {
    const int64_t shown = shown_, seconds = timeSeconds_, micros = timeMicros_;
    for (;;) {
        const int n = Step(direction);
        if (n > 0 && IsKey(shown_, n)) return n;
        if (n < 0) break;
    }
    shown_ = shown;
    timeSeconds_ = seconds;
    timeMicros_ = micros;
    return -1;
}

// The caller must have checked the buffer through Fitting first.
int CAviReader::CopyOut(int length, int* type, void* buffer, int size) {
    if (type) *type = frameType_;
    std::memcpy(buffer, frameBuffer_.get(), static_cast<size_t>(length));
    return length;
}

int CAviReader::InPlace(int length, int* type, FrameHeader** frame, int* capacity) {
    if (type) *type = frameType_;
    if (frame) *frame = reinterpret_cast<FrameHeader*>(frameBuffer_.get());
    if (capacity) *capacity = static_cast<int>(frameCapacity_);
    return length;
}

namespace {

// Runs a read and takes it back when the frame does not fit the caller's
// buffer, so that a retry with a larger buffer gets the same frame.
template <class Read>
int Fitting(int64_t& shown, int64_t& seconds, int64_t& micros, void* buffer, int size, Read read) {
    const int64_t s = shown, t = seconds, u = micros;
    const int n = read();
    // A failed read (0) is not taken back, so the next call moves past the bad sample. Taking back
    // the very first frame also sets the clock to 0 again, so the retry starts from a fresh
    // wall-clock time.
    if (n > 0 && (!buffer || size < n)) {
        shown = s;
        seconds = t;
        micros = u;
        return 0;
    }
    return n;
}

}  // namespace

// The end of the file, an unreadable sample and a buffer that is too small all come out as 0.
int CAviReader::NextFrame(int* type, void* buffer, int size) {
    const int n = Fitting(shown_, timeSeconds_, timeMicros_, buffer, size, [&] { return Step(+1); });
    return n > 0 ? CopyOut(n, type, buffer, size) : 0;
}

// Unlike the copying form, this tells the end (-1) from an unreadable sample (0).
int CAviReader::NextFrameInPlace(int* type, FrameHeader** frame, int* capacity) {
    const int n = Step(+1);
    return n > 0 ? InPlace(n, type, frame, capacity) : n;
}

int CAviReader::PrevFrame(int* type, void* buffer, int size) {
    const int n = Fitting(shown_, timeSeconds_, timeMicros_, buffer, size, [&] { return Step(-1); });
    return n > 0 ? CopyOut(n, type, buffer, size) : 0;
}

int CAviReader::PrevFrameInPlace(int* type, FrameHeader** frame, int* capacity) {
    const int n = Step(-1);
    return n > 0 ? InPlace(n, type, frame, capacity) : 0;
}

// Here -1 means no further key frame, and 0 a missing or too small buffer.
int CAviReader::NextKeyFrame(void* buffer, int size) {
    const int n = Fitting(shown_, timeSeconds_, timeMicros_, buffer, size, [&] { return KeyStep(+1); });
    return n > 0 ? CopyOut(n, nullptr, buffer, size) : n;
}

int CAviReader::NextKeyFrameInPlace(FrameHeader** frame, int* capacity) {
    const int n = KeyStep(+1);
    return n > 0 ? InPlace(n, nullptr, frame, capacity) : n;
}

int CAviReader::PrevKeyFrame(void* buffer, int size) {
    const int n = Fitting(shown_, timeSeconds_, timeMicros_, buffer, size, [&] { return KeyStep(-1); });
    return n > 0 ? CopyOut(n, nullptr, buffer, size) : n;
}

int CAviReader::PrevKeyFrameInPlace(FrameHeader** frame, int* capacity) {
    const int n = KeyStep(-1);
    return n > 0 ? InPlace(n, nullptr, frame, capacity) : n;
}

// ---------------------------------------------------------------- adapter

void CAVIADP::XGetVideoConfig(VideoConfig* config) {
    // Gives back what XSetVideoConfig stored; Open does not fill it from the stream.
    if (config) *config = reader_.GetVideoConfig();
}

void CAVIADP::XSetVideoConfig(const VideoConfig* config) {
    if (config) reader_.SetVideoConfig(*config);
}

void CAVIADP::XSetControlDataCallBack(void* user, ControlDataCallBack callback) {
    controlUser_ = user;
    controlCallback_ = callback;
}

}  // namespace engine
