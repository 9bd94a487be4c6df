// The player's decode and draw stage: the codec wrapper decodes, and the
// viewer's renderer draws into the host's platform::Window. The renderer
// object is used directly, as the D* functions would drive it: those live
// only in the viewer library, and the player must draw the same whether it
// runs inside that library or is linked statically (tests).
#include <cstring>
#include <memory>

#include "pipeline/codec/CodecContext.h"
#include "pipeline/player/VideoStage.h"
#include "pipeline/render/DGDIADP.h"

namespace pipeline::player {
namespace {

int UsageForFrameType(int frameType) {
    switch (frameType) {
    case media::kFrameMpeg4: return static_cast<int>(CodecUsage::Mpeg4Decoder);
    case media::kFrameJpeg: return static_cast<int>(CodecUsage::MjpegDecoder);
    case media::kFrameH264: return static_cast<int>(CodecUsage::H264Decoder);
    default: return 0;
    }
}

class CodecVideoStage final : public VideoStage {
public:
    bool OpenDecoder(int frameType) override {
        const int usage = UsageForFrameType(frameType);
        if (usage == 0) {
            decoder.Release();
            return false;
        }
        return decoder.Open(usage);
    }

    void ReleaseDecoder() override { decoder.Release(); }

    bool Decode(const uint8_t* data, int length, int format, int options, DecodedPicture& out) override {
        DecodeInfo info{};
        info.format = format;
        info.options = options;
        int outLength = 0;
        uint8_t* picture = nullptr;
        if (!decoder.Decode(length, info, outLength, data, picture)) return false;
        out.bits = picture;
        out.width = info.width;
        out.height = info.height;
        out.length = outLength;
        return true;
    }

    void Draw(const DrawRequest& r) override {
        if (!renderer) {
            renderer = std::make_unique<render::CDGDIADP>();
            renderer->RegisterAfterBitblt(&CodecVideoStage::AfterBitblt, this);
        }
        // Target, stretch and flips may change between pictures; the renderer
        // only stores them.
        const RenderTarget target{r.window, r.x, r.y, r.width, r.height};
        renderer->SetRenderInfo(&target);
        renderer->SetStretchMode(r.stretch ? 1 : 0);
        renderer->SetFlipVertical(r.flipUpDown ? 1 : 0);
        renderer->SetFlipHorizontal(r.flipLeftRight ? 1 : 0);
        afterRender = r.afterRender;
        afterRenderUser = r.afterRenderUser;
        const int pipWidth = r.pip[2], pipHeight = r.pip[3];
        if (!r.info || !r.bits) {
            if (r.digitalZoom)
                renderer->FillWithFrame(0, r.zoom[0], r.zoom[1], r.zoom[2], r.zoom[3], r.pip[0], r.pip[1], pipWidth,
                                        pipHeight);
            else
                renderer->Fill(0, 0, 0, r.sourceWidth, r.sourceHeight);
            return;
        }
        const BitmapInfoHeader picture = HeaderOf(*r.info);
        const int width = r.info->width;
        const int height = r.info->height < 0 ? -r.info->height : r.info->height;
        if (r.digitalZoom) {
            const render::Outline none[4] = {};
            renderer->DrawDibPartPipOutlines(0, &picture, r.bits, r.zoom[0], r.zoom[1], r.zoom[2], r.zoom[3], &picture,
                                             r.bits, r.pip[0], r.pip[1], pipWidth, pipHeight, none);
        } else if (r.subWindow && r.sourceInfo && r.sourceBits) {
            const BitmapInfoHeader source = HeaderOf(*r.sourceInfo);
            const render::Outline outlines[4] = {{r.outlineCounts[0], r.outlines[0]},
                                                 {r.outlineCounts[1], r.outlines[1]},
                                                 {r.outlineCounts[2], r.outlines[2]},
                                                 {r.outlineCounts[3], r.outlines[3]}};
            renderer->DrawDibPartPipOutlines(0, &picture, r.bits, 0, 0, width, height, &source, r.sourceBits, r.pip[0],
                                             r.pip[1], pipWidth, pipHeight, outlines);
        } else {
            renderer->DrawDibPart(0, &picture, r.bits, 0, 0, width, height);
        }
    }

    void CloseRenderer() override { renderer.reset(); }

private:
    // The player's picture header starts with the 40-byte header the
    // renderer reads.
    static BitmapInfoHeader HeaderOf(const PictureInfo& info) {
        static_assert(sizeof(PictureInfo) >= sizeof(BitmapInfoHeader));
        BitmapInfoHeader header;
        std::memcpy(&header, &info, sizeof header);
        return header;
    }

    // Runs inside the renderer's drawing call, on the drawing thread.
    static void AfterBitblt(void* user, cairo_t* context, int, float, float) {
        auto* self = static_cast<CodecVideoStage*>(user);
        if (self->afterRender) self->afterRender(self->afterRenderUser, context);
    }

    CodecPackage decoder;
    std::unique_ptr<render::CBasDADP> renderer;  // from the first draw after a connect to the disconnect
    void (*afterRender)(void* user, cairo_t* context) = nullptr;
    void* afterRenderUser = nullptr;
};

}  // namespace

std::unique_ptr<VideoStage> MakeDefaultVideoStage() { return std::make_unique<CodecVideoStage>(); }

}  // namespace pipeline::player
