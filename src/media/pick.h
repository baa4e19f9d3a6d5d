// The records of an open source pick: the sources the picker listed (CaptureSource), the pick kept
// in MediaState (PendingPick) and what a successful pick resolves with (PickResult).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/capturer.h"
#include "capture/media_types.h"
#include "media/media_events.h"
#include "media/records.h"
#include "runtime/oneshot.h"

namespace kilu::media {

// What an open pick is answered with when it ends without a choice.
inline constexpr char kPickCancelled[] = "cancelled";

// One entry of the open pick's source table; it never leaves the program.
struct CaptureSource {
  capture::CaptureTarget target;
  std::string display_name;  // "Tela " and the monitor's number, or the window's title
};

struct PickResult {
  std::string session;
  bool has_audio = false;
  std::string source_name;
  std::vector<capture::CodecKind> codecs;
};

// The open pick: answered exactly once through `reply` by whoever takes it out of MediaState;
// dropping it unanswered closes the channel.
struct PendingPick {
  runtime::OneShotSender<Result<PickResult>> reply;
  Options requested_options;
  std::shared_ptr<MediaEventSink> main_window;  // the window that asked; the broadcast reports to it
  std::map<std::string, CaptureSource> source_table;
};

}  // namespace kilu::media
