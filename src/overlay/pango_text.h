// The overlay font through Pango and Cairo: "Segoe UI" at medium weight, which fontconfig
// replaces with the system's sans-serif face where it is not installed, rendered with greyscale
// anti-aliasing into an 8-bit coverage image.
#pragma once

#include <memory>

#include "overlay/text.h"

namespace kilu::overlay {

// Owns its own font map and context, so it may live on any one thread (the overlay thread).
class PangoTextRenderer : public TextRenderer {
 public:
  PangoTextRenderer();
  ~PangoTextRenderer() override;
  PangoTextRenderer(const PangoTextRenderer&) = delete;
  PangoTextRenderer& operator=(const PangoTextRenderer&) = delete;

  int text_width(std::string_view text, int px) override;
  std::vector<std::uint8_t> render_text(std::string_view text, int width, int height, int px) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kilu::overlay
