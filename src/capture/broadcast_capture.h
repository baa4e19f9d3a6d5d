// The capture side of one broadcast put together: the capture thread for a target, whose
// CaptureHandler starts the encoder thread with the real encoders, all writing into the
// broadcast's shared cells.
#pragma once

#include <memory>

#include "base/result.h"
#include "capture/broadcast_cells.h"
#include "capture/x11_capture.h"

namespace kilu::capture {

// Starts capturing `target` for the broadcast whose cells are given. A failure is the capture
// wrapper's description of why it could not start.
Result<std::unique_ptr<CaptureSession>> start_broadcast_capture(CaptureTarget target,
                                                                std::shared_ptr<BroadcastCells> cells,
                                                                VideoEncoderOpener open_encoder = {});

}  // namespace kilu::capture
