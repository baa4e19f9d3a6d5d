// Broadcast: the one owner of a broadcast's capture side. It owns the capturer (and through it
// the capture thread), the encoder thread "kilu-encode" and the state those threads share, and
// offers the methods through which every other thread acts on the broadcast.
//
// Threads: the capture thread is started by the capturer in Broadcast::start and joined by
// Broadcast::stop (through Capturer::stop); the encoder thread is started by Broadcast::start and
// joined by Broadcast::stop, after the capture thread. Dropping the Broadcast stops it. Every
// public method may be called from any thread.
#pragma once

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
  VideoOptions options;
  bool h264_wanted = false;
  bool av1_wanted = false;
  // The program runs with --media-diagnostics (read by the desktop's start-up): an encoder that
  // cannot be opened names the size and frame rate in its sentence.
  bool media_diagnostics = false;
};

class Broadcast {
 public:
  // Starts capturing the request's target with the broadcast settings and the encoder thread on
  // the encoders `open_encoder` opens. A failure is the capturer's sentence for why it could not
  // start (or the system's, when the thread could not be made); nothing runs then.
  static Result<std::unique_ptr<Broadcast>> start(CaptureBackend& backend, const BroadcastRequest& request,
                                                  VideoEncoderOpener open_encoder);
  // As above, on a state made beforehand (a media session makes it with its record, so the
  // network side holds the end flag, keyframe request and counters before capture starts). The
  // request's options and codec demand are not applied: the state already holds them.
  static Result<std::unique_ptr<Broadcast>> start(CaptureBackend& backend, const BroadcastRequest& request,
                                                  VideoEncoderOpener open_encoder,
                                                  std::shared_ptr<BroadcastState> state);
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast();

  // Ends the broadcast, joins the capture thread and then the encoder thread, and returns what
  // ended the capture thread. Idempotent.
  Status stop();

  // ---- what other threads may do ----
  void request_keyframe() { state_->request_keyframe(); }
  // Ends the broadcast without an error; the threads wind down, stop() joins them.
  void end() { state_->end(); }
  // Ends the broadcast with `sentence`, which the page then gets as its error.
  void fail(std::string sentence) { state_->fail(std::move(sentence)); }
  void set_codec_wanted(CodecKind kind, bool wanted) { state_->set_wanted(kind, wanted); }
  bool codec_wanted(CodecKind kind) const { return state_->wanted(kind); }
  VideoOptions options() const { return state_->options(); }
  void set_options(VideoOptions options) { state_->set_options(options); }

  // ---- what they may read ----
  bool ended() const { return state_->ended(); }
  // The capture thread ended by itself (the target closed, or an error).
  bool capture_finished() const { return capturer_->finished(); }
  bool source_minimised() const { return capturer_->minimised(); }
  std::optional<std::string> take_error() { return state_->take_error(); }
  std::uint64_t captured_frames() const { return state_->captured_frames(); }
  std::uint64_t encoded_bytes() const { return state_->encoded_bytes(); }
  EncoderStatsMap encoder_stats() const { return state_->encoder_stats(); }
  // The encoded video; closed when the encoder thread has ended.
  VideoQueue& video_queue() { return state_->video_queue(); }

 private:
  explicit Broadcast(std::shared_ptr<BroadcastState> state) : state_(std::move(state)) {}

  std::shared_ptr<BroadcastState> state_;  // shared with whoever made it; outlives the threads
  std::shared_ptr<FrameSlot> frame_slot_;
  std::unique_ptr<Capturer> capturer_;
  std::jthread encoder_thread_;
  std::mutex stop_mutex_;
  std::optional<Status> stopped_;  // what stop() answered, once it has run
};

}  // namespace kilu::capture
