// Text burnt into pictures with Pango over Cairo.
#include "pipeline/render/TextBurn.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

namespace pipeline::render {
namespace {

// Draws one line of text in five offset passes onto a caller's Cairo context, a 32-bit pixel
// buffer or YUV planes. Each route holds the one text lock while it sets up a Pango layout and
// draws it with ShowPasses. The pixel route draws straight into the caller's bytes. The YUV route
// measures the ink first, draws into a transparent layer, blends that box into the planes and
// clears it again. TextBurner keeps its surface, layout and font for the next picture, while
// BurnText makes a layout and font per call.
int FontHeight(int width) { return width < 1920 ? 17 : 32; }

PangoFontDescription* NewFont(int width) {
    PangoFontDescription* font = pango_font_description_from_string("Arial Unicode MS, DejaVu Sans");
    pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    // The height is the font's cell height in pixels; Pango sizes by the em.
    pango_font_description_set_absolute_size(font, FontHeight(width) * PANGO_SCALE * 0.75);
    return font;
}

// The order matters: the four black passes lie around (5, 5), and the white one comes last so that
// it covers their middle.
constexpr struct {
    int x, y;
    double level;
} kPasses[] = {{4, 5, 0}, {6, 5, 0}, {5, 4, 0}, {5, 6, 0}, {5, 5, 1}};

void ShowPasses(cairo_t* cr, PangoLayout* layout, int width) {
    for (const auto& pass : kPasses) {
        // The width left to the right of this pass, so the ellipsis falls inside the picture. At
        // least 1, because Pango takes a negative width as no limit and would stop cutting the
        // text.
        pango_layout_set_width(layout, std::max(width - pass.x, 1) * PANGO_SCALE);
        cairo_set_source_rgb(cr, pass.level, pass.level, pass.level);
        cairo_move_to(cr, pass.x, pass.y);
        pango_cairo_show_layout(cr, layout);
    }
}

struct Box {
    // Starts inside out, so the first min and max take over any real values and an untouched box
    // counts as empty. x1 and y1 are exclusive.
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    bool Empty() const { return x0 >= x1 || y0 >= y1; }
};

// Where the passes put ink, with a pixel of anti-aliasing round it.
Box PassesExtent(PangoLayout* layout, int width) {
    Box box;
    for (const auto& pass : kPasses) {
        // The same widths as in ShowPasses: a different width could cut the text elsewhere and
        // give an extent that doesn't match the drawing.
        pango_layout_set_width(layout, std::max(width - pass.x, 1) * PANGO_SCALE);
        PangoRectangle ink;
        pango_layout_get_pixel_extents(layout, &ink, nullptr);
        if (ink.width <= 0 || ink.height <= 0) continue;
        // Ink from x 0, 10 wide, gives x0 = 4 + 0 - 1 = 3 from the leftmost pass and x1 = 6 + 0 +
        // 10 + 1 = 17 from the rightmost.
        box.x0 = std::min(box.x0, pass.x + ink.x - 1);
        box.y0 = std::min(box.y0, pass.y + ink.y - 1);
        box.x1 = std::max(box.x1, pass.x + ink.x + ink.width + 1);
        box.y1 = std::max(box.y1, pass.y + ink.y + ink.height + 1);
    }
    return box;
}

void PrepareLayout(PangoLayout* layout, PangoFontDescription* font, std::string_view text) {
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    // Line breaks in the text don't start a new paragraph, so it stays on one line.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
}

// Rounded v / 255 for v in 0..255 * 255 * 2.
inline int Div255(int v) { return (v + 128 + ((v + 128) >> 8)) >> 8; }

// Lays the layer's premultiplied greys over the planes inside the box (whole
// chroma samples, inside the picture). A grey g of cover a turns a pixel's
// R, G, B into g a + (1 - a) x: its luma the same way (g's luma is g at full
// range, 16 + 219 g / 255 at studio range), its chroma into (1 - a) of its
// distance from 128.
void LayOver(const uint8_t* layer, int layerStride, const YuvPlanes& p, const Box& box) {
    auto cover = [&](int x, int y) {
        return static_cast<int>(reinterpret_cast<const uint32_t*>(layer + static_cast<ptrdiff_t>(y) * layerStride)[x] >> 24);
    };
    for (int y = box.y0; y < box.y1; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(layer + static_cast<ptrdiff_t>(y) * layerStride);
        uint8_t* luma = p.planes[0] + static_cast<ptrdiff_t>(y) * p.strides[0];
        for (int x = box.x0; x < box.x1; ++x) {
            const uint32_t pixel = row[x];
            const int a = static_cast<int>(pixel >> 24);
            if (a == 0) continue;
            // The passes draw only greys, so the lowest byte equals the other two colour bytes; it
            // is already multiplied by the cover.
            const int grey = static_cast<int>(pixel & 0xFF);
            // Scaled by 255, as Div255 expects. At studio range, white at a = 128 over luma 100
            // gives 16 * 128 + 128 * 219 = 30080, plus 100 * 127 = 42780, which becomes 168.
            const int level = p.fullRange ? grey * 255 : 16 * a + grey * 219;
            luma[x] = static_cast<uint8_t>(Div255(level + luma[x] * (255 - a)));
        }
    }
    const int sx = p.chromaShiftX, sy = p.chromaShiftY;
    for (int cy = box.y0 >> sy; cy << sy < box.y1; ++cy) {
        uint8_t* cb = p.planes[1] + static_cast<ptrdiff_t>(cy) * p.strides[1];
        uint8_t* cr = p.planes[2] + static_cast<ptrdiff_t>(cy) * p.strides[2];
        for (int cx = box.x0 >> sx; cx << sx < box.x1; ++cx) {
            int sum = 0, count = 0;
            // The bounds cut off the last sample's block at an odd picture edge, so count may be
            // below the full block and the mean takes in only real pixels.
            for (int y = cy << sy; y < std::min((cy + 1) << sy, box.y1); ++y)
                for (int x = cx << sx; x < std::min((cx + 1) << sx, box.x1); ++x) {
                    sum += cover(x, y);
                    ++count;
                }
            if (sum == 0) continue;
            // The rounded mean: covers 255, 255, 0, 0 give (510 + 2) / 4 = 128, which moves a
            // chroma of 200 to 164, half way to neutral.
            const int a = (sum + count / 2) / count;
            cb[cx] = static_cast<uint8_t>(Div255(128 * a + cb[cx] * (255 - a)));
            cr[cx] = static_cast<uint8_t>(Div255(128 * a + cr[cx] * (255 - a)));
        }
    }
}

}  // namespace

std::unique_lock<std::mutex> LockText() {
    // Not recursive: a thread that already holds it must not call BurnText or TextBurner::Burn,
    // which take it themselves.
    static std::mutex lock;
    return std::unique_lock(lock);
}

// Leaves the context's source colour and current point changed.
void BurnText(cairo_t* cr, std::string_view text, int width) {
    const auto held = LockText();
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = NewFont(width);
    PrepareLayout(layout, font, text);
    ShowPasses(cr, layout, width);
    pango_font_description_free(font);
    g_object_unref(layout);
}

namespace {

// The drawing objects kept from one picture to the next.
struct DrawingObjects {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    PangoLayout* layout = nullptr;
    PangoFontDescription* font = nullptr;

    DrawingObjects() = default;
    DrawingObjects(const DrawingObjects&) = delete;
    DrawingObjects& operator=(const DrawingObjects&) = delete;
    // Each pointer is tested because a Burn that fails part way destroys a half-built set.
    ~DrawingObjects() {
        if (font) pango_font_description_free(font);
        if (layout) g_object_unref(layout);
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
    }
};

}  // namespace

struct TextBurner::Canvas : DrawingObjects {
    // The caller's buffer, not owned; the surface writes into it directly.
    uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
};

// The transparent layer a YUV picture's text is drawn into: the picture's
// width, the top rows a line of text can reach. Transparent between uses:
// drawing is clipped to the box that is cleared after it.
struct TextBurner::Layer : DrawingObjects {
    // The whole picture's size, compared to decide whether the layer can be reused; rows is the
    // surface's own height and may be smaller.
    int width = 0;
    int height = 0;
    int rows = 0;
};

TextBurner::TextBurner() = default;
TextBurner::~TextBurner() = default;

bool TextBurner::Burn(uint8_t* pixels, int width, int height, std::string_view text) {
    // 32767 is the longest side a Cairo image surface accepts.
    if (!pixels || width <= 0 || height <= 0 || width > 32767 || height > 32767) return false;
    if (text.empty()) return true;
    const auto held = LockText();
    if (!canvas_ || canvas_->pixels != pixels || canvas_->width != width || canvas_->height != height) {
        canvas_.reset();
        // Built aside and moved into canvas_ only when complete, so after a failure canvas_ is
        // empty and the next call tries again.
        auto canvas = std::make_unique<Canvas>();
        canvas->pixels = pixels;
        canvas->width = width;
        canvas->height = height;
        canvas->surface = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_RGB24, width, height, width * 4);
        if (cairo_surface_status(canvas->surface) != CAIRO_STATUS_SUCCESS) return false;
        canvas->cr = cairo_create(canvas->surface);
        if (cairo_status(canvas->cr) != CAIRO_STATUS_SUCCESS) return false;
        canvas->layout = pango_cairo_create_layout(canvas->cr);
        canvas->font = NewFont(width);
        canvas_ = std::move(canvas);
    }
    // The picture's bytes changed since the last drawing.
    cairo_surface_mark_dirty(canvas_->surface);
    PrepareLayout(canvas_->layout, canvas_->font, text);
    ShowPasses(canvas_->cr, canvas_->layout, width);
    // Finishes pending drawing, so the caller can read the bytes directly.
    cairo_surface_flush(canvas_->surface);
    return true;
}

bool TextBurner::Burn(const YuvPlanes& p, std::string_view text) {
    if (!p.planes[0] || !p.planes[1] || !p.planes[2] || p.width <= 0 || p.height <= 0 || p.width > 32767 ||
        p.height > 32767 || p.chromaShiftX < 0 || p.chromaShiftX > 1 || p.chromaShiftY < 0 || p.chromaShiftY > 1)
        return false;
    if (text.empty()) return true;
    const auto held = LockText();
    // Plane pointers, chroma shifts and range aren't compared: the layer holds nothing of them,
    // and they are applied afresh in each call.
    if (!layer_ || layer_->width != p.width || layer_->height != p.height) {
        layer_.reset();
        auto layer = std::make_unique<Layer>();
        layer->width = p.width;
        layer->height = p.height;
        // Far below one line's reach; even, so a chroma sample's rows are both in or both out.
        layer->rows = std::min(p.height, 4 * FontHeight(p.width) + 16);
        // A picture 1280 x 720 gets 4 * 17 + 16 = 84 rows, one 1920 x 1080 gets 144. Cairo hands
        // out the new surface fully transparent.
        layer->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, layer->rows);
        if (cairo_surface_status(layer->surface) != CAIRO_STATUS_SUCCESS) return false;
        layer->cr = cairo_create(layer->surface);
        if (cairo_status(layer->cr) != CAIRO_STATUS_SUCCESS) return false;
        layer->layout = pango_cairo_create_layout(layer->cr);
        layer->font = NewFont(p.width);
        layer_ = std::move(layer);
    }
    Layer& layer = *layer_;
    PrepareLayout(layer.layout, layer.font, text);
    Box box = PassesExtent(layer.layout, p.width);
    if (box.Empty()) return true;
    const int stepX = 1 << p.chromaShiftX, stepY = 1 << p.chromaShiftY;
    // Rounds outwards to whole chroma samples, then limits to the picture: with a step of 2, 3..17
    // becomes 2..18, or 2..17 in a picture 17 wide. LayOver and the clearing below rely on these
    // limits to stay inside their buffers.
    box.x0 = std::max(box.x0, 0) & ~(stepX - 1);
    box.y0 = std::max(box.y0, 0) & ~(stepY - 1);
    box.x1 = std::min((box.x1 + stepX - 1) & ~(stepX - 1), p.width);
    box.y1 = std::min((box.y1 + stepY - 1) & ~(stepY - 1), layer.rows);
    // Limiting can leave nothing, as when all ink lies right of a very narrow picture.
    if (box.Empty()) return true;

    // A Cairo clip can only shrink, so without the save and restore the next text would be cut to
    // this one's box.
    cairo_save(layer.cr);
    cairo_rectangle(layer.cr, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
    cairo_clip(layer.cr);
    ShowPasses(layer.cr, layer.layout, p.width);
    cairo_restore(layer.cr);
    cairo_surface_flush(layer.surface);

    uint8_t* data = cairo_image_surface_get_data(layer.surface);
    const int stride = cairo_image_surface_get_stride(layer.surface);
    LayOver(data, stride, p, box);
    // Wipes the box for the next text; otherwise old glyphs would be blended in again wherever the
    // boxes overlap.
    for (int y = box.y0; y < box.y1; ++y)
        std::memset(data + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(box.x0) * 4, 0,
                    static_cast<size_t>(box.x1 - box.x0) * 4);
    // Tells Cairo that the bytes were changed without it.
    cairo_surface_mark_dirty_rectangle(layer.surface, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
    return true;
}

}  // namespace pipeline::render
