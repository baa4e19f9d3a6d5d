// Broadcast: the one owner of a broadcast's capture side. It is made before its capture starts
// (so that the network side can hold its keyframe request, end flag and video queue from the
// first moment), owns the capturer (and through it the capture thread), the encoder thread
// "kilu-encode" and the state those threads share (BroadcastState, which nothing outside this
// folder names), and offers the methods through which every other thread acts on the broadcast.
//
// Threads: the capture thread is started by the capturer in Broadcast::start and joined by
// Broadcast::stop (through Capturer::stop); the encoder thread is started by Broadcast::start and
// joined by Broadcast::stop, after the capture thread. Dropping the Broadcast stops it. start()
// runs once, on the owner's thread; every other public method may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "capture/broadcast_state.h"
#include "capture/capturer.h"
#include "capture/video_encoder.h"

namespace kilu::capture {

struct BroadcastRequest {
  CaptureTarget target;
  // The program runs with --media-diagnostics (read by the desktop's start-up): an encoder that
  // cannot be opened names the size and frame rate in its sentence.
  bool media_diagnostics = false;
};

// A hold on one broadcast's keyframe requests and nothing else, from any thread: request() asks for
// a keyframe of the session's kind, request_for_viewer() of a viewer's; KeyframeSpacing
// (capture/keyframe_spacing.h) says how soon each is served. It keeps the requests alive, never the
// broadcast's threads, so it may outlive the Broadcast (a request then reaches no one). An empty
// handle asks nothing.
class KeyframeHandle {
 public:
  KeyframeHandle() = default;
  void request() const {
    if (state_) state_->request_keyframe();
  }
  void request_for_viewer() const {
    if (state_) state_->request_viewer_keyframe();
  }

 private:
  friend class Broadcast;
  explicit KeyframeHandle(std::shared_ptr<BroadcastState> state) : state_(std::move(state)) {}
  std::shared_ptr<BroadcastState> state_;
};

class Broadcast {
 public:
  // A broadcast that captures nothing yet, with these settings and no codec wanted.
  explicit Broadcast(VideoOptions options = {});
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast();

  // Starts capturing the request's target with the broadcast settings and the encoder thread on
  // the encoders `open_encoder` opens. A failure is the capturer's sentence for why it could not
  // start (or the system's, when the thread could not be made); nothing runs then. Once.
  Status start(CaptureBackend& backend, const BroadcastRequest& request, VideoEncoderOpener open_encoder);

  // Ends the broadcast, joins the capture thread and then the encoder thread, and returns what
  // ended the capture thread. Idempotent; nothing to join when it never started.
  Status stop();

  // ---- what other threads may do ----
  KeyframeHandle keyframe() const { return KeyframeHandle(state_); }
  // Ends the broadcast without an error; the threads wind down, stop() joins them.
  void end() { state_->end(); }
  void set_codec_wanted(CodecKind kind, bool wanted) { state_->set_wanted(kind, wanted); }
  bool codec_wanted(CodecKind kind) const { return state_->wanted(kind); }
  // The settings the capture and encoder threads read at their next frame.
  VideoOptions options() const { return state_->options(); }
  void set_options(VideoOptions options) { state_->set_options(options); }

  // ---- what they may read ----
  bool ended() const { return state_->ended(); }
  // The end flag as a shared read-only reference, readable after the Broadcast is gone; it keeps
  // none of the threads.
  std::shared_ptr<const std::atomic<bool>> end_flag() const { return {state_, &state_->end_flag()}; }
  // The capture thread ended by itself (the target closed, or an error).
  bool capture_finished() const;
  bool source_minimised() const;
  std::optional<std::string> take_error() { return state_->take_error(); }
  std::uint64_t captured_frames() const { return state_->captured_frames(); }
  std::uint64_t encoded_bytes() const { return state_->encoded_bytes(); }
  // How many keyframes have been asked for so far, by anyone and of either kind.
  std::uint64_t keyframe_requests() const { return state_->keyframe_requests(); }
  EncoderStatsMap encoder_stats() const { return state_->encoder_stats(); }
  // The encoded video; closed when the encoder thread has ended. Shared, like the end flag.
  std::shared_ptr<VideoQueue> video_queue() const { return {state_, &state_->video_queue()}; }

 private:
  // Shared with the threads and the handles; outlives the threads.
  const std::shared_ptr<BroadcastState> state_;
  std::shared_ptr<FrameSlot> frame_slot_;
  // Set by start() before any other thread can see the broadcast running, never replaced.
  std::atomic<Capturer*> running_{nullptr};
  std::unique_ptr<Capturer> capturer_;
  std::jthread encoder_thread_;
  std::mutex stop_mutex_;
  std::optional<Status> stopped_;  // what stop() answered, once it has run
};

}  // namespace kilu::capture
