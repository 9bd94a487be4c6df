// RAW file adapter: the adapter operations over CRawFileReader.
#include "engine/file/RAWADP.h"

#include <cstring>

#include "engine/bitstream/ResolutionTable.h"

namespace engine {

// Presents a recording file through the adapter interface by passing the calls on to one
// CRawFileReader, which holds the position, the times and the index. XSetMediaConfig4 has to come
// before XConnect, because the reader opens the path in its stored configuration. Starting and
// stopping the stream does nothing, since the caller pulls frames itself with the next and
// previous calls.
CRAWADP::~CRAWADP() { reader_.Close(); }

void CRAWADP::XSetMediaConfig4(const MediaConfig* config) {
    if (config) reader_.SetMediaConfig(*config);
}

bool CRAWADP::XConnect() { return reader_.Open(); }
void CRAWADP::XDisconnect() { reader_.Close(); }
bool CRAWADP::XStartStreaming() { return true; }
void CRAWADP::XStopStreaming() {}

void CRAWADP::XGetVideoConfig(VideoConfig* config) {
    if (!config) return;
    std::memset(config, 0, sizeof *config);
    // Preset to 0, which is what the caller gets if the lookup leaves it untouched.
    uint8_t code = 0;
    ResolutionCodeFromSize(reader_.FirstKeyWidth(), reader_.FirstKeyHeight(), code);
    config->standard = 0;
    config->resolution = code;
    config->bitRate = reader_.HeaderValue28();
    config->frameRate = reader_.FirstKeyFrame().FpsNum;
}

void CRAWADP::XGetVideoConfig3(void* summary28) {
    if (!summary28 || !reader_.IsOpen()) return;
    std::memcpy(summary28, &reader_.VideoSummary(), sizeof(RawVideoSummary));
}

bool CRAWADP::XSendCommand(CommandRecord* command) {
    if (!command) return false;
    // Cleared before the checks, so a refused command does not leave an old answer size behind.
    if (command->answer) command->answerSize = 0;
    if (command->code != kCommandSeekTime || !command->data || command->dataLength < 4) return false;
    int32_t seconds;
    // Copied instead of cast, because the command data need not be aligned for a 32-bit read.
    std::memcpy(&seconds, command->data, 4);
    // The command carries the same local time as XSetCurrentTime.
    return XSetCurrentTime(seconds);
}

int CRAWADP::XGetNextFrame(int* type, void* buffer, int size) { return reader_.NextFrame(type, buffer, size); }
// The frame lies in the reader's own buffer: the next in-place read overwrites or replaces it, and
// XDisconnect frees it.
int CRAWADP::XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) {
    return reader_.NextFrameInPlace(type, frame, capacity);
}
int CRAWADP::XGetNextIFrame(void* buffer, int size) { return reader_.NextKeyFrame(buffer, size); }
int CRAWADP::XGetNextIFrame2(FrameHeader** frame, int* capacity) {
    return reader_.NextKeyFrameInPlace(frame, capacity);
}
// Going backwards returns video frames only, and the position stays on the frame returned, so a
// following XGetNextFrame delivers that frame again.
int CRAWADP::XGetPrevFrame(int* type, void* buffer, int size) { return reader_.PrevFrame(type, buffer, size); }
int CRAWADP::XGetPrevFrame2(int* type, FrameHeader** frame, int* capacity) {
    return reader_.PrevFrameInPlace(type, frame, capacity);
}
int CRAWADP::XGetPrevIFrame(void* buffer, int size) { return reader_.PrevKeyFrame(buffer, size); }
int CRAWADP::XGetPrevIFrame2(FrameHeader** frame, int* capacity) {
    return reader_.PrevKeyFrameInPlace(frame, capacity);
}

int CRAWADP::XGetBeginTime() { return static_cast<int>(reader_.BeginTimeLocal()); }
int CRAWADP::XGetBeginTimeUTC() { return static_cast<int>(reader_.BeginTimeUtc()); }
int CRAWADP::XGetEndTime() { return static_cast<int>(reader_.EndTimeLocal()); }
int CRAWADP::XGetEndTimeUTC() { return static_cast<int>(reader_.EndTimeUtc()); }
bool CRAWADP::XSetCurrentTime(int seconds) { return reader_.SeekLocal(seconds); }
bool CRAWADP::XSetCurrentTimeUTC(int seconds) { return reader_.SeekUtc(seconds); }
int CRAWADP::XGetCurrentTime() { return static_cast<int>(reader_.CurrentTimeLocal()); }
int CRAWADP::XGetCurrentTimeUTC() { return static_cast<int>(reader_.CurrentTimeUtc()); }

int CRAWADP::XGetRawFileInfo2(RawFileInfo* info) {
    if (!info) return 0;
    return RawFileInfoFromBlock(*info, reader_.InfoBlock()) ? 1 : 0;
}

int CRAWADP::XGetRawFileInfo3(void* block64) {
    const RawFileInfoBlock& block = reader_.InfoBlock();
    // Closing the reader zeroes these times, so without an open file the result is 0 and the
    // caller's block is left untouched.
    if (!block64 || block.beginTime == 0 || block.endTime == 0) return 0;
    std::memcpy(block64, &block, sizeof block);
    return 1;
}

}  // namespace engine
