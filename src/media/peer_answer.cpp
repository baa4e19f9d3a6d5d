/*
 * Answers a page's WebRTC offer for a broadcast session. It checks the request, picks a video
 * codec under the session's peer-table lock, and replaces any connection already under that peer
 * id. It then builds the Viewer and a connection with its interceptors, negotiates the tracks and
 * the answer, and stores the entry before letting go of the lock. Because the lock is held through
 * the whole negotiation, answers for one session run one at a time, and the codec demand and
 * preview-codec notice see a consistent table. Senders start only after the lock is released,
 * through the caller's start_senders, with packetizers built from the negotiated payload types.
 */
#include "media/peer_answer.h"

#include <boost/asio/use_awaitable.hpp>

#include "media/peer_codecs.h"
#include "media/peer_events.h"
#include "media/peer_interceptors.h"
#include "media/viewer.h"
#include "rtc/nice_agent.h"

namespace kilu::media {
namespace {

std::vector<rtc::IceServer> stack_servers(const std::vector<CheckedIceServer>& servers) {
  std::vector<rtc::IceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back({s.urls, s.username, s.credential});
  return out;
}

rtc::LocalTrackInfo new_local_track(const std::string& stream_id, std::string track_id,
                                    rtc::CodecCapability codec, rtc::MediaKind kind, std::uint32_t ssrc) {
  return {kind, stream_id, std::move(track_id), ssrc, std::move(codec)};
}

// The steps that need the connection; a failure is returned for the caller to close it.
struct Negotiated {
  std::shared_ptr<rtc::Track> video_track;
  std::shared_ptr<rtc::Track> audio_track;
  AnswerResult result;
};

}  // namespace

// The video codec goes out as its MIME type, and the description always carries type "answer".
SortedJson to_json(const AnswerResult& r) {
  SortedJson description = SortedJson::object();
  description["sdp"] = r.description.sdp;
  description["type"] = "answer";
  SortedJson out = SortedJson::object();
  out["audioPayloadType"] = r.audio_payload_type;
  out["codec"] = std::string(video_mime_type(r.codec));
  out["description"] = std::move(description);
  out["payloadType"] = r.payload_type;
  return out;
}

Status check_answer_request(const AnswerRequest& request) {
  if (request.peer_id.empty() || request.peer_id.size() > kMaxPeerIdBytes)
    return Error(sentences::kInvalidOffer);
  // The offer must begin with the SDP version line "v=0"; the 3-byte minimum is that line's
  // length.
  if (request.sdp.size() < 3 || request.sdp.size() > kMaxOfferBytes || !request.sdp.starts_with("v=0")) {
    return Error(sentences::kInvalidOffer);
  }
  return ok_status();
}

std::optional<CodecKind> peer_video_codec(const MediaSession& session, const PeerTable& table,
                                          std::string_view sdp, bool preview) {
  // A preview joining while viewers use a codec gets that same codec when its offer supports it;
  // otherwise the session's usual order decides.
  if (preview) {
    if (const auto in_use = codec_in_use(table)) {
      const CodecKind only[] = {*in_use};
      if (choose_video_codec(sdp, only)) return in_use;
    }
  }
  return choose_video_codec(sdp, session.video_codecs());
}

boost::asio::awaitable<Result<AnswerResult>> answer_offer(std::shared_ptr<MediaSession> session,
                                                          AnswerRequest request, PeerNetwork network,
                                                          StartPeerSenders start_senders) {
  if (Status checked = check_answer_request(request); !checked) co_return checked.error();

  auto table = co_await session->peer_table().lock();

  const auto codec = peer_video_codec(*session, *table, request.sdp, request.preview);
  if (!codec) co_return Error(sentences::kNoCompatibleCodec);
  // Only a new id is refused at the limit: a replacement's old entry is removed below before the
  // new one goes in.
  if (table->size() >= kMaxPeers && !table->contains(request.peer_id)) co_return Error(sentences::kPeerLimit);

  // A new answer for a peer id replaces its connection. The old one is silenced first, so that
  // none of its late events reaches the page under the id the new connection takes.
  if (auto old = table->find(request.peer_id); old != table->end()) {
    PeerEntry entry = std::move(old->second);
    table->erase(old);
    co_await close_peer_connection(entry);
  }
  // Recomputed right after the removal, so a codec only the old connection used stops being wanted
  // even if this answer fails later.
  update_codec_demand(*session, *table);

  rtc::CodecCapability video_codec = video_codec_parameters(*codec);

  // For example, a bitrate of 4000000 gives a start target of 5000000.
  const double start_target = static_cast<double>(session->options().bitrate) * 1.25;
  auto viewer = std::make_shared<Viewer>(request.peer_id, session->session_id(), session, request.window,
                                         *codec, request.preview, start_target);

  rtc::InterceptorRegistry registry;
  if (Status registered = register_peer_interceptors(registry, viewer); !registered) {
    co_return registered.error();
  }

  auto events = std::make_shared<SessionPeerEvents>(viewer, session->broadcast().keyframe());
  rtc::Configuration configuration;
  configuration.ice_servers = stack_servers(request.ice_servers);
  configuration.bind_addresses = network.bind_addresses;
  auto created = rtc::PeerConnection::create(network.network, network.executor, std::move(configuration),
                                             events, std::move(registry));
  if (!created) co_return created.error();
  std::shared_ptr<rtc::PeerConnection> connection = std::move(created).value();
  // The video sender's keyframe wish wakes the connection, whose chain takes it at once.
  viewer->flags.wake_on_keyframe_wish(connection->wake());

  const auto ssrcs = new_peer_ssrcs();
  if (!ssrcs) co_return ssrcs.error();
  const std::string& stream = session->session_id();
  auto video_info =
      new_local_track(stream, stream + "-video", video_codec, rtc::MediaKind::video, ssrcs->video);
  auto audio_info =
      new_local_track(stream, stream + "-audio", opus_parameters(), rtc::MediaKind::audio, ssrcs->audio);

  // Tracks and negotiation; a failure here closes the new connection before the table is let go.
  auto negotiate = [&]() -> Result<Negotiated> {
    Negotiated n;
    auto video = connection->add_track(video_info);
    if (!video) return video.error();
    n.video_track = std::move(video).value();
    // Without audio, audio_track stays null, although an audio packetizer is still built below.
    if (session->has_audio()) {
      auto audio = connection->add_track(audio_info);
      if (!audio) return audio.error();
      n.audio_track = std::move(audio).value();
    }
    KILU_TRY(connection->set_remote_description({rtc::DescriptionType::offer, request.sdp}));
    auto answer = connection->create_answer();
    if (!answer) return answer.error();
    KILU_TRY(connection->set_local_description(*answer));
    auto local = connection->local_description();
    if (!local) return Error(sentences::kAnswerUnavailable);
    // The payload types are read from the local answer, since those numbers are the ones the page
    // receives.
    const auto video_type = find_payload_type(local->sdp, "video", video_encoding_name(*codec));
    if (!video_type) return Error(sentences::kCodecNotNegotiated);
    n.result.payload_type = *video_type;
    // Falls back to kOpusPayloadType when the answer has no opus entry, as when no audio track was
    // added.
    n.result.audio_payload_type = find_payload_type(local->sdp, "audio", "opus").value_or(kOpusPayloadType);
    n.result.codec = *codec;
    n.result.description = {rtc::DescriptionType::answer, local->sdp};
    return n;
  };
  auto negotiated = negotiate();
  if (!negotiated) {
    // The viewer goes into the entry so that close_peer_connection silences its events before
    // closing.
    const PeerEntry failed{connection, viewer};
    co_await close_peer_connection(failed);
    co_return negotiated.error();
  }

  rtc::RtpPacketizerConfig video_config;
  video_config.mtu = kPacketSize;
  video_config.payload_type = negotiated->result.payload_type;
  video_config.ssrc = ssrcs->video;
  video_config.clock_rate = kVideoClockRate;
  rtc::RtpPacketizerConfig audio_config;
  audio_config.mtu = kPacketSize;
  audio_config.payload_type = negotiated->result.audio_payload_type;
  audio_config.ssrc = ssrcs->audio;
  audio_config.clock_rate = kOpusClockRate;
  auto video_packetizer =
      std::make_shared<rtc::RtpPacketizer>(video_config, rtc::make_payloader(video_codec.mime_type));
  auto audio_packetizer =
      std::make_shared<rtc::RtpPacketizer>(audio_config, rtc::make_payloader("audio/opus"));

  (*table)[request.peer_id] = PeerEntry{connection, viewer};
  update_codec_demand(*session, *table);
  notify_preview_codec(*session, request.window.get(), *table);
  table.unlock();
  // Asked after the lock is released, so the new peer soon receives a keyframe to start decoding
  // from.
  session->broadcast().keyframe().request();

  // When start_senders is empty, the answer is still returned, but no senders run for this peer.
  if (start_senders) {
    start_senders(NewPeer{std::move(viewer), connection, negotiated->video_track, negotiated->audio_track,
                          std::move(video_packetizer), std::move(audio_packetizer)});
  }
  co_return negotiated->result;
}

}  // namespace kilu::media
