/*
 * Runs one audio thread's capture. Each cycle refreshes which process trees are captured, drains
 * their packets into a mix ring, and encodes 20 ms blocks to Opus for the sink once the clock is
 * 60 ms past a block's first frame. Sessions are kept in sessions_, keyed by root pid. rebuild
 * decides membership from a full snapshot, and check_sessions_for_block re-checks exclusions
 * before each block. Dropping an excluded tree clears the ring. The closing wait sleeps until the
 * next block is due.
 */
#include "capture/audio/audio_loop.h"

#include <algorithm>
#include <array>
#include <utility>

#include "capture/audio/audio_rules.h"

namespace kilu::capture::audio {

namespace {

// Caps the packets taken from one session per pump, so a session that keeps delivering cannot hold
// the others back for long.
constexpr int kPacketsPerSessionTurn = 32;
// One second at 48 kHz. A larger packet is released without being mixed.
constexpr std::uint32_t kMaxPacketFrames = 48000;
// A block is made once the clock is this far past its first frame (60 ms).
constexpr std::uint64_t kBlockDelayFrames = 2880;

// The span of `frames` on the 48 kHz audio clock.
Duration frames_duration(std::uint64_t frames) {
  // The 128-bit product keeps frames times 10^9 from overflowing. For example, 2880 frames give
  // 2880·10^9 / 48000 = 60,000,000 ns, which is 60 ms.
  const auto ns = static_cast<unsigned __int128>(frames) * 1'000'000'000u / kAudioRate;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

}  // namespace

void pump_audio_sessions(AudioSessions& sessions, AudioMixBuffer& ring) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto& session = *it->second;
    bool remove = false;
    // A session is removed when it exits or when next_packet or release_packet returns an error. A
    // turn with no ready packet just ends that session's turn.
    for (int turn = 0; turn < kPacketsPerSessionTurn; ++turn) {
      if (session.has_exited()) {
        remove = true;
        break;
      }
      auto packet = session.next_packet();
      if (!packet) {
        remove = true;
        break;
      }
      if (!packet->has_value()) break;
      const CapturedPacket& p = **packet;
      // Packets that are oversized, silent, mistimed or lack data, or that come from a session
      // that exited meanwhile, are released but not mixed. The span must hold two floats per
      // stereo frame.
      if (p.frames <= kMaxPacketFrames && !p.silent && !p.timestamp_error && p.samples.data() != nullptr &&
          p.samples.size() >= std::size_t{p.frames} * 2 && !session.has_exited()) {
        ring.mix(p.first_frame, p.samples.first(std::size_t{p.frames} * 2));
      }
      if (!session.release_packet()) {
        remove = true;
        break;
      }
    }
    it = remove ? sessions.erase(it) : std::next(it);
  }
}

AudioLoop::AudioLoop(AudioScope scope, AudioBackend& backend, ProcessSource& processes,
                     ExclusionCopier exclusions, PacketSink sink, AudioNotice notice,
                     OpusBlockEncoder encoder)
    : scope_(scope),
      backend_(backend),
      processes_(processes),
      exclusions_(std::move(exclusions)),
      sink_(std::move(sink)),
      notice_(std::move(notice)),
      encoder_(std::move(encoder)) {
  ring_ = std::make_unique<AudioMixBuffer>(ring_start(backend_.clock_frames()));
}

Result<std::unique_ptr<AudioLoop>> AudioLoop::create(AudioScope scope, AudioBackend& backend,
                                                     ProcessSource& processes, ExclusionCopier exclusions,
                                                     PacketSink sink, AudioNotice notice) {
  auto encoder = OpusBlockEncoder::create();
  if (!encoder) return encoder.error();
  return std::unique_ptr<AudioLoop>(new AudioLoop(scope, backend, processes, std::move(exclusions),
                                                  std::move(sink), std::move(notice), std::move(*encoder)));
}

std::set<std::uint32_t> AudioLoop::session_ids() const {
  std::set<std::uint32_t> ids;
  for (const auto& [id, session] : sessions_) ids.insert(id);
  return ids;
}

Status AudioLoop::rebuild(const ExclusionSet& copy) {
  // The stamp is taken before the snapshot, so the rebuild interval counts from this attempt even
  // when the snapshot fails.
  last_rebuild_ = backend_.clock_frames();
  auto snapshot = processes_.snapshot();
  if (!snapshot) return snapshot.error();
  const ProcessTable table = make_process_table(*snapshot);

  std::set<std::uint32_t> candidates;
  // A window scope captures only that window's process tree. Otherwise, every process with a
  // playback stream is a candidate.
  if (const auto* window = std::get_if<AudioWindow>(&scope_)) {
    candidates.insert(window->pid);
  } else {
    auto pids = backend_.list_audio_session_pids();
    if (!pids) return pids.error();
    candidates = std::move(*pids);
  }
  std::size_t left_out = 0;
  const auto targets = choose_audio_targets(candidates, table, copy, session_ids(), &left_out);
  // Past the cap the audio goes on with the first trees; the page hears of it once.
  if (left_out > 0 && !told_too_many_) {
    told_too_many_ = true;
    if (notice_) notice_(sentences::kTooManyAudioApps);
  }

  // A tree that leaves the targets because it is now excluded takes its buffered sound with it;
  // one that merely went quiet or exited leaves the others' sound alone.
  bool excluded_removed = false;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto id = it->first;
    if (targets.contains(id) && !it->second->has_exited()) {
      ++it;
      continue;
    }
    if (is_excluded_process(id, table, copy) || has_excluded_descendant(id, table, copy))
      excluded_removed = true;
    it = sessions_.erase(it);
  }
  if (excluded_removed) ring_->clear();
  // The set is kept so that cycle rebuilds as soon as a later copy of the exclusions differs from
  // it.
  previous_ = copy;

  for (auto id : targets) {
    if (sessions_.contains(id)) continue;
    auto session = backend_.open_session(id);
    // A failed open is skipped without its text. The tree is tried again at the next rebuild while
    // it remains a target.
    if (session) sessions_.emplace(id, std::move(*session));
  }
  return ok_status();
}

Status AudioLoop::check_sessions_for_block() {
  if (sessions_.empty()) return ok_status();
  std::set<std::uint32_t> roots = session_ids();
  // The cheaper tree table of the current roots is enough here, because only these sessions are
  // re-checked.
  auto table = processes_.trees(roots);
  if (!table) return table.error();
  auto copy = exclusions_();
  if (!copy) return Error(sentences::kPreferencesUnavailable);
  bool excluded_removed = false;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto id = it->first;
    if (it->second->has_exited()) {
      it = sessions_.erase(it);
    } else if (is_excluded_process(id, *table, *copy) || has_excluded_descendant(id, *table, *copy)) {
      excluded_removed = true;
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  if (excluded_removed) ring_->clear();
  return ok_status();
}

Status AudioLoop::send_block() {
  const std::uint64_t first = ring_->read_position();
  std::array<float, kBlockSamples> block{};
  ring_->make_block(block);
  auto packet = encoder_.encode(block);
  if (!packet) return packet.error();
  // The block stands for the instant of its first frame, as a video frame does for the instant it
  // was taken: that frame is as far behind the audio clock as this instant is behind now.
  const std::uint64_t clock = backend_.clock_frames();
  const Instant handed_on = Clock::now();
  MediaPacket media;
  media.duration = std::chrono::milliseconds(20);
  // For example, a first frame 2880 frames behind the clock gives a captured_at 60 ms before
  // handed_on and a handed_on_after of 60 ms. A clock not past first gives zero.
  media.captured_at = handed_on - frames_duration(clock > first ? clock - first : 0);
  media.handed_on_after = handed_on - media.captured_at;
  media.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*packet));
  media.is_keyframe = false;
  media.kind = CodecKind::opus;
  sink_(std::move(media));
  return ok_status();
}

Status AudioLoop::cycle() {
  auto copy = exclusions_();
  if (!copy) return Error(sentences::kPreferencesUnavailable);
  const auto now_for_rebuild = backend_.clock_frames();
  if (!last_rebuild_ || now_for_rebuild - *last_rebuild_ >= kRebuildFrames || !previous_ ||
      *copy != *previous_) {
    KILU_TRY(rebuild(*copy));
  }

  pump_audio_sessions(sessions_, *ring_);

  std::uint64_t now = backend_.clock_frames();
  // The clock has moved further past the read position than the ring holds, as after a stall. The
  // buffered sound is dropped and a fresh ring starts at ring_start(now).
  if (now >= ring_->read_position() + kRingFrames + 1) {
    ring_ = std::make_unique<AudioMixBuffer>(ring_start(now));
  }
  // Sends every block that is due. Each block is preceded by an exclusion check, so sound from a
  // newly excluded tree is cleared before it is encoded.
  while (ring_->read_position() + kBlockDelayFrames <= now) {
    KILU_TRY(check_sessions_for_block());
    KILU_TRY(send_block());
  }

  now = backend_.clock_frames();
  const std::uint64_t due = ring_->read_position() + kBlockDelayFrames;
  const std::uint64_t deficit = due > now ? due - now : 0;
  const auto wait_ms =
      static_cast<int>(std::clamp<std::uint64_t>((deficit * 1000 + kAudioRate - 1) / kAudioRate, 1, 20));
  backend_.wait(wait_ms);
  return ok_status();
}

}  // namespace kilu::capture::audio
