// CursorComposer: a frame sink that adds one behaviour to another, drawing the pointer's cursor
// into every picture before handing it on. The cursor comes from a platform's CursorSource, asked
// on the capture thread once per delivered frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capturer.h"

namespace kilu::capture {

// The cursor as it is on the screen now.
struct CursorImage {
  std::int32_t left = 0, top = 0;  // where the image's top-left pixel is (position minus hot spot)
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> argb;  // premultiplied, width * height, rows top to bottom
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // None when the cursor cannot be read (the frame then goes on without it).
  virtual std::optional<CursorImage> current() = 0;
};

// Blends the cursor over a BGRA picture; the parts outside the picture are left out.
void draw_cursor(DesktopFrame& frame, const CursorImage& cursor);

class CursorComposer final : public FrameSink {
 public:
  CursorComposer(std::unique_ptr<FrameSink> inner, std::unique_ptr<CursorSource> cursor)
      : inner_(std::move(inner)), cursor_(std::move(cursor)) {}

  Admission admit(const FrameMeta& meta) override { return inner_->admit(meta); }
  Status deliver(const Admission& admission, DesktopFrame& frame) override;
  void on_closed() override { inner_->on_closed(); }
  void on_failed(const Error& error) override { inner_->on_failed(error); }
  std::optional<Instant> next_due() const override { return inner_->next_due(); }

 private:
  std::unique_ptr<FrameSink> inner_;
  std::unique_ptr<CursorSource> cursor_;
};

}  // namespace kilu::capture
