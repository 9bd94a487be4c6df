/*
 * Supplies a stage that does no picture work: opening, decoding and encoding report false and the
 * other calls do nothing, so the caller holds a valid object but never gets a picture.
 */
#include "pipeline/player/VideoStage.h"

namespace pipeline::player {
namespace {

class IdleVideoStage final : public VideoStage {
public:
    bool OpenDecoder(int) override { return false; }
    void ReleaseDecoder() override {}
    bool Decode(const uint8_t*, int, int, int, DecodedPicture&) override { return false; }
    void Draw(const DrawRequest&) override {}
    void CloseRenderer() override {}
    bool EncodePicture(int, const PictureInfo&, const uint8_t*, std::vector<uint8_t>&) override { return false; }
};

}  // namespace

std::unique_ptr<VideoStage> MakeDefaultVideoStage() { return std::make_unique<IdleVideoStage>(); }

}  // namespace pipeline::player
