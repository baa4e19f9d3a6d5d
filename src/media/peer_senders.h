// The two sender tasks of every peer, started by the answer: send_audio_to_peer and
// send_video_to_peer read the session's broadcasts, leave out what is not worth sending (stale
// packets, another codec, a hidden preview), keep the RTP timeline continuous across what they
// skip, and write RTP to the peer's tracks. The video sender holds a peer back after a loss until
// the next keyframe, and ends the peer when writing to it fails. Its keyframe requests (a lag, a
// stale packet) are the peer's own: it wishes them in the peer's flags, and the peer's chain asks
// the encoder (capture/broadcast.h, KeyframeHandle).
//
// Both are runtime tasks holding only weak references to the session; each receive waits at most
// 100 ms, so the flags are seen within that time. The video sender's finish takes the peer table's
// lock; nothing else here locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/broadcast.h"
#include "media/media_events.h"
#include "media/media_session.h"
#include "media/peer_answer.h"
#include "media/peer_events.h"
#include "media/viewer.h"
#include "rtc/rtp_packetizer.h"
#include "rtc/track.h"

namespace kilu::rtc {
class PeerConnection;
}
namespace kilu::runtime {
class Runtime;
}

namespace kilu::media {

inline constexpr std::chrono::milliseconds kSenderWait{100};
inline constexpr std::chrono::nanoseconds kAudioStaleAfter{100'000'000};
inline constexpr std::chrono::nanoseconds kVideoStaleAfter{150'000'000};
inline constexpr std::uint32_t kAudioSkipSamples = 960;  // one 20 ms Opus packet at 48 kHz

// ---- the rules ----

// More than `limit` has passed since `captured` (strictly more).
bool packet_stale(capture::Instant captured, capture::Instant now, std::chrono::nanoseconds limit);

// duration x 48000, rounded to the nearest integer (halves away from zero), clamped to 32 bits.
std::uint32_t audio_samples(std::chrono::nanoseconds duration);

// 960 x missed, modulo 2^32.
std::uint32_t missed_audio_samples(std::uint64_t missed);

// The video RTP clock of one peer: 90 kHz ticks since the first sent frame's capture instant.
struct VideoClock {
  std::optional<capture::Instant> first;
  std::uint64_t last_ticks = 0;
  bool sent = false;
};

// How far to advance the packetiser's timestamp (modulo 2^32) for a frame captured at `captured`,
// and records it as sent. Frames never go backwards in time, and each frame after the first gets
// at least one tick more than the one before, so two frames never share a timestamp.
std::uint32_t advance_video_clock(VideoClock& clock, capture::Instant captured);

// The video sender's two steps at a frame for a shown, unpaused peer. Whether the frame goes out:
// a gated peer waits for a keyframe that is already asked for, a stale frame gates the peer and
// wishes one.
bool video_frame_passes(PeerFlags& flags, const MediaPacket& packet, capture::Instant now);
// What sending a frame that passed does to the gate, before its packets go: a keyframe opens it.
void open_keyframe_gate(PeerFlags& flags, const MediaPacket& packet);

// ---- the tasks ----

// Each sender reads the peer's record (its flags, codec, session and window; see media/viewer.h).
struct AudioSender {
  std::shared_ptr<Viewer> viewer;
  PacketReceiver subscription;                     // of the session's audio broadcast
  std::shared_ptr<rtc::RtpPacketizer> packetizer;  // Opus, clock 48000
  std::shared_ptr<rtc::Track> track;
};

// What a video sender is built from, given by name (designated initializers) at every call.
// It holds no keyframe handle of its own: what it asks for goes through the peer's chain.
struct VideoSenderOptions {
  std::shared_ptr<Viewer> viewer;                   // silenced before the finish closes the connection
  std::shared_ptr<rtc::PeerConnection> connection;  // closed by the sender's finish
  std::shared_ptr<rtc::Track> track;
  std::shared_ptr<rtc::RtpPacketizer> packetizer;  // the peer's codec, clock 90000
  PacketReceiver subscription;                     // of the session's video broadcast
  std::shared_ptr<const std::atomic<bool>> end_flag;
};

boost::asio::awaitable<void> send_audio_to_peer(AudioSender sender);
boost::asio::awaitable<void> send_video_to_peer(VideoSenderOptions sender);

// What the answer calls once a new peer is in the table: subscribes to the session's two
// broadcasts and starts the peer's senders as tasks of `runtime` (the audio sender only when the
// peer has an audio track). `runtime` outlives every answer.
StartPeerSenders peer_senders_starter(runtime::Runtime& runtime);

}  // namespace kilu::media
