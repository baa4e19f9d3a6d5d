#include "media/peer_senders.h"

#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "rtc/peer_connection.h"
#include "runtime/runtime.h"

namespace kilu::media {

bool packet_stale(capture::Instant captured, capture::Instant now, std::chrono::nanoseconds limit) {
  return now - captured > limit;
}

std::uint32_t audio_samples(std::chrono::nanoseconds duration) {
  const double samples = std::round(std::chrono::duration<double>(duration).count() * 48000.0);
  if (!(samples > 0)) return 0;
  if (samples >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(samples);
}

std::uint32_t missed_audio_samples(std::uint64_t missed) {
  return static_cast<std::uint32_t>(missed * kAudioSkipSamples);  // wraps modulo 2^64, then 2^32
}

std::uint32_t advance_video_clock(VideoClock& clock, capture::Instant captured) {
  if (!clock.first) clock.first = captured;
  const auto since = captured - *clock.first;
  std::uint64_t ticks = 0;
  if (since.count() > 0) {
    const auto ns = static_cast<unsigned __int128>(std::chrono::nanoseconds(since).count());
    ticks = static_cast<std::uint64_t>(ns * 90000 / 1'000'000'000);
  }
  const std::uint64_t floor = clock.sent ? clock.last_ticks + 1 : clock.last_ticks;
  if (ticks < floor) ticks = floor;
  const auto step = static_cast<std::uint32_t>(ticks - clock.last_ticks);
  clock.last_ticks = ticks;
  clock.sent = true;
  return step;
}

boost::asio::awaitable<void> send_audio_to_peer(AudioSender s) {
  const Viewer& peer = *s.viewer;
  for (;;) {
    if (peer.flags.peer_closed()) co_return;
    auto item = co_await s.subscription.receive_for(kSenderWait);
    if (std::holds_alternative<runtime::TimedOut>(item)) continue;
    if (std::holds_alternative<runtime::Closed>(item)) co_return;
    if (const auto* lag = std::get_if<runtime::Lagged>(&item)) {
      s.packetizer->skip(missed_audio_samples(lag->missed));
      continue;
    }
    const MediaPacket& packet = std::get<MediaPacket>(item);
    bool skip = false;
    {
      auto session = peer.session.lock();
      skip = !session || session->ended() || (peer.preview && !session->preview_visible());
    }
    const auto now = capture::Clock::now();
    if (!skip && packet_stale(packet.captured_at + packet.handed_on_after, now, kAudioStaleAfter))
      skip = true;
    if (skip || !packet.data) {
      s.packetizer->skip(kAudioSkipSamples);
      continue;
    }
    // Its timestamp stands for its capture instant, as a video frame's does: the sender reports map
    // both streams to the one capture clock, however long the packet waited on its way here.
    auto rtp = s.packetizer->packetize(rtc::ByteView(*packet.data), audio_samples(packet.duration),
                                       packet.captured_at);
    if (!rtp) continue;
    for (auto& p : *rtp) {
      if (!s.track->write(std::move(p))) co_return;
    }
  }
}

bool video_frame_passes(PeerFlags& flags, const MediaPacket& packet, capture::Instant now) {
  // A gated peer waits for a keyframe that is already asked for: what comes before it, stale or
  // not, is dropped without asking again.
  if (flags.keyframe_gate() && !packet.is_keyframe) return false;
  if (packet_stale(packet.captured_at, now, kVideoStaleAfter)) {
    flags.set_keyframe_gate();
    flags.wish_keyframe();
    return false;
  }
  return true;
}

void open_keyframe_gate(PeerFlags& flags, const MediaPacket& packet) {
  // Only a keyframe: the gate may have been set since the frame passed (the chain threw its backlog
  // away), and an ordinary frame would then refer to pictures the viewer never gets.
  if (packet.is_keyframe) flags.clear_keyframe_gate();
}

namespace {

// The end of a video sender: the peer is closed, its entry removed when it still holds this
// connection, and the connection closed.
boost::asio::awaitable<void> finish_video_sender(VideoSenderOptions& s) {
  Viewer& peer = *s.viewer;
  peer.flags.set_peer_closed();
  if (auto session = peer.session.lock()) {
    auto table = co_await session->peer_table().lock();
    auto it = table->find(peer.peer_id);
    if (it != table->end() && s.connection && it->second.peer_connection == s.connection) {
      table->erase(it);
      update_codec_demand(*session, *table);
      notify_preview_codec(*session, peer.window.get(), *table);
    }
  }
  peer.silence();
  if (s.connection) co_await s.connection->async_close(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> send_video_to_peer(VideoSenderOptions s) {
  Viewer& peer = *s.viewer;
  PeerFlags& flags = peer.flags;
  VideoClock clock;
  for (;;) {
    if (s.end_flag->load() || flags.peer_closed()) break;
    auto item = co_await s.subscription.receive_for(kSenderWait);
    if (std::holds_alternative<runtime::TimedOut>(item)) continue;
    if (std::holds_alternative<runtime::Closed>(item)) break;
    if (std::holds_alternative<runtime::Lagged>(item)) {
      // This peer's own loss: its keyframe is asked for through its chain, never the encoder
      // directly, so a viewer's back-off holds for it too.
      flags.set_keyframe_gate();
      if (!flags.paused()) flags.wish_keyframe();
      continue;
    }
    const MediaPacket& packet = std::get<MediaPacket>(item);
    if (packet.kind != peer.codec || !packet.data) continue;
    if (peer.preview) {
      auto session = peer.session.lock();
      if (!session || !session->preview_visible()) {
        // What a hidden preview misses breaks its chain of pictures: shown again, it waits for the
        // keyframe that showing it asks for.
        flags.set_keyframe_gate();
        continue;
      }
    }
    if (flags.paused()) continue;  // a silent viewer: nothing, not even a keyframe request
    if (!video_frame_passes(flags, packet, capture::Clock::now())) continue;
    open_keyframe_gate(flags, packet);
    s.packetizer->skip(advance_video_clock(clock, packet.captured_at));
    auto rtp = s.packetizer->packetize(rtc::ByteView(*packet.data), 0, packet.captured_at);
    bool written = static_cast<bool>(rtp);
    if (rtp) {
      for (auto& p : *rtp) {
        if (!s.track->write(std::move(p))) {
          written = false;
          break;
        }
      }
    }
    if (!written) {
      if (!flags.peer_closed() && !s.end_flag->load()) {
        std::string session_id;
        if (auto session = peer.session.lock()) session_id = session->session_id();
        emit_native_media_event(peer.window, session_id, event::kPeerDisconnected,
                                sentences::kPeerDisconnectedMessage);
      }
      break;
    }
  }
  co_await finish_video_sender(s);
}

StartPeerSenders peer_senders_starter(runtime::Runtime& runtime) {
  return [&runtime](NewPeer peer) {
    auto session = peer.viewer->session.lock();
    if (!session) return;
    if (peer.audio_track && peer.audio_packetizer) {
      runtime.spawn(send_audio_to_peer(AudioSender{peer.viewer, session->audio_broadcast().subscribe(),
                                                   peer.audio_packetizer, peer.audio_track}));
    }
    runtime.spawn(send_video_to_peer({.viewer = peer.viewer,
                                      .connection = peer.connection,
                                      .track = peer.video_track,
                                      .packetizer = peer.video_packetizer,
                                      .subscription = session->video_broadcast().subscribe(),
                                      .end_flag = session->broadcast().end_flag()}));
  };
}

}  // namespace kilu::media
