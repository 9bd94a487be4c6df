// Text burnt into pictures with Pango over Cairo.
#include "pipeline/render/TextBurn.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>

namespace pipeline::render {
namespace {

int FontHeight(int width) { return width < 1920 ? 17 : 32; }

PangoFontDescription* NewFont(int width) {
    PangoFontDescription* font = pango_font_description_from_string("Arial Unicode MS, DejaVu Sans");
    pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    // The height is the font's cell height in pixels; Pango sizes by the em.
    pango_font_description_set_absolute_size(font, FontHeight(width) * PANGO_SCALE * 0.75);
    return font;
}

void ShowPasses(cairo_t* cr, PangoLayout* layout, int width) {
    constexpr struct {
        int x, y;
        double level;
    } kPasses[] = {{4, 5, 0}, {6, 5, 0}, {5, 4, 0}, {5, 6, 0}, {5, 5, 1}};
    for (const auto& pass : kPasses) {
        pango_layout_set_width(layout, std::max(width - pass.x, 1) * PANGO_SCALE);
        cairo_set_source_rgb(cr, pass.level, pass.level, pass.level);
        cairo_move_to(cr, pass.x, pass.y);
        pango_cairo_show_layout(cr, layout);
    }
}

void PrepareLayout(PangoLayout* layout, PangoFontDescription* font, std::string_view text) {
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
}

}  // namespace

void BurnText(cairo_t* cr, std::string_view text, int width) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = NewFont(width);
    PrepareLayout(layout, font, text);
    ShowPasses(cr, layout, width);
    pango_font_description_free(font);
    g_object_unref(layout);
}

struct TextBurner::Canvas {
    uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    PangoLayout* layout = nullptr;
    PangoFontDescription* font = nullptr;

    ~Canvas() {
        if (font) pango_font_description_free(font);
        if (layout) g_object_unref(layout);
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
    }
};

TextBurner::TextBurner() = default;
TextBurner::~TextBurner() = default;

bool TextBurner::Burn(uint8_t* pixels, int width, int height, std::string_view text) {
    if (!pixels || width <= 0 || height <= 0 || width > 32767 || height > 32767) return false;
    if (text.empty()) return true;
    if (!canvas_ || canvas_->pixels != pixels || canvas_->width != width || canvas_->height != height) {
        canvas_.reset();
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
    cairo_surface_flush(canvas_->surface);
    return true;
}

}  // namespace pipeline::render
