// The RAW recording file adapter (media type 7): plays a file from the local
// disk through the adapter interface, forwards and backwards, by frame and
// key frame, with seeking by time and the file summary.
#pragma once

#include "engine/adapters/file/FilePlaybackADP.h"
#include "engine/file/RawFileReader.h"

namespace engine {

// The seek command of XSendCommand; its data is a 32-bit local time.
constexpr uint32_t kCommandSeekTime = 0xBAC00002u;

// Frames, key frames and times come from the shared file playback
// operations; the RAW file adds its summary, its information block and the
// seek command.
class CRAWADP : public CFilePlaybackADP<CRawFileReader> {
public:
    void XGetVideoConfig(VideoConfig* config) override;
    void XGetVideoConfig3(void* summary28) override;
    bool XSendCommand(CommandRecord* command) override;
    int XGetRawFileInfo2(RawFileInfo* info) override;
    int XGetRawFileInfo3(void* block64) override;
};

}  // namespace engine
