// Viewer: the one record of a peer of a session (a viewer, or the page's own preview), made by the
// answer when the offer comes. It owns what the peer's pieces share: its flags (its senders, its
// connection's event handler and its chain, across threads) and its link (its chain's
// VideoDeadline writes it, its KeyframeThrottle reads it). The chain, the handler, the peer table's
// entry and the senders are all handed the record and read it rather than copy its fields.
//
// It holds no connection: the connection holds its handler, which holds the record.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "capture/media_types.h"
#include "media/peer_flags.h"
#include "media/viewer_link.h"

namespace kilu::media {

class MediaSession;
class MediaEventSink;
using capture::CodecKind;

class Viewer {
 public:
  Viewer(std::string peer_id, std::string session_id, std::weak_ptr<MediaSession> session,
         std::shared_ptr<MediaEventSink> window, CodecKind codec, bool preview, double start_target = 0)
      : peer_id(std::move(peer_id)),
        session_id(std::move(session_id)),
        session(std::move(session)),
        window(std::move(window)),
        codec(codec),
        preview(preview),
        start_target(start_target),
        target_bitrate_(start_target) {}
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  const std::string peer_id;  // the page's
  const std::string session_id;
  const std::weak_ptr<MediaSession> session;
  const std::shared_ptr<MediaEventSink> window;  // the main window that asked, for the peer's events
  const CodecKind codec;
  const bool preview;
  // Bit/s: where the congestion controller and the pacer start; it stands for the controller's
  // target until its first comes.
  const double start_target;
  PeerFlags flags;
  ViewerLink link;  // the chain's alone: one task at a time drives it

  // The congestion controller's latest target, bit/s, for the statistics (any thread).
  double target_bitrate() const { return target_bitrate_.load(); }
  void set_target_bitrate(double bits_per_second) { target_bitrate_.store(bits_per_second); }

  // The program closes the connection itself: no further page events from it (any thread).
  void silence() { silenced_.store(true); }
  bool silenced() const { return silenced_.load(); }

 private:
  std::atomic<double> target_bitrate_;
  std::atomic<bool> silenced_{false};
};

}  // namespace kilu::media
