// The player's decode and draw stage: the codec wrapper decodes, and the
// viewer's renderer, reached through the renderer function table, draws into
// the host's platform::Window.
#include <cstring>
#include <memory>

#include "pipeline/codec/CodecContext.h"
#include "pipeline/codec/FrameKinds.h"
#include "pipeline/player/PlayerTables.h"
#include "pipeline/player/VideoStage.h"

namespace pipeline::player {
namespace {

// A frame type missing from the kind table maps to CodecUsage::None, which OpenDecoder tests as 0.
int UsageForFrameType(int frameType) {
    const codec::VideoKind* kind = codec::FindVideoKind(frameType);
    return static_cast<int>(kind ? kind->decoder : CodecUsage::None);
}

// Joins two halves that share no state: the decoder, driven by OpenDecoder, Decode, Drain and
// ConvertWhole, and the renderer, driven by Draw and CloseRenderer. Pictures pass between them
// only through the caller, which receives a DecodedPicture and later supplies the bits in a
// DrawRequest. The renderer is made on the first Draw and holds a pointer to this object for its
// callback, so it has to be closed before the object goes.
class CodecVideoStage final : public VideoStage {
public:
    explicit CodecVideoStage(render::FunctionLookup lookup) : lookup(lookup) {}

    bool OpenDecoder(int frameType) override {
        const int usage = UsageForFrameType(frameType);
        // Releasing here keeps a decoder for an earlier frame type from staying open when the new
        // type has none.
        if (usage == 0) {
            decoder.Release();
            return false;
        }
        return decoder.Open(usage);
    }

    void ReleaseDecoder() override { decoder.Release(); }

    DecodeResult Decode(const uint8_t* data, int length, const DecodeRequest& request, DecodedPicture& out) override {
        DecodeInfo info = InfoFor(request);
        int outLength = 0;
        uint8_t* picture = nullptr;
        if (!decoder.Decode(length, info, outLength, data, picture)) {
            // No picture is not always an error: a decoder may take the data and need more before
            // it can give one out. The context tells the two cases apart, and without a context
            // the call counts as failed.
            const CodecContext* context = decoder.Context();
            return context && context->NeedsMoreInput() ? DecodeResult::HeldBack : DecodeResult::Failed;
        }
        return HandOut(picture, info, outLength, out);
    }

    DecodeResult Drain(const DecodeRequest& request, DecodedPicture& out) override {
        DecodeInfo info = InfoFor(request);
        int outLength = 0;
        uint8_t* picture = nullptr;
        // One call hands out at most one picture, so the caller repeats it until Drained comes
        // back.
        if (!decoder.Drain(info, outLength, picture)) return DecodeResult::Drained;
        return HandOut(picture, info, outLength, out);
    }

    bool ConvertWhole(int format, DecodedPicture& out) override {
        CodecContext* context = decoder.Context();
        int length = 0, width = 0, height = 0;
        uint8_t* picture = context ? context->ConvertLastWhole(format, &length, &width, &height) : nullptr;
        if (!picture) return false;
        // Picture size and source size are the same here because the whole picture was converted.
        // On failure out is left untouched.
        out = DecodedPicture{picture, width, height, length, width, height};
        return true;
    }

    void Draw(const DrawRequest& r) override {
        // A renderer that could not be made is tried again on the next draw. Each table entry is
        // tested before its call, since a lookup may not supply every function.
        if (!renderer) MakeRenderer();
        // Target, stretch and flips may change between pictures; the renderer
        // only stores them.
        const RenderTarget target{r.window, r.x, r.y, r.width, r.height};
        if (table.DSetRenderInfo) table.DSetRenderInfo(renderer, &target);
        if (table.DSetStretchMode) table.DSetStretchMode(renderer, r.stretch ? 1 : 0);
        if (table.DSetImageUpToDown) table.DSetImageUpToDown(renderer, r.flipUpDown ? 1 : 0);
        if (table.DSetImageLeftToRight) table.DSetImageLeftToRight(renderer, r.flipLeftRight ? 1 : 0);
        // Must be set before any render call below, because AfterBitblt runs inside that call and
        // reads both fields.
        afterRender = r.afterRender;
        afterRenderUser = r.afterRenderUser;
        const int pipWidth = r.pip[2], pipHeight = r.pip[3];
        // Without a picture the same areas are filled instead: the zoom and pip rectangles under
        // digital zoom, otherwise the whole source area.
        if (!r.info || !r.bits) {
            if (r.digitalZoom) {
                if (table.DRenderFillRect2)
                    table.DRenderFillRect2(renderer, r.zoom[0], r.zoom[1], r.zoom[2], r.zoom[3], r.pip[0], r.pip[1],
                                           pipWidth, pipHeight);
            } else if (table.DRenderFillRect) {
                table.DRenderFillRect(renderer, 0, 0, r.sourceWidth, r.sourceHeight);
            }
            return;
        }
        const BitmapInfoHeader picture = HeaderOf(*r.info);
        const int width = r.info->width;
        // A negative height marks rows stored top-down, so -1080 gives a source rectangle 1080
        // high. The header handed to the renderer keeps its sign.
        const int height = r.info->height < 0 ? -r.info->height : r.info->height;
        // Digital zoom comes before the sub window. The same picture is passed twice, once cut to
        // the zoom rectangle and once for the pip rectangle, with the four outline pairs empty.
        if (r.digitalZoom) {
            if (table.DRender5)
                table.DRender5(renderer, &picture, r.bits, r.zoom[0], r.zoom[1], r.zoom[2], r.zoom[3], &picture, r.bits,
                               r.pip[0], r.pip[1], pipWidth, pipHeight, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                               nullptr);
        } else if (r.subWindow && r.sourceInfo && r.sourceBits) {
            // Here the two pictures differ: the main one is shown whole, and the separate source
            // picture goes into the pip rectangle with up to four outlines. If the source is
            // absent, the plain drawing below is used.
            const BitmapInfoHeader source = HeaderOf(*r.sourceInfo);
            if (table.DRender5)
                table.DRender5(renderer, &picture, r.bits, 0, 0, width, height, &source, r.sourceBits, r.pip[0],
                               r.pip[1], pipWidth, pipHeight, r.outlineCounts[0], r.outlines[0], r.outlineCounts[1],
                               r.outlines[1], r.outlineCounts[2], r.outlines[2], r.outlineCounts[3], r.outlines[3]);
        } else if (table.DRender3) {
            table.DRender3(renderer, &picture, r.bits, 0, 0, width, height);
        }
    }

    void CloseRenderer() override {
        // DExit has to run before Unbind, as it is reached through the table. Clearing the handle
        // lets the destructor call this again after an explicit close without a second DExit.
        if (renderer && table.DExit) table.DExit(renderer);
        renderer = nullptr;
        table.Unbind();
    }

    ~CodecVideoStage() override { CloseRenderer(); }

private:
    // The codec wrapper's record for a request.
    static DecodeInfo InfoFor(const DecodeRequest& request) {
        DecodeInfo info{};
        info.format = request.format;
        info.options = request.options;
        // A size counts only when both sides are positive; a request of 640 x 0 leaves both fields
        // at 0 from the initialisation.
        if (request.width > 0 && request.height > 0) {
            info.requestedWidth = request.width;
            info.requestedHeight = request.height;
        }
        return info;
    }

    // A picture the wrapper gave, as the player takes it.
    DecodeResult HandOut(uint8_t* picture, const DecodeInfo& info, int outLength, DecodedPicture& out) {
        // Runs only after a successful Decode or Drain, and relies on the decoder having a context
        // then. The bits are passed on as the wrapper's own pointer, not copied. The source size
        // starts as the picture size, and DecodedSize then receives both fields to fill in.
        out.bits = picture;
        out.width = info.width;
        out.height = info.height;
        out.length = outLength;
        out.sourceWidth = info.width;
        out.sourceHeight = info.height;
        decoder.Context()->DecodedSize(&out.sourceWidth, &out.sourceHeight);
        return DecodeResult::Picture;
    }

    // The renderer comes from the renderer table, bound for the viewer's own
    // renderer (mode 0). A renderer that cannot be made stays null and every
    // drawing goes to the table with the null handle, which does nothing.
    void MakeRenderer() {
        // Binding is skipped while DCreate is present, so a table that is already bound is reused
        // when only the renderer is missing.
        if (!table.DCreate) BindPlayerTable(table, lookup);
        if (!table.DCreate) return;
        renderer = table.DCreate(0);
        // The renderer keeps this object's address as the callback's user pointer, which is why
        // the destructor closes the renderer.
        if (renderer && table.DRegisterAfterBitbltCB)
            table.DRegisterAfterBitbltCB(renderer, &CodecVideoStage::AfterBitblt, this);
    }

    // The player's picture header starts with the 40-byte header the
    // renderer reads.
    static BitmapInfoHeader HeaderOf(const PictureInfo& info) {
        // The assertion guarantees that the copy never reads past the end of PictureInfo.
        static_assert(sizeof(PictureInfo) >= sizeof(BitmapInfoHeader));
        BitmapInfoHeader header;
        std::memcpy(&header, &info, sizeof header);
        return header;
    }

    // Runs inside the renderer's drawing call, on the drawing thread.
    static void AfterBitblt(void* user, cairo_t* context, int, float, float) {
        // The user pointer is the one registered in MakeRenderer. A request without an afterRender
        // function simply draws nothing extra.
        auto* self = static_cast<CodecVideoStage*>(user);
        if (self->afterRender) self->afterRender(self->afterRenderUser, context);
    }

    CodecPackage decoder;
    render::FunctionLookup lookup;
    render::CDrawSDKAdapter table;
    DHandle renderer = nullptr;  // from the first draw after a connect to the disconnect
    // Both fields hold the values of the latest Draw and are replaced on the next one.
    void (*afterRender)(void* user, cairo_t* context) = nullptr;
    void* afterRenderUser = nullptr;
};

}  // namespace

// The lookup is only stored here; it is first used when the first Draw binds the table, so it must
// still work at that time.
std::unique_ptr<VideoStage> MakeDefaultVideoStage(render::FunctionLookup lookup) {
    return std::make_unique<CodecVideoStage>(lookup);
}

}  // namespace pipeline::player
