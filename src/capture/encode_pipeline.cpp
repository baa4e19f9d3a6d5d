/*
 * Runs the encoder thread: it waits on the FrameSlot for the newest captured frame and, each pass,
 * encodes a new frame, a repeat of the last one or a forced keyframe once per wanted codec.
 * encode_frame keeps per-codec encoders, one shared format converter and per-codec pending-picture
 * queues in EncodePipeline, reopening them all when size, rate or bitrate change. Each encoded
 * unit is matched back to its picture so its packet carries that picture's instant and duration.
 * On exit the thread releases its encoders and closes the video queue.
 */
#include "capture/encode_pipeline.h"

#include <algorithm>
#include <string>
#include <utility>

#include "capture/capture_handler.h"

namespace kilu::capture {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Caps a packet's duration, so a long pause does not yield one very long picture.
constexpr auto kMaxDuration = std::chrono::seconds(1);
constexpr auto kIdleWait = std::chrono::seconds(1);

std::size_t slot_of(CodecKind kind) {
  return static_cast<std::size_t>(kind);
}

// Pending pictures go with the encoder, since their units can no longer come out.
void close_encoder(EncodePipeline& p, std::size_t slot) {
  p.encoders[slot].reset();
  p.pending[slot].clear();
}

// The picture `unit` encodes: the newest pending one not later than it. Older pending pictures
// were dropped by the encoder and are forgotten with it.
std::optional<PendingPicture> take_picture_of(std::deque<PendingPicture>& pending, const EncodedUnit& unit) {
  std::optional<PendingPicture> picture;
  // Pending times 10, 20, 30 and a unit at 25: 10 and 20 are removed, 20 is returned, 30 stays; a
  // unit before all of them gives none.
  while (!pending.empty() && pending.front().media_time_us <= unit.media_time_us) {
    picture = pending.front();
    pending.pop_front();
  }
  return picture;
}

void update_stats(BroadcastState& state, CodecKind kind, const VideoEncoder& encoder,
                  const EncoderConfig& config, Duration spent) {
  state.update_encoder_stats([&](EncoderStatsMap& map) {
    const Instant now = Clock::now();
    EncoderStats& s = map.try_emplace(kind, EncoderStats::fresh(now)).first->second;
    s.implementation = std::string(encoder.name());
    s.hardware = encoder.hardware();
    s.width = config.width;
    s.height = config.height;
    s.frames_encoded += 1;
    s.window_frames += 1;
    s.encode_seconds += std::chrono::duration<double>(spent).count();
    s.updated_at = now;
    const double window = std::chrono::duration<double>(now - s.window_start).count();
    // The rate is measured over windows of at least half a second: 15 frames in 0.6 s gives 25
    // fps, then the window restarts.
    if (window >= 0.5) {
      s.frames_per_second = s.window_frames / window;
      s.window_start = now;
      s.window_frames = 0;
    }
  });
}

}  // namespace

bool should_encode(const EncodePipeline& p) {
  // An unset callback counts as not minimised, as for a monitor.
  const bool minimised = p.source_minimised && p.source_minimised();
  return p.state->any_wanted() && !minimised;
}

Duration encoder_wait_limit(const RepeatState& repeat, bool have_last_frame, bool wanted, KeyframeAsks asks,
                            const KeyframeSpacing& spacing, Instant now) {
  // With no frame to repeat or nothing wanted, only a new frame matters, so the idle wait applies.
  if (!have_last_frame || !wanted) return kIdleWait;
  Duration limit = spacing.wait_left(asks, now).value_or(kIdleWait);
  // A past repeat deadline gives zero, and the caller then does not wait.
  if (repeat.deadline) limit = std::min(limit, std::max(*repeat.deadline - now, Duration::zero()));
  return limit;
}

PassKind plan_pass(RepeatState& repeat, bool new_frame, bool keyframe_due, Instant now) {
  if (new_frame) return PassKind::new_frame;
  if (keyframe_due) return PassKind::keyframe;
  if (!repeat.deadline || *repeat.deadline > now) return PassKind::none;
  // From kFastRepeats each repeat is one interval apart; once fewer than 2 are left the next comes
  // after kSlowRepeat, and the count stops at 0.
  const Duration delay = repeat.repeats_left >= 2 ? repeat.interval : Duration(kSlowRepeat);
  if (repeat.repeats_left > 0) --repeat.repeats_left;
  repeat.deadline = now + delay;
  return PassKind::repeat;
}

void restart_repeats(RepeatState& repeat, std::uint32_t fps, Instant now) {
  repeat.interval = frame_interval(fps);
  repeat.deadline = now + repeat.interval;
  repeat.repeats_left = kFastRepeats;
}

Status encode_frame(EncodePipeline& p, const VideoOptions& options, const SlotFrame& frame,
                    Instant timestamp) {
  BroadcastState& state = *p.state;
  // A repeat stamped now can precede a later-captured frame's instant; raising it keeps durations
  // non-negative.
  if (p.last_timestamp && *p.last_timestamp > timestamp) timestamp = *p.last_timestamp;

  const FrameView picture = frame.frame.view();
  const EncoderConfig config{picture.width, picture.height, options.fps, options.bitrate};
  // A new size, rate or bitrate closes every encoder and the converter; they reopen below, each
  // new encoder starting with a keyframe.
  if (!p.encoder_config || *p.encoder_config != config) {
    for (std::size_t i = 0; i < p.encoders.size(); ++i) close_encoder(p, i);
    p.format_converter.reset();
    p.encoder_config = config;
    state.request_keyframe();
  }

  const Duration interval = frame_interval(options.fps);
  // The first picture lasts one interval; later ones last since the previous stamp, 40 ms apart
  // giving 40 ms, at most a second.
  Duration duration = p.last_timestamp ? timestamp - *p.last_timestamp : interval;
  duration = std::min<Duration>(duration, kMaxDuration);
  p.last_timestamp = timestamp;

  // A forced keyframe serves every request raised until it is made, of either kind.
  bool forced = false;
  if (p.keyframe_spacing.wait_left(state.keyframe_asks(), timestamp) == Duration::zero()) {
    state.take_keyframe_requests();
    p.keyframe_spacing.forced(timestamp);
    forced = true;
  }

  // Media times grow strictly, also for a repeat stamped with the previous frame's instant.
  std::int64_t media_time_us =
      std::max<std::int64_t>(duration_cast<microseconds>(timestamp - p.media_origin).count(), 0);
  // Two passes in one microsecond get 500 and 501, keeping pending queues ordered for
  // take_picture_of.
  if (p.last_media_time_us && media_time_us <= *p.last_media_time_us)
    media_time_us = *p.last_media_time_us + 1;
  p.last_media_time_us = media_time_us;

  for (CodecKind kind : kVideoCodecs) {
    auto& slot = p.encoders[slot_of(kind)];
    auto& pending = p.pending[slot_of(kind)];
    // Closing now means wanting it again opens a fresh encoder that begins with a keyframe.
    if (!state.wanted(kind)) {
      close_encoder(p, slot_of(kind));
      continue;
    }
    bool is_new = false;
    if (!slot) {
      auto opened = p.open_encoder(config, kind);
      if (!opened) {
        std::string text = opened.message();
        // An open failure ends the call; with diagnostics the text gains e.g. " (1280×720, 30
        // FPS)".
        if (p.media_diagnostics) {
          text += " (" + std::to_string(config.width) + "\u00d7" + std::to_string(config.height) + ", " +
                  std::to_string(config.fps) + " FPS)";
        }
        return Error(std::move(text));
      }
      slot = std::move(opened).value();
      is_new = true;
    }
    VideoEncoder& encoder = *slot;

    FrameView input = picture;
    if (encoder.input_format() != picture.format) {
      auto& conv = p.format_converter;
      // One converter serves every encoder needing conversion and is rebuilt whenever its size or
      // format differs from what this one takes.
      if (!conv || conv->output_width() != config.width || conv->output_height() != config.height ||
          conv->output_format() != encoder.input_format()) {
        auto made = new_frame_converter(config.width, config.height, config.width, config.height,
                                        encoder.input_format());
        if (!made) return made.error();
        conv = std::move(made).value();
      }
      KILU_TRY(convert_frame(*conv, picture));
      input = conv->output();
    }

    const bool keyframe = is_new || forced;
    pending.push_back({media_time_us, timestamp, duration});
    // A picture forgotten here cannot be matched later, and its unit then takes the fallback
    // instant below.
    if (pending.size() > kMaxPendingPictures) pending.pop_front();
    const Instant started = Clock::now();
    auto encoded = encoder.encode(input, media_time_us, keyframe);
    if (!encoded) return encoded.error();
    update_stats(state, kind, encoder, config, Clock::now() - started);

    // Each unit goes out with its own picture's instant and duration and the encoder's own
    // keyframe mark, also when it comes out one or more pictures after it was given.
    for (EncodedUnit& unit : encoded.value()) {
      const PendingPicture picture =
          take_picture_of(pending, unit).value_or(PendingPicture{unit.media_time_us, timestamp, duration});
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(unit.data));
      state.add_encoded_bytes(bytes->size());
      if (bytes->empty()) continue;
      MediaPacket packet{std::chrono::duration_cast<std::chrono::nanoseconds>(picture.duration),
                         picture.timestamp, std::move(bytes), unit.keyframe, kind};
      // A refused packet is lost, so a keyframe is asked for to let the stream resume cleanly.
      if (state.video_queue().try_send(std::move(packet)) != runtime::TrySend::sent) {
        state.request_keyframe();
      }
    }
  }
  return ok_status();
}

void encoder_thread_main(EncodePipeline p) {
  BroadcastState& state = *p.state;
  FrameSlot& slot = *p.frame_slot;
  SlotFrame last_frame;
  RepeatState repeat;

  while (!state.ended()) {
    bool wanted = should_encode(p);
    if (!wanted) repeat.repeats_left = 0;

    SlotFrame taken;
    {
      std::unique_lock lock(slot.mutex);
      if (!slot.latest) {
        const Duration limit = encoder_wait_limit(repeat, static_cast<bool>(last_frame), wanted,
                                                  state.keyframe_asks(), p.keyframe_spacing, Clock::now());
        // Waits only with the slot empty; a timeout leaves taken empty and the pass still handles
        // repeats and keyframes.
        if (limit > Duration::zero() && !state.ended()) slot.frame_ready.wait_for(lock, limit);
      }
      taken = std::exchange(slot.latest, SlotFrame{});
    }
    const bool new_frame = static_cast<bool>(taken);
    if (new_frame) last_frame = std::move(taken);
    if (state.ended()) break;

    // Checked again since the wait may have changed it; clearing the deadline stops repeats until
    // a new frame or keyframe pass restarts them.
    if (!should_encode(p)) {
      repeat.repeats_left = 0;
      repeat.deadline.reset();
      continue;
    }
    const Instant now = Clock::now();
    const bool keyframe_due = p.keyframe_spacing.wait_left(state.keyframe_asks(), now) == Duration::zero();
    const PassKind pass = plan_pass(repeat, new_frame, keyframe_due, now);
    if (pass == PassKind::none || !last_frame) continue;

    const VideoOptions options = state.options();
    // A new frame keeps its capture instant; repeats and keyframe passes are stamped now.
    const Instant timestamp = pass == PassKind::new_frame ? last_frame.captured_at : now;
    if (Status s = encode_frame(p, options, last_frame, timestamp); !s) {
      state.fail(s.message());
      break;
    }
    if (pass != PassKind::repeat) restart_repeats(repeat, options.fps, Clock::now());
  }

  // Reached on both the ended and the failed path, so the queue's consumer always sees it closed.
  p.format_converter.reset();
  for (std::size_t i = 0; i < p.encoders.size(); ++i) close_encoder(p, i);
  state.video_queue().close();
  last_frame = SlotFrame{};
}

std::vector<CodecKind> probe_encoders(const VideoEncoderOpener& open) {
  std::vector<CodecKind> kinds;
  for (CodecKind kind : kVideoCodecs) {
    // A kind counts when an encoder opens for this small configuration; the opened encoder is not
    // kept.
    if (open(EncoderConfig{320, 180, 60, 1'000'000}, kind)) kinds.push_back(kind);
  }
  return kinds;
}

std::string_view codec_name(CodecKind kind) {
  switch (kind) {
    case CodecKind::h264:
      return "video/H264";
    case CodecKind::av1:
      return "video/AV1";
    case CodecKind::opus:
      return "audio/opus";
  }
  return "";
}

}  // namespace kilu::capture
