// The player's decode and draw stage: the codec wrapper decodes, and pictures
// are drawn with Cairo into the host's platform::Window (fit or stretch,
// flips, digital zoom with its picture-in-picture).
#include <cairo.h>

#include <algorithm>
#include <cstring>

#include "pipeline/codec/CodecContext.h"
#include "pipeline/player/VideoStage.h"
#include "platform/Window.h"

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
        auto* window = static_cast<platform::Window*>(r.window);
        if (!window) return;
        {
            platform::SurfaceAccess access = window->LockSurface();
            cairo_surface_t* target = access.Surface();
            if (!target) return;
            cairo_t* cr = cairo_create(target);
            const int width = r.width > 0 ? r.width : access.Width();
            const int height = r.height > 0 ? r.height : access.Height();
            cairo_rectangle(cr, r.x, r.y, width, height);
            cairo_clip(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_paint(cr);
            if (r.info && r.bits) DrawPicture(cr, r, width, height);
            cairo_reset_clip(cr);
            if (r.afterRender) r.afterRender(r.afterRenderUser, cr);
            cairo_destroy(cr);
        }
        window->Present();
    }

    void CloseRenderer() override {}

private:
    // The picture as a Cairo source: 32-bit pictures are used in place,
    // 24-bit ones are spread into a staging buffer kept across pictures.
    cairo_surface_t* SourceOf(const DrawRequest& r) {
        const int width = r.info->width;
        const int height = r.info->height < 0 ? -r.info->height : r.info->height;
        if (r.info->bitCount == 32)
            return cairo_image_surface_create_for_data(const_cast<uint8_t*>(r.bits), CAIRO_FORMAT_RGB24, width,
                                                       height, width * 4);
        staging.resize(static_cast<size_t>(width) * height * 4);
        for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
            std::memcpy(&staging[i * 4], r.bits + i * 3, 3);
            staging[i * 4 + 3] = 0xFF;
        }
        return cairo_image_surface_create_for_data(staging.data(), CAIRO_FORMAT_RGB24, width, height, width * 4);
    }

    void DrawPicture(cairo_t* cr, const DrawRequest& r, int width, int height) {
        const int pictureWidth = r.info->width;
        const int pictureHeight = r.info->height < 0 ? -r.info->height : r.info->height;
        cairo_surface_t* source = SourceOf(r);
        // The part of the picture shown: all of it, or the digital zoom's
        // rectangle (its y counted from the bottom edge).
        double sx = 0, sy = 0, sw = pictureWidth, sh = pictureHeight;
        const bool zoomed = r.digitalZoom && r.zoom[2] > 0 && r.zoom[3] > 0;
        if (zoomed) {
            sx = r.zoom[0];
            sw = r.zoom[2];
            sh = r.zoom[3];
            sy = pictureHeight - r.zoom[1] - sh;
        }
        double dx = r.x, dy = r.y, dw = width, dh = height;
        if (!r.stretch) {
            const double scale = std::min(width / sw, height / sh);
            dw = sw * scale;
            dh = sh * scale;
            dx = r.x + (width - dw) / 2;
            dy = r.y + (height - dh) / 2;
        }
        Blit(cr, source, sx, sy, sw, sh, dx, dy, dw, dh, r.flipLeftRight, r.flipUpDown);
        if (zoomed && r.pip[2] > 0 && r.pip[3] > 0)
            Blit(cr, source, 0, 0, pictureWidth, pictureHeight, r.x + r.pip[0], r.y + r.pip[1], r.pip[2], r.pip[3],
                 r.flipLeftRight, r.flipUpDown);
        cairo_surface_destroy(source);
    }

    static void Blit(cairo_t* cr, cairo_surface_t* source, double sx, double sy, double sw, double sh, double dx,
                     double dy, double dw, double dh, bool flipX, bool flipY) {
        cairo_save(cr);
        cairo_rectangle(cr, dx, dy, dw, dh);
        cairo_clip(cr);
        cairo_translate(cr, flipX ? dx + dw : dx, flipY ? dy + dh : dy);
        cairo_scale(cr, (flipX ? -dw : dw) / sw, (flipY ? -dh : dh) / sh);
        cairo_set_source_surface(cr, source, -sx, -sy);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_FAST);
        cairo_paint(cr);
        cairo_restore(cr);
    }

    CodecPackage decoder;
    std::vector<uint8_t> staging;
};

}  // namespace

std::unique_ptr<VideoStage> MakeDefaultVideoStage() { return std::make_unique<CodecVideoStage>(); }

}  // namespace pipeline::player
