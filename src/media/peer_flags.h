// PeerFlags: what a peer's video sender, its connection's event handler and its interceptors tell
// each other across threads (a runtime task, the connection's strand), each setting or reading one
// of four flags.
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

  // The video sender wants a keyframe for this peer (it lagged, or a packet went stale): the
  // peer's Feedback interceptor takes the wish on the connection's strand and hands it along the
  // peer's chain as a KeyframeRequest, through a viewer's KeyframeThrottle.
  void wish_keyframe() { keyframe_wished_.store(true); }
  bool keyframe_wished() const { return keyframe_wished_.load(); }
  bool take_keyframe_wish() { return keyframe_wished_.exchange(false); }

 private:
  std::atomic<bool> peer_closed_{false};
  std::atomic<bool> keyframe_gate_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> keyframe_wished_{false};
};

}  // namespace kilu::media
