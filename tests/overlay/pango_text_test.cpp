// The real overlay font: checks that hold for any sans-serif face the system falls back to.
#include "overlay/pango_text.h"

#include <gtest/gtest.h>

namespace kilu::overlay {
namespace {

struct Ink {
  int left = -1, right = -1, top = -1, bottom = -1;  // inclusive; -1 when nothing is drawn
};

Ink ink(const std::vector<std::uint8_t>& coverage, int width) {
  Ink box;
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    if (coverage[i] == 0) continue;
    int x = static_cast<int>(i) % width, y = static_cast<int>(i) / width;
    box.left = box.left < 0 ? x : std::min(box.left, x);
    box.right = std::max(box.right, x);
    box.top = box.top < 0 ? y : std::min(box.top, y);
    box.bottom = std::max(box.bottom, y);
  }
  return box;
}

TEST(OverlayFont, MeasuresGrowWithTextAndSize) {
  PangoTextRenderer text;
  const int label = measure_text(text, "Participantes", 11);
  EXPECT_GT(label, 40);
  EXPECT_LT(label, 120);
  EXPECT_GT(measure_text(text, "Participantes da sala", 11), label);
  const double ratio = static_cast<double>(measure_text(text, "Participantes", 22)) / label;
  EXPECT_GT(ratio, 1.6);
  EXPECT_LT(ratio, 2.4);
  EXPECT_EQ(measure_text(text, "", 11), 0);
  EXPECT_GT(measure_text(text, "é", 18), 1);
}

TEST(OverlayFont, DrawsOneLineLeftAlignedAndCentredInItsBox) {
  PangoTextRenderer text;
  const int width = 160, height = 30;
  auto coverage = text.render_text("Transmissão\nao vivo", width, height, 12);
  ASSERT_EQ(coverage.size(), static_cast<std::size_t>(width * height));
  Ink box = ink(coverage, width);
  ASSERT_GE(box.left, 0) << "nothing drawn";
  EXPECT_LE(box.left, 3);
  EXPECT_LT(box.bottom - box.top, 20);  // a single line
  EXPECT_NEAR((box.top + box.bottom) / 2.0, height / 2.0, 4);
}

TEST(OverlayFont, TextTooWideForItsBoxEndsInAnEllipsis) {
  PangoTextRenderer text;
  const std::string word = "Compartilhamento";
  const int width = 60, height = 20;
  ASSERT_GT(measure_text(text, word, 12), width);
  auto cut = text.render_text(word, width, height, 12);
  EXPECT_GE(ink(cut, width).left, 0);
  // The cut text is drawn exactly as some beginning of the word followed by "…".
  bool found = false;
  for (std::size_t keep = 0; keep < word.size() && !found; ++keep) {
    found = text.render_text(word.substr(0, keep) + "…", width, height, 12) == cut;
  }
  EXPECT_TRUE(found);
  // A text that fits is not cut.
  EXPECT_NE(text.render_text("Compartilhar", 200, height, 12),
            text.render_text("Compartilh…", 200, height, 12));
}

}  // namespace
}  // namespace kilu::overlay
