// A deterministic stand-in for the overlay font, so painted panels can be compared with fixed
// images: every character is a block of a fixed advance (0.6 of the font size), lower-case
// letters shorter than the rest, a space is blank and "…" is three dots. It wraps nothing and
// ends a text that does not fit with "…", as the real renderer does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "overlay/text.h"

namespace kilu::overlay::testing {

class FakeTextRenderer : public TextRenderer {
 public:
  int text_width(std::string_view text, int px) override {
    return static_cast<int>(code_points(text).size()) * advance(px);
  }

  std::vector<std::uint8_t> render_text(std::string_view text, int width, int height, int px) override {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height, 0);
    std::vector<char32_t> chars = code_points(text);
    const int a = advance(px);
    if (static_cast<int>(chars.size()) * a > width) {
      std::size_t keep = 0;
      while (static_cast<int>(keep + 2) * a <= width && keep + 1 < chars.size()) ++keep;
      chars.resize(keep);
      chars.push_back(U'…');
    }
    const int line = px + px / 4;
    const int baseline = (height - line) / 2 + line - px / 4;
    auto put = [&](int x, int y, std::uint8_t v) {
      if (x >= 0 && y >= 0 && x < width && y < height) out[static_cast<std::size_t>(y) * width + x] = v;
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const int left = static_cast<int>(i) * a;
      const char32_t c = chars[i];
      if (c == U' ') continue;
      if (c == U'…') {
        const int dot = std::max(1, a / 4);
        for (int d = 0; d < 3; ++d) {
          for (int y = baseline - dot; y < baseline; ++y) {
            for (int x = 0; x < dot; ++x) put(left + d * (a / 3) + x, y, 255);
          }
        }
        continue;
      }
      const int cap = px * 7 / 10;
      const int tall = (c >= U'a' && c <= U'z') ? cap * 3 / 4 : cap;
      for (int y = baseline - tall; y < baseline; ++y) {
        for (int x = 0; x < a - 1; ++x) put(left + x, y, x == 0 ? 128 : 255);
      }
    }
    return out;
  }

 private:
  static int advance(int px) { return std::max(2, (px * 3 + 2) / 5); }

  static std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
      unsigned char lead = static_cast<unsigned char>(text[i]);
      int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      char32_t c = length == 1 ? lead : lead & (0x7F >> length);
      for (int k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
      out.push_back(c);
      i += length;
    }
    return out;
  }
};

}  // namespace kilu::overlay::testing
