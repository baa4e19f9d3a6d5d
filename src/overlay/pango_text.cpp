/*
 * Measures and rasterises single lines of overlay text with Pango on Cairo. A private State holds
 * one font map, the context made from it and the greyscale anti-aliasing set on that context.
 * Every call builds a fresh layout from that context, so text_width and render_text agree on font
 * and size. text_width reports the layout's logical width, while render_text draws into an A8
 * image surface and copies it out as a packed width x height coverage buffer.
 */
#include "overlay/pango_text.h"

#include <pango/pangocairo.h>

#include <cstring>

namespace kilu::overlay {
namespace {

constexpr const char* kFontFamily = "Segoe UI";

// Deleters that let std::unique_ptr release each object on every return path, including
// render_text's early returns.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct FontDescriptionFree {
  void operator()(PangoFontDescription* description) const { pango_font_description_free(description); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct FontOptionsDestroy {
  void operator()(cairo_font_options_t* options) const { cairo_font_options_destroy(options); }
};

using LayoutPtr = std::unique_ptr<PangoLayout, GObjectUnref>;

}  // namespace

// Members are built in declaration order, so font_map exists before the context is made from it,
// and they are destroyed in reverse, so the context goes first.
struct PangoTextRenderer::State {
  std::unique_ptr<PangoFontMap, GObjectUnref> font_map{pango_cairo_font_map_new()};
  std::unique_ptr<PangoContext, GObjectUnref> context{pango_font_map_create_context(font_map.get())};
  std::unique_ptr<cairo_font_options_t, FontOptionsDestroy> options{cairo_font_options_create()};

  // Setting the options once on the context gives every layout made by layout() greyscale
  // anti-aliasing.
  State() {
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context.get(), options.get());
  }

  // One line of text in the overlay font of `px` pixels (character height).
  LayoutPtr layout(std::string_view text, int px) {
    LayoutPtr layout(pango_layout_new(context.get()));
    std::unique_ptr<PangoFontDescription, FontDescriptionFree> font(pango_font_description_new());
    pango_font_description_set_family(font.get(), kFontFamily);
    pango_font_description_set_weight(font.get(), PANGO_WEIGHT_MEDIUM);
    // Absolute size is in Pango units of 1/PANGO_SCALE pixel: px 14 with PANGO_SCALE 1024 gives
    // 14336, a 14-pixel font.
    pango_font_description_set_absolute_size(font.get(), static_cast<double>(px) * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    // Single-paragraph mode keeps the text on one line, with newlines shown as glyphs rather than
    // breaking it.
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    return layout;
  }
};

PangoTextRenderer::PangoTextRenderer() : state_(std::make_unique<State>()) {}
PangoTextRenderer::~PangoTextRenderer() = default;

int PangoTextRenderer::text_width(std::string_view text, int px) {
  // No width is set on this layout, so the result is the full, unellipsized width.
  if (text.empty() || px <= 0) return 0;
  LayoutPtr layout = state_->layout(text, px);
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
  return logical.width;
}

std::vector<std::uint8_t> PangoTextRenderer::render_text(std::string_view text, int width, int height,
                                                         int px) {
  // Row-major, one byte per pixel, all zero; every early return hands back this size, which is
  // empty when either dimension is not positive.
  std::vector<std::uint8_t> coverage(static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0), 0);
  if (text.empty() || px <= 0 || width <= 0 || height <= 0) return coverage;

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return coverage;
  std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return coverage;

  LayoutPtr layout = state_->layout(text, px);
  // Limiting the layout to the buffer's width makes wider text end in an ellipsis.
  pango_layout_set_width(layout.get(), width * PANGO_SCALE);
  pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);

  // Left-aligned and vertically centred, like a single line in its box.
  cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
  // Integer halving: a height of 20 and a 17-pixel line give a top of 1.
  cairo_move_to(cr.get(), 0, (height - logical.height) / 2);
  pango_cairo_show_layout(cr.get(), layout.get());
  // Flushing finishes Cairo's pending drawing before the pixels are read directly.
  cairo_surface_flush(surface.get());

  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  if (data == nullptr) return coverage;
  // Cairo may pad each row, so the stride can exceed width; rows are copied one at a time into the
  // packed buffer.
  for (int row = 0; row < height; ++row) {
    std::memcpy(&coverage[static_cast<std::size_t>(row) * width],
                data + static_cast<std::size_t>(row) * stride, static_cast<std::size_t>(width));
  }
  return coverage;
}

}  // namespace kilu::overlay
