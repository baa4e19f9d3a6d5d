// PeerFlags: what a peer's video sender, its connection's event handler and its video deadline
// interceptor tell each other across threads (a runtime task, the connection's strand), each
// setting or reading one of three flags.
#pragma once

#include <atomic>

namespace kilu::media {

class PeerFlags {
 public:
  // The peer has ended: set on "failed" or "closed" and by the video sender when it finishes;
  // never cleared.
  void set_peer_closed() { peer_closed_.store(true); }
  bool peer_closed() const { return peer_closed_.load(); }

  // The keyframe gate: set on a loss, a stale packet or a thrown-away backlog; while it is set
  // no video goes out, and the video sender clears it at a keyframe.
  void set_keyframe_gate() { keyframe_gate_.store(true); }
  void clear_keyframe_gate() { keyframe_gate_.store(false); }
  bool keyframe_gate() const { return keyframe_gate_.load(); }

  // The viewer went silent ("disconnected"): no video is sent, and the keyframe gate, set with
  // the pause, makes the video resume at a keyframe.
  void pause() {
    keyframe_gate_.store(true);
    paused_.store(true);
  }
  void resume() { paused_.store(false); }
  bool paused() const { return paused_.load(); }

 private:
  std::atomic<bool> peer_closed_{false};
  std::atomic<bool> keyframe_gate_{false};
  std::atomic<bool> paused_{false};
};

}  // namespace kilu::media
