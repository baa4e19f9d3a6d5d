// PeerFlags: what a peer's video sender, its connection's event handler and its interceptors tell
// each other across threads (a runtime task, the connection's strand), each setting or reading one
// of its flags, and the wake a keyframe wish rings (the connection's, installed by the answer).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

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
  void clear_keyframe_gate() {
    keyframe_gate_.store(false);
    keyframe_asked_.store(false);
  }
  bool keyframe_gate() const { return keyframe_gate_.load(); }
  // A keyframe request of this peer reached its handler: whether it is the first since the video
  // sender last cleared the gate at a keyframe.
  bool first_keyframe_ask() { return !keyframe_asked_.exchange(true); }

  // The viewer went silent ("disconnected"): no video is sent, and the keyframe gate, set with
  // the pause, makes the video resume at a keyframe.
  void pause() {
    keyframe_gate_.store(true);
    paused_.store(true);
  }
  void resume() { paused_.store(false); }
  bool paused() const { return paused_.load(); }

  // The video sender wants a keyframe for this peer (it lagged, or a packet went stale): the
  // peer's SenderKeyframeWish interceptor takes the wish on the connection's strand and hands it
  // along the peer's chain as a KeyframeRequest, through a viewer's KeyframeThrottle. A new wish
  // wakes the connection (the chain's timers may be a second apart); a wish made while one waits
  // adds nothing, the waiting one's wake takes both.
  void wish_keyframe() {
    if (keyframe_wished_.exchange(true)) return;
    std::lock_guard lock(wake_mutex_);
    if (wake_) wake_();
  }
  bool keyframe_wished() const { return keyframe_wished_.load(); }
  bool take_keyframe_wish() { return keyframe_wished_.exchange(false); }
  // Any thread: what wakes the connection at a wish (rtc::PeerConnection::wake, which only posts to
  // the connection's strand). The answer installs it once, when it has made the connection.
  void wake_on_keyframe_wish(std::function<void()> wake) {
    std::lock_guard lock(wake_mutex_);
    wake_ = std::move(wake);
  }

 private:
  std::atomic<bool> peer_closed_{false};
  std::atomic<bool> keyframe_gate_{false};
  std::atomic<bool> keyframe_asked_{false};  // since the gate was last cleared
  std::atomic<bool> paused_{false};
  std::atomic<bool> keyframe_wished_{false};
  std::mutex wake_mutex_;
  std::function<void()> wake_;  // by wake_mutex_
};

}  // namespace kilu::media
