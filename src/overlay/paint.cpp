/*
 * Paints the overlay's windows into canvases, taking lengths in DIP and multiplying them by the
 * scale `s` from overlay_scale. participants_panel_size computes the participants panel's
 * geometry, and both its painting and its placement in layout.cpp read it. Both panels end in
 * finish_panel_canvas, which fades them and, in editing mode, adds a dashed outline and the strip
 * of buttons below. The toolbar is drawn from layout.h's bar and menu tables, the same ones
 * hit_test_toolbar reads. place_pinned_panel and place_overlay_toolbar turn canvas sizes into
 * screen positions and keep the saved places inside the work area.
 */
#include "overlay/paint.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "overlay/sentences.h"

namespace kilu::overlay {
namespace {

int ceil_int(double value) {
  return static_cast<int>(std::ceil(value));
}
// std::lround rounds halves away from zero: 10.5 gives 11.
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

bool hovered(const Hover& hover, int window, Button button) {
  // The item value is not compared here. The quality menu compares it on its own.
  return hover.window == window && hover.button == button;
}

// How a strip button is drawn: its glyph and, for a switch, whether it is on.
struct StripLook {
  Glyph glyph;
  bool toggle = false;
  bool on = false;
};
StripLook strip_look(Button button, const Config& config) {
  switch (button) {
    case Button::roster:
      return {Glyph::push_pin, true, config.roster};
    case Button::preview:
      return {Glyph::push_pin, true, config.preview};
    case Button::previous_source:
      return {Glyph::chevron_left};
    case Button::next_source:
      return {Glyph::chevron_right};
    // The settings button, and any other button, gets the gear.
    default:
      return {Glyph::gear};
  }
}

// The tooltip under the bar for a hovered bar button; the menus' items have none.
std::string_view toolbar_tooltip(Button button, const Controls& controls) {
  switch (button) {
    case Button::screen:
      return controls.screen ? sentences::kStopSharingTip : sentences::kShareTip;
    case Button::camera:
      return controls.camera ? sentences::kStopCameraTip : sentences::kShowCameraTip;
    case Button::quality:
      return sentences::kQualityTip;
    case Button::people_menu:
      return sentences::kPeopleMenuTip;
    case Button::reset_positions:
      return sentences::kResetPositionsTip;
    case Button::done:
      return sentences::kDoneTip;
    default:
      return {};
  }
}

// A 32 x 32 RGBA avatar in a u x u circle, nearest-neighbour, with an anti-aliased edge.
void draw_avatar(Canvas& canvas, const std::string& rgba, double left, double top, double u) {
  const int size = ceil_int(u);
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      // Coverage is how far the pixel's centre lies inside the circle's edge, clamped to 0..1.
      // With u = 32, pixel (0, 0) is about 21.9 from the centre, so 16.5 - 21.9 < 0 and it is
      // skipped.
      double coverage = std::clamp(u / 2 + 0.5 - std::hypot(j + 0.5 - u / 2, i + 0.5 - u / 2), 0.0, 1.0);
      if (coverage <= 0) continue;
      // Nearest-neighbour lookup into the 32 x 32 source. The min keeps the row at 31 when a
      // non-whole u would reach 32.
      int row = std::min(static_cast<int>(i * 32 / u), 31);
      int column = std::min(static_cast<int>(j * 32 / u), 31);
      // The decoded avatar is read as 32 rows of 32 RGBA pixels, 4 bytes each.
      const auto* p = reinterpret_cast<const unsigned char*>(rgba.data()) + (row * 32 + column) * 4;
      // Only alpha is scaled by coverage. The colour channels come from the source unchanged.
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
  const double u = config.avatar_size;
  for (int k = 0; k < geometry.n; ++k) {
    const Person& person = state.room.people[static_cast<std::size_t>(k)];
    // Rows are u + 10 DIP apart, and ck is the middle of the row's avatar.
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
      // The pill starts 7 DIP after the avatar and is 26 DIP high, centred on the row. Its width
      // is already in pixels. A zero-width pill (no names, no marks) is not drawn.
      fill_round_rect(canvas, (1 + u + 7) * s, (ck - 13) * s, pill.width, 26 * s, 13 * s, rgb(0x12151c, 148));
    }
    // Text starts 10 DIP inside the pill, which is half of the 20 DIP of padding counted by
    // measure_participant_pill.
    double cursor = (1 + u + 17) * s;
    const bool marked = person.screen || person.watching;
    if (config.names) {
      draw_text(canvas, text, person.name, cursor, (ck - 10) * s, pill.text_w, 20 * s, 12 * s, rgb(0xf6f8fc));
      // The 7-DIP gap before the marks is added only when a mark follows, as in the pill's
      // measure.
      cursor += pill.text_w + (marked ? 7 * s : 0);
    }
    const Colour mark = rgb(0xd7e1eb, 200);
    if (person.screen) {
      draw_glyph(canvas, cursor, (ck - 7) * s, 14 * s, Glyph::monitor, mark);
      // A 14-DIP glyph plus a 7-DIP gap, so two marks take 35 DIP as measured.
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
      // Signed distance to a rectangle with corners of radius 10 DIP: negative inside, 0 on the
      // edge.
      double qx = std::abs(cx - width / 2.0) - width / 2.0 + 10 * s;
      double qy = std::abs(cy - height / 2.0) - height / 2.0 + 10 * s;
      double distance =
          std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - 10 * s;
      // Only the 1-DIP band just inside the edge is dashed.
      if (distance < -1 * s || distance > 0) continue;
      // Pixels nearer the left or right edge count their dashes down the rows, the others along
      // the columns, so each edge is dashed along its own length.
      const bool side = std::min(cx, width - cx) < std::min(cy, height - cy);
      const int p = side ? row : column;
      // Dashes and gaps alternate every 5 DIP: at s = 1, positions 0-4 are drawn and 5-9 are
      // skipped.
      if (static_cast<int>(p / (5 * s)) % 2 == 0) blend_pixel(canvas, column, row, dash);
    }
  }
}

}  // namespace

double overlay_scale(unsigned dpi) {
  // 96 DPI or less gives 1, 144 gives 1.5, and 400 is capped at 3.
  return std::clamp(std::max(dpi, 96u) / 96.0, 1.0, 3.0);
}

std::string resolution_label(std::uint32_t resolution) {
  // 2160 is labelled "4K"; any other value gets a "p", as in "1080p".
  return resolution == 2160 ? std::string("4K") : std::to_string(resolution) + "p";
}

PillSize measure_participant_pill(const Person& person, bool names, double s, TextRenderer& text) {
  const int marks = (person.screen ? 1 : 0) + (person.watching ? 1 : 0);
  // One mark takes 14 DIP; two take 14 + 7 + 14 = 35.
  const double mark_w = marks == 0 ? 0 : marks == 1 ? 14 : 35;
  // Without names the pill is 20 DIP of padding plus the marks, and it has no width at all when
  // there are no marks.
  if (!names) return {marks == 0 ? 0 : 20 * s + mark_w * s, 0};
  // The name is measured at its scaled size, so text_w is in pixels, capped at 360 DIP.
  const double text_w = std::min<double>(measure_text(text, person.name, 12 * s), 360 * s);
  return {20 * s + text_w + (marks > 0 ? 7 * s : 0) + mark_w * s, text_w};
}

ParticipantsGeometry participants_panel_size(const Config& config, const Room& room, double s,
                                             TextRenderer& text) {
  ParticipantsGeometry g;
  const double u = config.avatar_size;
  // Only the first max_people people of the room are shown.
  g.n = static_cast<int>(std::min<std::uint64_t>(room.people.size(), config.max_people));
  if (g.n > 0) {
    double widest = 0;
    for (int k = 0; k < g.n; ++k) {
      PillSize pill =
          measure_participant_pill(room.people[static_cast<std::size_t>(k)], config.names, s, text);
      // A row's width is 8 DIP, the avatar plus 2 pixels, and the pill.
      widest = std::max(widest, 8 * s + (u * s + 2) + pill.width);
    }
    g.content_w = std::max(ceil_int(widest), 1);
  }
  // The list canvas is at least one row high, even with nobody shown.
  g.content_h = ceil_int(std::max(g.n, 1) * (u + 10) * s);
  // The body is 24 DIP of padding plus the rows, never less than 104 DIP.
  g.body_h = ceil_int(std::max(24 * s + g.n * (u + 10) * s, 104 * s));
  g.dx = round_int(12 * s - 1);
  g.dy =
      g.n == 0 ? round_int(g.body_h / 2.0) : round_int((g.body_h - (g.n * u * s + (g.n - 1) * 10 * s)) / 2);
  // In editing mode the panel is at least 240 DIP wide.
  g.edit_w = std::max(2 * g.dx + g.content_w, ceil_int(240 * s));
  // The strip is counted in edit_h, so layout keeps the whole editing panel inside the work area.
  g.edit_h = g.body_h + strip_height(s);
  return g;
}

Canvas paint_participants_panel(const PaintState& state, double s, TextRenderer& text) {
  const ParticipantsGeometry g = participants_panel_size(state.config, state.room, s, text);
  Canvas canvas = paint_participants_list(state, g, s, text);
  if (state.editing) {
    // Editing puts the list inside the panel's full box at (dx, dy). Outside editing the canvas
    // stays the bare list.
    Canvas body(g.edit_w, g.body_h);
    composite_layer(body, canvas, g.dx, g.dy);
    if (state.room.people.empty()) {
      const std::string_view hint = sentences::kParticipantsHint;
      int width = measure_text(text, hint, 12 * s);
      draw_text(body, text, hint, (g.edit_w - width) / 2.0, (g.body_h - 24 * s) / 2, width + 1, 24 * s,
                12 * s, rgb(0x9aa2b1));
    }
    canvas = std::move(body);
  }
  finish_panel_canvas(canvas, kParticipantsWindow, state.config, state.editing, s, state.hover, text);
  return canvas;
}

int strip_label_width(TextRenderer& text) {
  // Measured in DIP at 11 px: the wider of the two labels plus 18. Painting and hit_test_panel
  // both use it, so both panels' buttons start at the same place.
  return std::max(measure_text(text, sentences::kParticipantsLabel, 11),
                  measure_text(text, sentences::kBroadcastLabel, 11)) +
         18;
}

void finish_panel_canvas(Canvas& canvas, int window, const Config& config, bool editing, double s,
                         Hover hover, TextRenderer& text) {
  // Opacity is capped at 230 of 255, and it is applied before the strip is added, so the strip is
  // never faded.
  fade_canvas(canvas, std::min<std::uint8_t>(config.opacity, 230));
  if (!editing) return;

  const int width = canvas.width();
  const int old_height = canvas.height();
  // The strip is added below the panel, growing the canvas by strip_height.
  Canvas framed(width, old_height + strip_height(s));
  composite_layer(framed, canvas, 0, 0);
  draw_dashed_outline(framed, width, old_height, s);

  // The label pill, as wide for both panels.
  const double t = old_height + 6 * s;
  const double label_w = strip_label_width(text) * s;
  fill_round_rect(framed, 0, t, label_w, 22 * s, 11 * s, rgb(0x181a1f));
  const std::string_view label =
      window == kParticipantsWindow ? sentences::kParticipantsLabel : sentences::kBroadcastLabel;
  int label_width = measure_text(text, label, 11 * s);
  draw_text(framed, text, label, (label_w - label_width) / 2, t + 2 * s, label_width + 1, 18 * s, 11 * s,
            rgb(0xc4c8d2));

  // Buttons start 5 DIP after the label pill and are kStripButtonStep apart, where hit_test_panel
  // looks for them.
  double bx = label_w + 5 * s;
  for (const Button button : strip_buttons(window)) {
    const StripLook look = strip_look(button, config);
    fill_round_rect(framed, bx, t, kStripButtonSize * s, kStripButtonSize * s, kStripButtonSize / 2 * s,
                    hovered(hover, window, button) ? rgb(0x2f333c) : rgb(0x181a1f));
    // A 14-DIP glyph inset 4 DIP sits in the middle of the 22-DIP button.
    draw_glyph(framed, bx + 4 * s, t + 4 * s, 14 * s, look.glyph,
               look.toggle && look.on ? rgb(0x66d699) : rgb(0xa6adbb));
    bx += kStripButtonStep * s;
  }
  canvas = std::move(framed);
}

void draw_empty_state(Canvas& canvas, std::string_view text_line, double s, TextRenderer& text) {
  // The 24-DIP glyph and the text below it form a 56-DIP group, centred vertically.
  const double c = (canvas.height() - 56 * s) / 2;
  draw_glyph(canvas, (canvas.width() - 24 * s) / 2, c, 24 * s, Glyph::monitor, rgb(0x8e97a9, 190));
  int width = measure_text(text, text_line, 12 * s);
  draw_text(canvas, text, text_line, (canvas.width() - width) / 2.0, c + 36 * s, width + 1, 20 * s, 12 * s,
            rgb(0x99a4b4, 240));
}

Canvas paint_pinned_panel(const PaintState& state, double s, TextRenderer& text) {
  const int w = static_cast<int>(320 * s);
  const int h0 = static_cast<int>(28 * s);
  // The panel is 320 x 208 DIP: a 28-DIP header above a 180-DIP picture area.
  const int h = static_cast<int>(180 * s) + h0;
  Canvas canvas(w, h);
  const Config& config = state.config;
  if (config.preview) {
    fill_round_rect(canvas, 0, 0, w, h, 10 * s, rgb(0x11151c, 245));
    // The title falls back to the broadcast label when no source has the selected id.
    std::string title = sentences::kBroadcastLabel;
    for (const Source& source : state.room.sources) {
      if (source.id == config.selected) {
        title = source.name;
        break;
      }
    }
    draw_text(canvas, text, title, 11 * s, 4 * s, 298 * s, 20 * s, 12 * s, rgb(0xdde3ed));
    const PreviewFrame* frame = state.frame;
    // A frame is drawn only when its buffer holds exactly width x height x 4 bytes.
    if (frame == nullptr || frame->width == 0 || frame->height == 0 ||
        frame->rgba.size() != static_cast<std::size_t>(frame->width) * frame->height * 4) {
      draw_empty_state(canvas, sentences::kWaitingForBroadcast, s, text);
    } else {
      // Fit the frame in the area below the header, keeping its aspect. The scale factor is kept
      // as the fraction area / frame along the tighter side, so a fitting frame fills it exactly.
      const std::int64_t fw = frame->width, fh = frame->height;
      const std::int64_t area_w = w, area_h = h - h0;
      // The aspect ratios are compared by cross-multiplying in 64 bits. 1920 x 1080 into 320 x
      // 180: 180 x 1920 = 345600 <= 320 x 1080 = 345600, so the frame is height-bound with num 180
      // and den 1080, giving dw 320 and dh 180.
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
          // Nearest-neighbour source row, clamped to the last row.
          const std::int64_t row = std::min<std::int64_t>(i * den / num, fh - 1);
          for (int j = 0; j < dw; ++j) {
            const std::int64_t column = std::min<std::int64_t>(j * den / num, fw - 1);
            const unsigned char* p = rgba + (row * fw + column) * 4;
            if (!canvas.contains(left + j, top + i)) continue;
            std::uint8_t* d = canvas.pixel(left + j, top + i);
            // The first and third channels are swapped between frame and canvas. Alpha is made
            // opaque.
            d[0] = p[2];
            d[1] = p[1];
            d[2] = p[0];
            d[3] = 255;
          }
        }
      }
    }
  } else {
    draw_empty_state(canvas, sentences::kPinAScreen, s, text);
  }
  // Round the corners of everything drawn.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Pixels outside the rounded corners fade to nothing and those on the curve fade in part,
      // with all four channels scaled by the coverage.
      double coverage = round_rect_coverage(0, 0, w, h, 10 * s, x + 0.5, y + 0.5);
      if (coverage >= 1) continue;
      std::uint8_t* p = canvas.pixel(x, y);
      for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(p[i] * coverage);
    }
  }
  // Rounding comes before the strip is added, so the strip keeps its own shape.
  finish_panel_canvas(canvas, kPinnedWindow, config, state.editing, s, state.hover, text);
  return canvas;
}

Canvas paint_overlay_toolbar(const PaintState& state, double s, TextRenderer& text) {
  const Controls& controls = state.room.controls;
  const bool usable = controls.ready && !controls.busy;
  const Hover& hover = state.hover;
  auto is_hovered = [&](Button button) { return hovered(hover, kToolbarWindow, button); };

  // Only a hovered toolbar button has a tooltip.
  const std::string tooltip(hover.window == kToolbarWindow ? toolbar_tooltip(hover.button, controls) : "");
  // The canvas grows to hold the open menu (242 or 180 DIP) or the tooltip row (86 DIP); otherwise
  // it is the bar alone.
  const double height = state.open_menu == OpenMenu::quality        ? 242
                        : state.open_menu == OpenMenu::participants ? 180
                        : !tooltip.empty()                          ? 86
                                                                    : kToolbarBarHeight;
  Canvas canvas(ceil_int(kToolbarWidth * s), ceil_int(height * s));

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

  const BarButton& screen = bar_button(Button::screen);
  const BarButton& quality = bar_button(Button::quality);
  const BarButton& camera = bar_button(Button::camera);
  const double top = kToolbarRowTop, row_h = kToolbarRowHeight;
  rect(0, 0, kToolbarWidth, kToolbarBarHeight, 13, rgb(0x30333a));
  // An inner rectangle 1 DIP smaller over the outer one leaves a 1-DIP border.
  rect(1, 1, kToolbarWidth - 2, kToolbarBarHeight - 2, 12, rgb(0x101217));
  // The screen pill and the quality button sit on one dark plate.
  rect(screen.left, top, quality.left + quality.width - screen.left, row_h, 8, rgb(0x171a20));

  struct Pill {
    const BarButton& place;
    bool on;
    Glyph glyph;
    std::string title, status;
  };
  const Pill pills[] = {
      {screen, controls.screen, Glyph::monitor, controls.screen ? sentences::kSharing : sentences::kShare,
       resolution_label(controls.resolution) + " · " + std::to_string(controls.fps) + " " + sentences::kFps},
      {camera, controls.camera, controls.camera ? Glyph::camera_off : Glyph::camera, sentences::kCamera,
       controls.camera ? sentences::kCameraOn : sentences::kCameraOff},
  };
  for (const Pill& pill : pills) {
    const double x = pill.place.left, width = pill.place.width;
    // Hover lights a pill only while the controls are usable, matching the hit test.
    const Colour back = is_hovered(pill.place.button) && usable ? rgb(0x22272d) : rgb(0x171a20);
    rect(x, top, width, row_h, 8, back);
    // The screen pill's right corners are square where the quality button joins it.
    if (pill.place.button == Button::screen) rect(x + width - 8, top, 8, row_h, 0, back);
    rect(x + 6, top + 6, 28, 28, 7, pill.on ? rgb(0x17432e) : rgb(0x22262e));
    // The glyph is green when on, light grey when usable, and dark grey when not.
    glyph(x + 10, top + 10, 20, pill.glyph, pill.on ? rgb(0x67df9c) : usable ? rgb(0xc5cbd6) : rgb(0x696f7a));
    label(pill.title, x + 42, top + 2, width - 46, 19, 12, usable ? rgb(0xe1e6ef) : rgb(0x808692));
    label(pill.status, x + 42, top + 20, width - 46, 15, 10, rgb(0x8a94a1));
  }

  // The quality button joined to the screen pill, its left corners square.
  const bool quality_open = state.open_menu == OpenMenu::quality;
  if (quality_open || is_hovered(Button::quality)) {
    const Colour back = quality_open ? rgb(0x17402e) : rgb(0x22272d);
    rect(quality.left, top, quality.width, row_h, 8, back);
    // The same square over the left end makes the quality button's left corners square.
    rect(quality.left, top, 8, row_h, 0, back);
  }
  rect(screen.left + screen.width, top + 10, 1, 20, 0, rgb(0x313640));
  glyph(quality.left + 6, top + 12, 18, Glyph::chevron_down, quality_open ? rgb(0x66da9b) : rgb(0xb4bac5));
  rect(camera.left - 9, top + 8, 1, 24, 0, rgb(0x31353e));

  // The square buttons: a 32 x 32 highlight in the middle of the row.
  const struct {
    Button button;
    Glyph glyph;
  } squares[] = {{Button::people_menu, Glyph::grid},
                 {Button::reset_positions, Glyph::circular_arrow},
                 {Button::done, Glyph::cross}};
  for (const auto& square : squares) {
    const BarButton& place = bar_button(square.button);
    Colour colour = rgb(0xb4bac5);
    // The open people menu's highlight overrides hover.
    if (square.button == Button::people_menu && state.open_menu == OpenMenu::participants) {
      rect(place.left, top + 4, place.width, 32, 7, rgb(0x17402e));
      colour = rgb(0x66da9b);
    } else if (is_hovered(square.button)) {
      rect(place.left, top + 4, place.width, 32, 7,
           square.button == Button::done ? rgb(0x411f25) : rgb(0x25282f));
    }
    glyph(place.left + 7, top + 11, 18, square.glyph, colour);
  }

  if (quality_open) {
    rect(8, 66, 300, 168, 11, rgb(0x30333a));
    rect(9, 67, 298, 166, 10, rgb(0x121419));
    glyph(22, 80, 17, Glyph::gear, rgb(0x9ba6b6));
    label(sentences::kScreenQuality, 47, 78, 230, 22, 13, rgb(0xe5eaf2));
    label(sentences::kResolutionHeading, 22, 108, 265, 14, 9, rgb(0x8f98a8));
    label(sentences::kFpsHeading, 22, 169, 265, 14, 9, rgb(0x8f98a8));
    for (const QualityRow& row : kQualityRows) {
      const bool fps = row.button == Button::fps;
      const std::uint32_t chosen = fps ? controls.fps : controls.resolution;
      for (int c = 0; c < static_cast<int>(row.values.size()); ++c) {
        const std::uint32_t value = row.values[static_cast<std::size_t>(c)];
        const DipRect item = quality_item(row, c);
        const bool current = value == chosen;
        // An item is hot only when its row's button is hovered with this item's value.
        const bool hot = is_hovered(row.button) && hover.value == value;
        rect(item.left, item.top, item.width, item.height, 7,
             current ? rgb(0x183f2e)
             : hot   ? rgb(0x2a2e37)
                     : rgb(0x1d2028));
        const std::string name = fps ? std::to_string(value) : resolution_label(value);
        const int w = measure_text(text, name, 11 * s);
        // The text is centred in the item in pixels. When the controls are unusable, every item is
        // greyed.
        draw_text(canvas, text, name, item.left * s + (item.width * s - w) / 2, (item.top + 7) * s, w + 2,
                  18 * s, 11 * s,
                  !usable   ? rgb(0x666e7b)
                  : current ? rgb(0x71e7a6)
                            : rgb(0xd6dde8));
      }
    }
  }

  if (state.open_menu == OpenMenu::participants) {
    rect(248, 66, 200, 106, 11, rgb(0x30333a));
    rect(249, 67, 198, 104, 10, rgb(0x121419));
    for (const PeopleMenuRow& row : kPeopleMenuRows) {
      const bool roster = row.button == Button::roster;
      const DipRect item = people_menu_item(row);
      const bool on = roster ? state.config.roster : state.config.preview;
      if (is_hovered(row.button)) rect(item.left, item.top, item.width, item.height, 7, rgb(0x20242b));
      glyph(item.left + 10, item.top + 11, 18, roster ? Glyph::people : Glyph::monitor, rgb(0xaab5c3));
      label(roster ? sentences::kParticipantsLabel : sentences::kMiniature, item.left + 36, item.top + 8, 115,
            24, 12, rgb(0xe2e8f1));
      if (on) {
        glyph(item.left + 159, item.top + 12, 16, Glyph::push_pin, rgb(0x67df9c));
      } else {
        glyph(item.left + 159, item.top + 12, 16, Glyph::eye_off, rgb(0x6d7787));
      }
    }
  }

  // The tooltip is drawn only with no menu open.
  if (state.open_menu == OpenMenu::none && !tooltip.empty()) {
    // The tooltip is the text plus 20 DIP wide, at most the toolbar's width less 16 DIP, and
    // centred.
    const double w = std::min(measure_text(text, tooltip, 11 * s) + 20 * s, (kToolbarWidth - 16) * s);
    const double left = (kToolbarWidth * s - w) / 2;
    fill_round_rect(canvas, left, 64 * s, w, 22 * s, 6 * s, rgb(0x121419));
    draw_text(canvas, text, tooltip, left + 10 * s, 66 * s, w - 20 * s, 18 * s, 11 * s, rgb(0xbec7d4));
  }
  return canvas;
}

ScreenPoint place_pinned_panel(Config& config, int width, int height, double s, const WorkAreaAt& work_area) {
  const int strip = strip_height(s);
  // A preview_y of -1 stands for no saved place. The panel then goes at the bottom of the work
  // area under the participants anchor, 24 pixels above it, with room left for the strip.
  if (config.preview_y == -1) config.preview_y = work_area(config.x, config.y).bottom - height - strip - 24;
  const ScreenRect r = work_area(config.preview_x, config.preview_y);
  // As in layout.cpp, std::max keeps a panel wider than the area pinned to its left edge.
  const int left = std::clamp(config.preview_x, r.left, std::max(r.left, r.right - width));
  // Room for the strip is kept below even outside editing, because `height` excludes it.
  const int top = std::clamp(config.preview_y, r.top, std::max(r.top, r.bottom - height - strip));
  config.preview_x = left;
  config.preview_y = top;
  return {left, top};
}

ScreenPoint place_overlay_toolbar(const ScreenRect& area, int canvas_width, double s) {
  const int d = (area.right - area.left - canvas_width) / 2;
  // The toolbar is centred across the area, or put at its left edge when the canvas is as wide as
  // the area or wider, and placed 16 DIP below the top. Area 0..1920 with a 456-pixel canvas gives
  // x = 732.
  return {d < 1 ? area.left : area.left + d, area.top + round_int(16 * s)};
}

}  // namespace kilu::overlay
