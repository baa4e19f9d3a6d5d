#include "overlay/paint.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kilu::overlay {
namespace {

int ceil_int(double value) {
  return static_cast<int>(std::ceil(value));
}
int round_int(double value) {
  return static_cast<int>(std::lround(value));
}

// Height of the strip below a panel in editing mode.
int strip_height(double s) {
  return ceil_int(32 * s);
}

std::string first_character(std::string_view text) {
  if (text.empty()) return {};
  std::size_t length = 1;
  while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
  return std::string(text.substr(0, length));
}

bool hovered(const Hover& hover, int window, int index) {
  return hover.window == window && hover.index == index;
}

// A 32 x 32 RGBA avatar in a u x u circle, nearest-neighbour, with an anti-aliased edge.
void draw_avatar(Canvas& canvas, const std::string& rgba, double left, double top, double u) {
  const int size = ceil_int(u);
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      double coverage = std::clamp(u / 2 + 0.5 - std::hypot(j + 0.5 - u / 2, i + 0.5 - u / 2), 0.0, 1.0);
      if (coverage <= 0) continue;
      int row = std::min(static_cast<int>(i * 32 / u), 31);
      int column = std::min(static_cast<int>(j * 32 / u), 31);
      const auto* p = reinterpret_cast<const unsigned char*>(rgba.data()) + (row * 32 + column) * 4;
      Colour colour{p[0], p[1], p[2], static_cast<std::uint8_t>(coverage * p[3])};
      blend_pixel(canvas, static_cast<int>(left + j), static_cast<int>(top + i), colour);
    }
  }
}

// The participants list: one row per shown person, avatar then pill.
Canvas paint_participants_list(const PaintState& state, const ParticipantsGeometry& geometry, double s,
                               TextRenderer& text) {
  Canvas canvas(geometry.content_w, geometry.content_h);
  const Config& config = state.config;
  const double u = config.avatarSize;
  for (int k = 0; k < geometry.n; ++k) {
    const Person& person = state.room.people[static_cast<std::size_t>(k)];
    const double yk = k * (u + 10);
    const double ck = yk + u / 2;
    if (auto avatar = decode_avatar(person.avatar)) {
      draw_avatar(canvas, *avatar, 1 * s, yk * s, u * s);
    } else {
      fill_round_rect(canvas, 1 * s, yk * s, u * s, u * s, u * s / 2, rgb(0x417069));
      std::string initial = first_character(person.name);
      int width = measure_text(text, initial, 18 * s);
      draw_text(canvas, text, initial, (u * s - width) / 2 + 1 * s, (yk + 3) * s, width, (u - 4) * s, 18 * s,
                rgb(0xffffff));
    }
    PillSize pill = measure_participant_pill(person, config.names, s, text);
    if (pill.width != 0) {
      fill_round_rect(canvas, (1 + u + 7) * s, (ck - 13) * s, pill.width, 26 * s, 13 * s, rgb(0x12151c, 148));
    }
    double cursor = (1 + u + 17) * s;
    const bool marked = person.screen || person.watching;
    if (config.names) {
      draw_text(canvas, text, person.name, cursor, (ck - 10) * s, pill.text_w, 20 * s, 12 * s, rgb(0xf6f8fc));
      cursor += pill.text_w + (marked ? 7 * s : 0);
    }
    const Colour mark = rgb(0xd7e1eb, 200);
    if (person.screen) {
      draw_glyph(canvas, cursor, (ck - 7) * s, 14 * s, Glyph::monitor, mark);
      cursor += 21 * s;
    }
    if (person.watching) draw_glyph(canvas, cursor, (ck - 7) * s, 14 * s, Glyph::eye, mark);
  }
  return canvas;
}

// The dashed outline just inside the rounded edge of a panel: a one-DIP band, dashes of 5 DIP
// along each edge.
void draw_dashed_outline(Canvas& canvas, int width, int height, double s) {
  const Colour dash = rgb(0x9aa0ab, 88);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const double cx = column + 0.5, cy = row + 0.5;
      double qx = std::abs(cx - width / 2.0) - width / 2.0 + 10 * s;
      double qy = std::abs(cy - height / 2.0) - height / 2.0 + 10 * s;
      double distance =
          std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - 10 * s;
      if (distance < -1 * s || distance > 0) continue;
      const bool side = std::min(cx, width - cx) < std::min(cy, height - cy);
      const int p = side ? row : column;
      if (static_cast<int>(p / (5 * s)) % 2 == 0) blend_pixel(canvas, column, row, dash);
    }
  }
}

}  // namespace

double overlay_scale(unsigned dpi) {
  return std::clamp(std::max(dpi, 96u) / 96.0, 1.0, 3.0);
}

std::string resolution_label(std::uint32_t resolution) {
  return resolution == 2160 ? std::string("4K") : std::to_string(resolution) + "p";
}

PillSize measure_participant_pill(const Person& person, bool names, double s, TextRenderer& text) {
  const int marks = (person.screen ? 1 : 0) + (person.watching ? 1 : 0);
  const double mark_w = marks == 0 ? 0 : marks == 1 ? 14 : 35;
  if (!names) return {marks == 0 ? 0 : 20 * s + mark_w * s, 0};
  const double text_w = std::min<double>(measure_text(text, person.name, 12 * s), 360 * s);
  return {20 * s + text_w + (marks > 0 ? 7 * s : 0) + mark_w * s, text_w};
}

ParticipantsGeometry participants_panel_size(const Config& config, const Room& room, double s,
                                             TextRenderer& text) {
  ParticipantsGeometry g;
  const double u = config.avatarSize;
  g.n = static_cast<int>(std::min<std::uint64_t>(room.people.size(), config.maxPeople));
  if (g.n > 0) {
    double widest = 0;
    for (int k = 0; k < g.n; ++k) {
      PillSize pill =
          measure_participant_pill(room.people[static_cast<std::size_t>(k)], config.names, s, text);
      widest = std::max(widest, 8 * s + (u * s + 2) + pill.width);
    }
    g.content_w = std::max(ceil_int(widest), 1);
  }
  g.content_h = ceil_int(std::max(g.n, 1) * (u + 10) * s);
  g.body_h = ceil_int(std::max(24 * s + g.n * (u + 10) * s, 104 * s));
  g.dx = round_int(12 * s - 1);
  g.dy =
      g.n == 0 ? round_int(g.body_h / 2.0) : round_int((g.body_h - (g.n * u * s + (g.n - 1) * 10 * s)) / 2);
  g.edit_w = std::max(2 * g.dx + g.content_w, ceil_int(240 * s));
  g.edit_h = g.body_h + strip_height(s);
  return g;
}

Canvas paint_participants_panel(const PaintState& state, double s, TextRenderer& text) {
  const ParticipantsGeometry g = participants_panel_size(state.config, state.room, s, text);
  Canvas canvas = paint_participants_list(state, g, s, text);
  if (state.editing) {
    Canvas body(g.edit_w, g.body_h);
    composite_layer(body, canvas, g.dx, g.dy);
    if (state.room.people.empty()) {
      const std::string_view hint = "Os participantes aparecem aqui";
      int width = measure_text(text, hint, 12 * s);
      draw_text(body, text, hint, (g.edit_w - width) / 2.0, (g.body_h - 24 * s) / 2, width + 1, 24 * s,
                12 * s, rgb(0x9aa2b1));
    }
    canvas = std::move(body);
  }
  finish_panel_canvas(canvas, kParticipantsWindow, state.config, state.editing, s, state.hover, text);
  return canvas;
}

void finish_panel_canvas(Canvas& canvas, int window, const Config& config, bool editing, double s,
                         Hover hover, TextRenderer& text) {
  fade_canvas(canvas, std::min<std::uint8_t>(config.opacity, 230));
  if (!editing) return;

  const int width = canvas.width();
  const int old_height = canvas.height();
  Canvas framed(width, old_height + strip_height(s));
  composite_layer(framed, canvas, 0, 0);
  draw_dashed_outline(framed, width, old_height, s);

  // The label pill, as wide for both panels.
  const double t = old_height + 6 * s;
  const double label_w =
      (std::max(measure_text(text, "Participantes", 11), measure_text(text, "Transmissão", 11)) + 18) * s;
  fill_round_rect(framed, 0, t, label_w, 22 * s, 11 * s, rgb(0x181a1f));
  const std::string_view label = window == kParticipantsWindow ? "Participantes" : "Transmissão";
  int label_width = measure_text(text, label, 11 * s);
  draw_text(framed, text, label, (label_w - label_width) / 2, t + 2 * s, label_width + 1, 18 * s, 11 * s,
            rgb(0xc4c8d2));

  struct Button {
    int index;
    Glyph glyph;
    bool toggle;
    bool on;
  };
  std::vector<Button> buttons;
  if (window == kParticipantsWindow) {
    buttons = {{11, Glyph::gear, false, false}, {9, Glyph::push_pin, true, config.roster}};
  } else {
    buttons = {{11, Glyph::gear, false, false},
               {10, Glyph::push_pin, true, config.preview},
               {12, Glyph::chevron_left, false, false},
               {13, Glyph::chevron_right, false, false}};
  }
  double bx = label_w + 5 * s;
  for (const Button& button : buttons) {
    fill_round_rect(framed, bx, t, 22 * s, 22 * s, 11 * s,
                    hovered(hover, window, button.index) ? rgb(0x2f333c) : rgb(0x181a1f));
    draw_glyph(framed, bx + 4 * s, t + 4 * s, 14 * s, button.glyph,
               button.toggle && button.on ? rgb(0x66d699) : rgb(0xa6adbb));
    bx += 26 * s;
  }
  canvas = std::move(framed);
}

void draw_empty_state(Canvas& canvas, std::string_view text_line, double s, TextRenderer& text) {
  const double c = (canvas.height() - 56 * s) / 2;
  draw_glyph(canvas, (canvas.width() - 24 * s) / 2, c, 24 * s, Glyph::monitor, rgb(0x8e97a9, 190));
  int width = measure_text(text, text_line, 12 * s);
  draw_text(canvas, text, text_line, (canvas.width() - width) / 2.0, c + 36 * s, width + 1, 20 * s, 12 * s,
            rgb(0x99a4b4, 240));
}

Canvas paint_pinned_panel(const PaintState& state, double s, TextRenderer& text) {
  const int w = static_cast<int>(320 * s);
  const int h0 = static_cast<int>(28 * s);
  const int h = static_cast<int>(180 * s) + h0;
  Canvas canvas(w, h);
  const Config& config = state.config;
  if (config.preview) {
    fill_round_rect(canvas, 0, 0, w, h, 10 * s, rgb(0x11151c, 245));
    std::string title = "Transmissão";
    for (const Source& source : state.room.sources) {
      if (source.id == config.selected) {
        title = source.name;
        break;
      }
    }
    draw_text(canvas, text, title, 11 * s, 4 * s, 298 * s, 20 * s, 12 * s, rgb(0xdde3ed));
    const PreviewFrame* frame = state.frame;
    if (frame == nullptr || frame->width == 0 || frame->height == 0 ||
        frame->rgba.size() != static_cast<std::size_t>(frame->width) * frame->height * 4) {
      draw_empty_state(canvas, "Aguardando transmissão", s, text);
    } else {
      // Fit the frame in the area below the header, keeping its aspect. The scale factor is kept
      // as the fraction area / frame along the tighter side, so a fitting frame fills it exactly.
      const std::int64_t fw = frame->width, fh = frame->height;
      const std::int64_t area_w = w, area_h = h - h0;
      const bool height_bound = area_h * fw <= area_w * fh;
      const std::int64_t num = height_bound ? area_h : area_w;
      const std::int64_t den = height_bound ? fh : fw;
      const int dw = static_cast<int>(fw * num / den);
      const int dh = static_cast<int>(fh * num / den);
      if (dw > 0 && dh > 0) {
        const int top = h0 + (h - h0 - dh) / 2;
        const int left = (w - dw) / 2;
        const auto* rgba = reinterpret_cast<const unsigned char*>(frame->rgba.data());
        for (int i = 0; i < dh; ++i) {
          const std::int64_t row = std::min<std::int64_t>(i * den / num, fh - 1);
          for (int j = 0; j < dw; ++j) {
            const std::int64_t column = std::min<std::int64_t>(j * den / num, fw - 1);
            const unsigned char* p = rgba + (row * fw + column) * 4;
            if (!canvas.contains(left + j, top + i)) continue;
            std::uint8_t* d = canvas.pixel(left + j, top + i);
            d[0] = p[2];
            d[1] = p[1];
            d[2] = p[0];
            d[3] = 255;
          }
        }
      }
    }
  } else {
    draw_empty_state(canvas, "Fixe uma tela da sua sala", s, text);
  }
  // Round the corners of everything drawn.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double coverage = round_rect_coverage(0, 0, w, h, 10 * s, x + 0.5, y + 0.5);
      if (coverage >= 1) continue;
      std::uint8_t* p = canvas.pixel(x, y);
      for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(p[i] * coverage);
    }
  }
  finish_panel_canvas(canvas, kPinnedWindow, config, state.editing, s, state.hover, text);
  return canvas;
}

Canvas paint_overlay_toolbar(const PaintState& state, double s, TextRenderer& text) {
  const Controls& controls = state.room.controls;
  const bool usable = controls.ready && !controls.busy;
  const Hover& hover = state.hover;
  auto is_hovered = [&](int index) { return hovered(hover, kToolbarWindow, index); };

  std::string tooltip;
  if (hover.window == kToolbarWindow) {
    switch (hover.index) {
      case 0:
        tooltip = controls.screen ? "Parar de compartilhar" : "Compartilhar uma tela";
        break;
      case 1:
        tooltip = controls.camera ? "Parar câmera" : "Mostrar câmera";
        break;
      case 2:
        tooltip = "Qualidade da transmissão";
        break;
      case 3:
        tooltip = "Participantes e miniatura";
        break;
      case 4:
        tooltip = "Redefinir posições";
        break;
      case 5:
        tooltip = "Concluir ajuste · Esc";
        break;
      default:
        break;
    }
  }
  const double height = state.open_menu == OpenMenu::quality        ? 242
                        : state.open_menu == OpenMenu::participants ? 180
                        : !tooltip.empty()                          ? 86
                                                                    : 56;
  Canvas canvas(ceil_int(456 * s), ceil_int(height * s));

  // Every call below takes DIP and scales them here.
  auto rect = [&](double x, double y, double w, double h, double r, Colour colour) {
    fill_round_rect(canvas, x * s, y * s, w * s, h * s, r * s, colour);
  };
  auto glyph = [&](double x, double y, double size, Glyph g, Colour colour) {
    draw_glyph(canvas, x * s, y * s, size * s, g, colour);
  };
  auto label = [&](std::string_view line, double x, double y, double w, double h, double px, Colour colour) {
    draw_text(canvas, text, line, x * s, y * s, w * s, h * s, px * s, colour);
  };

  rect(0, 0, 456, 56, 13, rgb(0x30333a));
  rect(1, 1, 454, 54, 12, rgb(0x101217));
  rect(8, 8, 194, 40, 8, rgb(0x171a20));

  struct Pill {
    int index;
    double x, width;
    bool on;
    Glyph glyph;
    std::string title, status;
  };
  const Pill pills[] = {
      {0, 8, 162, controls.screen, Glyph::monitor, controls.screen ? "Transmitindo" : "Compartilhar",
       resolution_label(controls.resolution) + " · " + std::to_string(controls.fps) + " FPS"},
      {1, 218, 116, controls.camera, controls.camera ? Glyph::camera_off : Glyph::camera, "Câmera",
       controls.camera ? "Ativa" : "Desligada"},
  };
  for (const Pill& pill : pills) {
    const Colour back = is_hovered(pill.index) && usable ? rgb(0x22272d) : rgb(0x171a20);
    rect(pill.x, 8, pill.width, 40, 8, back);
    if (pill.index == 0) rect(162, 8, 8, 40, 0, back);
    rect(pill.x + 6, 14, 28, 28, 7, pill.on ? rgb(0x17432e) : rgb(0x22262e));
    glyph(pill.x + 10, 18, 20, pill.glyph, pill.on ? rgb(0x67df9c) : usable ? rgb(0xc5cbd6) : rgb(0x696f7a));
    label(pill.title, pill.x + 42, 10, pill.width - 46, 19, 12, usable ? rgb(0xe1e6ef) : rgb(0x808692));
    label(pill.status, pill.x + 42, 28, pill.width - 46, 15, 10, rgb(0x8a94a1));
  }

  // The quality button joined to the screen pill.
  const bool quality_open = state.open_menu == OpenMenu::quality;
  if (quality_open || is_hovered(2)) {
    const Colour back = quality_open ? rgb(0x17402e) : rgb(0x22272d);
    rect(172, 8, 30, 40, 8, back);
    rect(172, 8, 8, 40, 0, back);
  }
  rect(170, 18, 1, 20, 0, rgb(0x313640));
  glyph(178, 20, 18, Glyph::chevron_down, quality_open ? rgb(0x66da9b) : rgb(0xb4bac5));
  rect(209, 16, 1, 24, 0, rgb(0x31353e));

  const struct {
    int index;
    double x;
    Glyph glyph;
  } buttons[] = {{3, 344, Glyph::grid}, {4, 380, Glyph::circular_arrow}, {5, 416, Glyph::cross}};
  for (const auto& button : buttons) {
    Colour colour = rgb(0xb4bac5);
    if (button.index == 3 && state.open_menu == OpenMenu::participants) {
      rect(button.x, 12, 32, 32, 7, rgb(0x17402e));
      colour = rgb(0x66da9b);
    } else if (is_hovered(button.index)) {
      rect(button.x, 12, 32, 32, 7, button.index == 5 ? rgb(0x411f25) : rgb(0x25282f));
    }
    glyph(button.x + 7, 19, 18, button.glyph, colour);
  }

  if (quality_open) {
    rect(8, 66, 300, 168, 11, rgb(0x30333a));
    rect(9, 67, 298, 166, 10, rgb(0x121419));
    glyph(22, 80, 17, Glyph::gear, rgb(0x9ba6b6));
    label("Qualidade da tela", 47, 78, 230, 22, 13, rgb(0xe5eaf2));
    label("RESOLUÇÃO", 22, 108, 265, 14, 9, rgb(0x8f98a8));
    label("QUADROS POR SEGUNDO", 22, 169, 265, 14, 9, rgb(0x8f98a8));
    const struct {
      int index;
      double y;
      std::uint32_t values[4];
      std::uint32_t current;
      bool fps;
    } rows[] = {{6, 126, {720, 1080, 1440, 2160}, controls.resolution, false},
                {7, 187, {15, 30, 60, 120}, controls.fps, true}};
    for (const auto& row : rows) {
      for (int c = 0; c < 4; ++c) {
        const std::uint32_t value = row.values[c];
        const double x = 22 + 65 * c;
        const bool current = value == row.current;
        const bool hot = is_hovered(row.index) && hover.value == value;
        rect(x, row.y, 59, 32, 7, current ? rgb(0x183f2e) : hot ? rgb(0x2a2e37) : rgb(0x1d2028));
        const std::string item = row.fps ? std::to_string(value) : resolution_label(value);
        const int w = measure_text(text, item, 11 * s);
        draw_text(canvas, text, item, x * s + (59 * s - w) / 2, (row.y + 7) * s, w + 2, 18 * s, 11 * s,
                  !usable   ? rgb(0x666e7b)
                  : current ? rgb(0x71e7a6)
                            : rgb(0xd6dde8));
      }
    }
  }

  if (state.open_menu == OpenMenu::participants) {
    rect(248, 66, 200, 106, 11, rgb(0x30333a));
    rect(249, 67, 198, 104, 10, rgb(0x121419));
    const struct {
      int index;
      const char* name;
      double y;
      Glyph glyph;
      bool on;
    } rows[] = {{9, "Participantes", 80, Glyph::people, state.config.roster},
                {10, "Miniatura", 124, Glyph::monitor, state.config.preview}};
    for (const auto& row : rows) {
      if (is_hovered(row.index)) rect(256, row.y, 184, 40, 7, rgb(0x20242b));
      glyph(266, row.y + 11, 18, row.glyph, rgb(0xaab5c3));
      label(row.name, 292, row.y + 8, 115, 24, 12, rgb(0xe2e8f1));
      if (row.on) {
        glyph(415, row.y + 12, 16, Glyph::push_pin, rgb(0x67df9c));
      } else {
        glyph(415, row.y + 12, 16, Glyph::eye_off, rgb(0x6d7787));
      }
    }
  }

  if (state.open_menu == OpenMenu::none && !tooltip.empty()) {
    const double w = std::min(measure_text(text, tooltip, 11 * s) + 20 * s, 440 * s);
    const double left = (456 * s - w) / 2;
    fill_round_rect(canvas, left, 64 * s, w, 22 * s, 6 * s, rgb(0x121419));
    draw_text(canvas, text, tooltip, left + 10 * s, 66 * s, w - 20 * s, 18 * s, 11 * s, rgb(0xbec7d4));
  }
  return canvas;
}

ScreenPoint place_pinned_panel(Config& config, int width, int height, double s, const WorkAreaAt& work_area) {
  const int strip = strip_height(s);
  if (config.previewY == -1) config.previewY = work_area(config.x, config.y).bottom - height - strip - 24;
  const ScreenRect r = work_area(config.previewX, config.previewY);
  const int left = std::clamp(config.previewX, r.left, std::max(r.left, r.right - width));
  const int top = std::clamp(config.previewY, r.top, std::max(r.top, r.bottom - height - strip));
  config.previewX = left;
  config.previewY = top;
  return {left, top};
}

ScreenPoint place_overlay_toolbar(const ScreenRect& area, int canvas_width, double s) {
  const int d = (area.right - area.left - canvas_width) / 2;
  return {d < 1 ? area.left : area.left + d, area.top + round_int(16 * s)};
}

}  // namespace kilu::overlay
