// The player's picture work that other modules do for it: decoding a video
// frame into pixels and drawing a picture into the host's window. The player
// decides what is decoded and drawn and when; a stage only carries it out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/player/PlayerTypes.h"
#include "pipeline/player/FunctionTables.h"
#include "pipeline/render/RenderTypes.h"

namespace pipeline::player {

// What one compressed picture gave: a picture, nothing yet because the
// decoder holds it back to put the pictures in display order (B-frames), or
// a fault of the data. At a stream's end, Drained: no picture is held back
// any more.
enum class DecodeResult { Picture, HeldBack, Failed, Drained };

// What a picture is decoded into: format 1 BGR24, 2 BGRA, 3 YUYV, other
// planar 4:2:0; options bit 0 skips the loop filter. A positive width and
// height ask for the picture converted at that size instead of its own.
struct DecodeRequest {
    int format = 0;
    int options = 0;
    int width = 0;
    int height = 0;
};

struct DecodedPicture {
    const uint8_t* bits = nullptr;  // owned by the stage until its next decode or release
    int width = 0;                  // as converted
    int height = 0;
    int length = 0;
    int sourceWidth = 0;            // as decoded
    int sourceHeight = 0;
};

// One drawing of the player: a picture, or none for the empty picture (the
// video rectangle filled black). The player decides what is drawn where; the
// stage hands it to the renderer.
struct DrawRequest {
    const PictureInfo* info = nullptr;  // the picture shown (dewarped when fisheye ran)
    const uint8_t* bits = nullptr;
    void* window = nullptr;
    int x = 0, y = 0, width = 0, height = 0;  // video rectangle in the window
    bool stretch = true;
    bool flipUpDown = false;
    bool flipLeftRight = false;
    bool digitalZoom = false;
    int zoom[4] = {};  // x, y (from the bottom edge), width, height on the picture
    int pip[4] = {};   // x, y, width, height in the window
    int sourceWidth = 0;
    int sourceHeight = 0;
    // The fisheye sub-window: the source picture in the picture-in-picture
    // with the dewarp views' outlines over it, in window coordinates.
    bool subWindow = false;
    const PictureInfo* sourceInfo = nullptr;
    const uint8_t* sourceBits = nullptr;
    int outlineCounts[4] = {};
    const RenderPoint* outlines[4] = {};
    // Called once the picture is in place and before it is shown.
    void (*afterRender)(void* user, cairo_t* context) = nullptr;
    void* afterRenderUser = nullptr;
};

class VideoStage {
public:
    virtual ~VideoStage() = default;
    // Opens the decoder for a video frame type (1 MPEG-4, 4 JPEG, 5 H.264).
    virtual bool OpenDecoder(int frameType) = 0;
    virtual void ReleaseDecoder() = 0;
    // `out` is filled only for a picture.
    virtual DecodeResult Decode(const uint8_t* data, int length, const DecodeRequest& request,
                                DecodedPicture& out) = 0;
    // After the stream's last frame: the next picture the decoder held back,
    // as Decode gives one, or Drained when none is left (a decoder that holds
    // nothing back has none).
    virtual DecodeResult Drain(const DecodeRequest&, DecodedPicture&) { return DecodeResult::Drained; }
    // The last decoded picture again at its own size, in `format`, for one
    // that was converted smaller: kept apart from the decoded picture, until
    // the next decode or release. False without a picture.
    virtual bool ConvertWhole(int format, DecodedPicture& out) = 0;
    virtual void Draw(const DrawRequest& request) = 0;
    // The renderer goes; the next draw makes a new one.
    virtual void CloseRenderer() = 0;
};

// The codec wrapper's decoder, and the D* renderer (through its function
// table, bound as BindPlayerTable does with `lookup`) drawing into the
// platform::Window that RenderInfo names.
std::unique_ptr<VideoStage> MakeDefaultVideoStage(render::FunctionLookup lookup = nullptr);

}  // namespace pipeline::player
