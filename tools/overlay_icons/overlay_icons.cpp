// Draws the overlay's fourteen icons and writes their coverage masks as C++ source.
//
//   kilu-overlay-icons OUTPUT.cpp [--sheet SHEET.pgm]
//
// Each icon is a set of rounded strokes on a 24 x 24 design grid (stroke width 2, round caps and
// joins), rendered by its signed distance with 4 x 4 subsamples per pixel into one mask for every
// size from 12 to 36 pixels, smallest first. The optional sheet shows every mask for a look.
// The icon order here is the order of `Glyph` in src/overlay/glyphs.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kGrid = 24.0;
constexpr double kHalfStroke = 1.0;
constexpr int kMinSize = 12;
constexpr int kMaxSize = 36;
constexpr int kSubsamples = 4;

struct Point {
  double x, y;
};

double segment_distance(Point p, Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// One step of an icon: a stroke is added to the shape; a cut clears a band around a segment
// from everything added before it (the gap beside a slash).
struct Step {
  enum Kind { stroke, cut } kind;
  std::vector<Point> points;  // a polyline; a cut uses the first two points
  double half_width;
};

class Icon {
 public:
  Icon& polyline(std::vector<Point> points, bool closed = false) {
    if (closed && !points.empty()) points.push_back(points.front());
    steps_.push_back({Step::stroke, std::move(points), kHalfStroke});
    return *this;
  }
  Icon& line(Point a, Point b) { return polyline({a, b}); }
  // Elliptical arc from angle a0 to a1 in degrees (y grows downwards, 0 degrees points right).
  Icon& arc(Point c, double rx, double ry, double a0, double a1) {
    std::vector<Point> points;
    int steps = std::max(8, static_cast<int>(std::abs(a1 - a0) / 4));
    for (int i = 0; i <= steps; ++i) {
      double a = (a0 + (a1 - a0) * i / steps) * kPi / 180;
      points.push_back({c.x + rx * std::cos(a), c.y + ry * std::sin(a)});
    }
    return polyline(std::move(points));
  }
  Icon& circle(Point c, double r) { return arc(c, r, r, 0, 360); }
  Icon& rounded_rect(double x, double y, double w, double h, double r) {
    std::vector<Point> points;
    auto corner = [&](double cx, double cy, double from) {
      for (int i = 0; i <= 6; ++i) {
        double a = (from + 90.0 * i / 6) * kPi / 180;
        points.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
      }
    };
    corner(x + w - r, y + r, -90);
    corner(x + w - r, y + h - r, 0);
    corner(x + r, y + h - r, 90);
    corner(x + r, y + r, 180);
    return polyline(std::move(points), true);
  }
  // A slash from a to b with a clear gap on both sides of it.
  Icon& slash(Point a, Point b) {
    steps_.push_back({Step::cut, {a, b}, kHalfStroke + 1.4});
    return line(a, b);
  }

  // Signed distance (design units) from p to the icon's ink; negative inside.
  double distance(Point p) const {
    double d = 1e9;
    for (const Step& step : steps_) {
      double nearest = 1e9;
      for (std::size_t i = 0; i + 1 < step.points.size(); ++i) {
        nearest = std::min(nearest, segment_distance(p, step.points[i], step.points[i + 1]));
      }
      if (step.kind == Step::stroke) {
        d = std::min(d, nearest - step.half_width);
      } else {
        d = std::max(d, step.half_width - nearest);
      }
    }
    return d;
  }

 private:
  std::vector<Step> steps_;
};

Icon eye() {
  Icon icon;
  // The outline: two circular arcs through (2, 12), (22, 12) and (12, 5) or (12, 19).
  double r = (100.0 + 49.0) / 14.0;
  double half = std::asin(10.0 / r) * 180 / kPi;
  icon.arc({12, 5 + r}, r, r, -90 - half, -90 + half);
  icon.arc({12, 19 - r}, r, r, 90 - half, 90 + half);
  icon.circle({12, 12}, 3);
  return icon;
}

Icon monitor() {
  Icon icon;
  icon.rounded_rect(2, 3, 20, 14, 2).line({12, 17}, {12, 21}).line({8, 21}, {16, 21});
  return icon;
}

Icon camera() {
  Icon icon;
  icon.rounded_rect(2, 6, 14, 12, 2).polyline({{16, 10.5}, {22, 7}, {22, 17}, {16, 13.5}});
  return icon;
}

Icon camera_off() {
  Icon icon = camera();
  icon.slash({2, 2}, {22, 22});
  return icon;
}

Icon chevron(std::vector<Point> points) {
  Icon icon;
  icon.polyline(std::move(points));
  return icon;
}

Icon grid() {
  Icon icon;
  icon.rounded_rect(3, 3, 7, 7, 1.5).rounded_rect(14, 3, 7, 7, 1.5);
  icon.rounded_rect(3, 14, 7, 7, 1.5).rounded_rect(14, 14, 7, 7, 1.5);
  return icon;
}

Icon circular_arrow() {
  Icon icon;
  // Most of a circle, open at the upper left, with the head at its upper-left end.
  icon.arc({12, 12}, 9, 9, -140, 180);
  icon.polyline({{3, 3.5}, {3, 9}, {8.5, 9}});
  return icon;
}

Icon cross() {
  Icon icon;
  icon.line({6, 6}, {18, 18}).line({18, 6}, {6, 18});
  return icon;
}

Icon gear() {
  Icon icon;
  std::vector<Point> outline;
  auto at = [](double r, double degrees) {
    double a = degrees * kPi / 180;
    return Point{12 + r * std::cos(a), 12 + r * std::sin(a)};
  };
  for (int tooth = 0; tooth < 8; ++tooth) {
    double a = tooth * 45.0 - 90;
    outline.push_back(at(7.2, a - 16));
    outline.push_back(at(9.8, a - 9));
    outline.push_back(at(9.8, a + 9));
    outline.push_back(at(7.2, a + 16));
    for (int i = 1; i < 3; ++i) outline.push_back(at(7.2, a + 16 + 13.0 * i / 3));
  }
  icon.polyline(std::move(outline), true);
  icon.circle({12, 12}, 2.8);
  return icon;
}

Icon push_pin() {
  Icon icon;
  icon.polyline({{9, 3.5}, {15, 3.5}, {14.5, 10}, {18, 14}, {6, 14}, {9.5, 10}}, true);
  icon.line({12, 14}, {12, 21.5});
  return icon;
}

Icon eye_off() {
  Icon icon = eye();
  icon.slash({3, 3}, {21, 21});
  return icon;
}

Icon people() {
  Icon icon;
  icon.circle({9, 8}, 3.6);
  icon.arc({9, 21}, 6.5, 6, 180, 360);
  icon.arc({16, 7.6}, 3.2, 3.2, -70, 90);
  icon.arc({16.5, 21}, 5.5, 6.5, -70, 0);
  return icon;
}

// The order of `Glyph`: monitor, camera, crossed-out camera, downward chevron, grid, circular
// arrow, cross, gear, push pin, crossed-out eye, two people, left chevron, right chevron, eye.
std::vector<Icon> all_icons() {
  return {
      monitor(),
      camera(),
      camera_off(),
      chevron({{6, 9}, {12, 15}, {18, 9}}),
      grid(),
      circular_arrow(),
      cross(),
      gear(),
      push_pin(),
      eye_off(),
      people(),
      chevron({{15, 6}, {9, 12}, {15, 18}}),
      chevron({{9, 6}, {15, 12}, {9, 18}}),
      eye(),
  };
}

std::vector<std::uint8_t> render(const Icon& icon, int size) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(size) * size);
  double units_per_pixel = kGrid / size;
  double sub = 1.0 / kSubsamples;
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      // Pixels whose centre lies more than a pixel from the edge are wholly in or out.
      Point centre{(column + 0.5) * units_per_pixel, (row + 0.5) * units_per_pixel};
      double centre_distance = icon.distance(centre) / units_per_pixel;
      if (centre_distance > 1.0 || centre_distance < -1.0) {
        mask[static_cast<std::size_t>(row) * size + column] = centre_distance < 0 ? 255 : 0;
        continue;
      }
      double total = 0;
      for (int sy = 0; sy < kSubsamples; ++sy) {
        for (int sx = 0; sx < kSubsamples; ++sx) {
          Point p{(column + (sx + 0.5) * sub) * units_per_pixel, (row + (sy + 0.5) * sub) * units_per_pixel};
          // Coverage of one subsample from its distance, measured in subsample widths.
          double d = icon.distance(p) / (units_per_pixel * sub);
          total += std::clamp(0.5 - d, 0.0, 1.0);
        }
      }
      mask[static_cast<std::size_t>(row) * size + column] =
          static_cast<std::uint8_t>(std::lround(255.0 * total / (kSubsamples * kSubsamples)));
    }
  }
  return mask;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--sheet")) {
    std::cerr << "usage: kilu-overlay-icons OUTPUT.cpp [--sheet SHEET.pgm]\n";
    return 2;
  }
  std::vector<Icon> icons = all_icons();
  std::vector<std::vector<std::uint8_t>> glyphs;
  for (const Icon& icon : icons) {
    std::vector<std::uint8_t> bytes;
    for (int size = kMinSize; size <= kMaxSize; ++size) {
      auto mask = render(icon, size);
      bytes.insert(bytes.end(), mask.begin(), mask.end());
    }
    glyphs.push_back(std::move(bytes));
  }

  std::ofstream out(argv[1], std::ios::binary);
  out << "// Generated by tools/overlay_icons (kilu-overlay-icons) at build time; do not edit.\n"
      << "#include <cstdint>\n\nnamespace kilu::overlay::detail {\n\n"
      << "extern const std::uint8_t kGlyphMasks[" << glyphs.size() << "][" << glyphs[0].size() << "];\n"
      << "const std::uint8_t kGlyphMasks[" << glyphs.size() << "][" << glyphs[0].size() << "] = {\n";
  for (const auto& bytes : glyphs) {
    out << "{";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      out << static_cast<int>(bytes[i]) << (i % 32 == 31 ? ",\n" : ",");
    }
    out << "},\n";
  }
  out << "};\n\n}  // namespace kilu::overlay::detail\n";
  if (!out.flush()) {
    std::cerr << "kilu-overlay-icons: cannot write " << argv[1] << "\n";
    return 1;
  }

  if (argc == 4) {
    // One row per size, one column per icon, each cell 38 pixels square.
    const int cell = kMaxSize + 2;
    const int width = cell * static_cast<int>(icons.size());
    const int height = cell * (kMaxSize - kMinSize + 1);
    std::vector<std::uint8_t> sheet(static_cast<std::size_t>(width) * height, 0);
    for (std::size_t g = 0; g < icons.size(); ++g) {
      std::size_t offset = 0;
      for (int size = kMinSize; size <= kMaxSize; ++size) {
        int top = (size - kMinSize) * cell;
        for (int row = 0; row < size; ++row) {
          for (int column = 0; column < size; ++column) {
            sheet[static_cast<std::size_t>(top + row) * width + g * cell + column] =
                glyphs[g][offset + static_cast<std::size_t>(row) * size + column];
          }
        }
        offset += static_cast<std::size_t>(size) * size;
      }
    }
    std::ofstream pgm(argv[3], std::ios::binary);
    pgm << "P5\n" << width << " " << height << "\n255\n";
    pgm.write(reinterpret_cast<const char*>(sheet.data()), static_cast<std::streamsize>(sheet.size()));
    if (!pgm.flush()) {
      std::cerr << "kilu-overlay-icons: cannot write " << argv[3] << "\n";
      return 1;
    }
  }
  return 0;
}
