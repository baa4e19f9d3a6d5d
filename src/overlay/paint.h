// Painting of the overlay's three visible windows: the participants panel, the pinned-screen
// panel and the broadcast-controls toolbar of editing mode. Each painter draws one canvas from the
// overlay's state; every length is given in device-independent pixels and multiplied by the
// window's scale. Showing the canvas in its window is the window layer's work.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "overlay/canvas.h"
#include "overlay/layout.h"
#include "overlay/records.h"
#include "overlay/text.h"

namespace kilu::overlay {

// What the painters read of the overlay's state.
struct PaintState {
  const Config& config;
  const Room& room;           // code, people, sources and the user's broadcast controls
  const PreviewFrame* frame;  // the kept frame of the pinned screen, or none
  bool editing = false;
  Hover hover;
  OpenMenu open_menu = OpenMenu::none;
};

// The scale of a window drawn at `dpi`: max(dpi, 96) / 96, at most 3.
double overlay_scale(unsigned dpi);

// The participants panel's geometry in pixels. Outside editing mode the window is content_w x
// content_h; in editing mode it is edit_w x edit_h with the list at (dx, dy) inside it.
struct ParticipantsGeometry {
  int n = 0;  // people shown
  int content_w = 1, content_h = 1;
  int body_h = 0;
  int dx = 0, dy = 0;
  int edit_w = 0, edit_h = 0;
  bool operator==(const ParticipantsGeometry&) const = default;
};
ParticipantsGeometry participants_panel_size(const Config& config, const Room& room, double s,
                                             TextRenderer& text);

// Width in pixels of a participant's pill (0: no pill) and of its name inside it.
struct PillSize {
  double width = 0;
  double text_w = 0;
};
PillSize measure_participant_pill(const Person& person, bool names, double s, TextRenderer& text);

// The participants panel, faded, with the editing-mode frame when editing.
Canvas paint_participants_panel(const PaintState& state, double s, TextRenderer& text);

// The pinned-screen panel, faded, with the editing-mode frame when editing. Drawn while the panels
// are visible and the preview is on or editing mode is.
Canvas paint_pinned_panel(const PaintState& state, double s, TextRenderer& text);

// The toolbar of editing mode.
Canvas paint_overlay_toolbar(const PaintState& state, double s, TextRenderer& text);

// The last steps every panel shares: the fade by the opacity (at most 230) and, in editing mode, a
// dashed outline and a strip below the panel with its label and buttons.
void finish_panel_canvas(Canvas& canvas, int window, const Config& config, bool editing, double s,
                         Hover hover, TextRenderer& text);

// Width in DIP of the label pill that starts a panel's strip, as wide for both panels; the strip's
// buttons follow 5 DIP after it.
int strip_label_width(TextRenderer& text);

// A monitor glyph and a line of text, centred: the panels' empty state.
void draw_empty_state(Canvas& canvas, std::string_view text_line, double s, TextRenderer& text);

// Where the pinned-screen panel of canvas size width x height (without the editing strip) goes:
// a `preview_y` of -1 first becomes the bottom of the work area at (x, y) less the panel, its
// strip and 24 pixels; then the position is pulled inside the work area at (preview_x, preview_y)
// and stored in `config`.
using WorkAreaAt = std::function<ScreenRect(int x, int y)>;
ScreenPoint place_pinned_panel(Config& config, int width, int height, double s, const WorkAreaAt& work_area);

// Where the toolbar goes: centred at the top of `area` (the game's work area).
ScreenPoint place_overlay_toolbar(const ScreenRect& area, int canvas_width, double s);

// The label of a resolution ("4K" for 2160, else "1080p").
std::string resolution_label(std::uint32_t resolution);

}  // namespace kilu::overlay
