// RAW file adapter: the adapter operations over CRawFileReader.
#include "engine/adapters/file/RAWADP.h"

#include <cstring>

#include "engine/bitstream/ResolutionTable.h"

namespace engine {

// Answers questions about a RAW recording from values the reader holds and turns the seek command
// into a seek by time; stepping through frames is left to the shared playback base.
void CRAWADP::XGetVideoConfig(VideoConfig* config) {
    if (!config) return;
    std::memset(config, 0, sizeof *config);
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
    // The answer size is cleared before the command is checked, so a rejected command also reports
    // an empty answer.
    if (command->answer) command->answerSize = 0;
    if (command->code != kCommandSeekTime || !command->data || command->dataLength < 4) return false;
    int32_t seconds;
    // Copied as bytes, since the data need not be aligned for a 32-bit integer.
    std::memcpy(&seconds, command->data, 4);
    // The command carries the same local time as XSetCurrentTime.
    return XSetCurrentTime(seconds);
}

int CRAWADP::XGetRawFileInfo2(RawFileInfo* info) {
    if (!info) return 0;
    return RawFileInfoFromBlock(*info, reader_.InfoBlock()) ? 1 : 0;
}

int CRAWADP::XGetRawFileInfo3(void* block64) {
    const RawFileInfoBlock& block = reader_.InfoBlock();
    // Both times must be set: with a begin time but an end time of 0, the caller's block stays
    // untouched and 0 is returned.
    if (!block64 || block.beginTime == 0 || block.endTime == 0) return 0;
    std::memcpy(block64, &block, sizeof block);
    return 1;
}

}  // namespace engine
