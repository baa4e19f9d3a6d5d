// The X11 capture backend: monitors through RandR, windows through Composite, frames through
// MIT-SHM, woken by Damage. Each capture runs on a thread "kilu-capture" of its own with its own
// X connection; the capturer that started it stops it from outside through an eventfd and joins
// it.
#pragma once

#include <memory>

#include "capture/capturer.h"

namespace kilu::capture::x11 {

class X11CaptureBackend final : public CaptureBackend {
 public:
  // X11 draws no border round a captured item, so capture may always run without one.
  bool probe_borderless_capture() override { return true; }
  Result<std::vector<MonitorSource>> list_monitors() override;
  Result<std::vector<WindowSource>> list_windows() override;
  Result<std::unique_ptr<Capturer>> start(CaptureTarget target, const CaptureSettings& settings,
                                          std::unique_ptr<FrameSink> sink) override;
};

}  // namespace kilu::capture::x11

namespace kilu::capture {

// The capture backend of this platform. It keeps no state of its own: every call connects anew.
std::unique_ptr<CaptureBackend> make_platform_capture_backend();

}  // namespace kilu::capture
