/*
 * Implements the page's peer commands against a session found in MediaState. Each command looks
 * its session up and takes the peer table lock only long enough to read or change an entry. Slower
 * work (adding a candidate, closing, gathering statistics) then runs on a copied shared pointer
 * after the lock is released. Answers go to answer_offer once the ICE servers pass their check;
 * closes and visibility changes recompute the session's codec demand under the lock; quality
 * changes replace the session's options and request a keyframe.
 */
#include "media/peer_commands.h"

#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "media/peer_stats.h"
#include "media/viewer.h"

namespace kilu::media {
namespace {

// A missing key and an explicit null both give an empty optional; any other non-string value is an
// error that names the key.
Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string())
    return Error(std::string("invalid type: expected a string or null for `") + key + "`");
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

Result<rtc::IceCandidate> read_ice_candidate(const Json& value) {
  if (!value.is_object()) return Error("invalid type: expected struct RTCIceCandidateInit");
  rtc::IceCandidate candidate;
  // candidate is the only required key and is checked first, so an object without it reports that
  // before any other field error.
  const auto text = value.find("candidate");
  if (text == value.end()) return Error("missing field `candidate`");
  if (!text->is_string()) return Error("invalid type: expected a string for `candidate`");
  candidate.candidate = text->get<std::string>();
  auto mid = optional_string(value, "sdpMid");
  if (!mid) return mid.error();
  candidate.sdp_mid = *mid;
  auto fragment = optional_string(value, "usernameFragment");
  if (!fragment) return fragment.error();
  candidate.username_fragment = *fragment;
  auto url = optional_string(value, "url");
  if (!url) return url.error();
  candidate.url = *url;
  const auto index = value.find("sdpMLineIndex");
  if (index != value.end() && !index->is_null()) {
    // is_number_unsigned rejects negative and floating values, so -1 and 1.5 get this error just
    // as 70000 does.
    if (!index->is_number_unsigned() || index->get<std::uint64_t>() > 65535) {
      return Error("invalid value: expected an integer from 0 to 65535 for `sdpMLineIndex`");
    }
    candidate.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>());
  }
  return candidate;
}

boost::asio::awaitable<Result<AnswerResult>> media_answer(MediaState& state,
                                                          std::shared_ptr<MediaEventSink> window,
                                                          std::string session_id, std::string peer_id,
                                                          std::string sdp, std::vector<IceServer> ice_servers,
                                                          bool preview, PeerNetwork network,
                                                          StartPeerSenders start_senders) {
  // The ICE servers are checked before the session look-up, so a bad server list is reported even
  // for an unknown session.
  auto servers = check_ice_servers(ice_servers);
  if (!servers) co_return servers.error();
  auto session = state.find_session(session_id);
  if (!session) co_return session.error();
  AnswerRequest request{std::move(window), std::move(peer_id), std::move(sdp), std::move(servers).value(),
                        preview};
  co_return co_await answer_offer(std::move(session).value(), std::move(request), std::move(network),
                                  std::move(start_senders));
}

boost::asio::awaitable<Status> media_candidate(MediaState& state, std::string session_id, std::string peer_id,
                                               rtc::IceCandidate candidate) {
  // The size limit is tested before any look-up or lock.
  if (candidate.candidate.size() > kMaxCandidateBytes) co_return Error(sentences::kInvalidCandidate);
  auto session = state.find_session(session_id);
  if (!session) co_return session.error();
  std::shared_ptr<rtc::PeerConnection> connection;
  {
    auto table = co_await (*session)->peer_table().lock();
    const auto found = table->find(peer_id);
    if (found == table->end()) co_return Error(sentences::kConnectionUnavailable);
    // The copied shared pointer keeps the connection alive after the lock is released, even if the
    // entry is removed before add_ice_candidate runs.
    connection = found->second.peer_connection;
  }
  co_return connection->add_ice_candidate(candidate);
}

boost::asio::awaitable<Status> media_close_peer(MediaState& state, std::shared_ptr<MediaEventSink> window,
                                                std::string session_id, std::string peer_id) {
  auto session = state.find_session(session_id);
  if (!session) co_return session.error();
  std::optional<PeerEntry> removed;
  {
    auto table = co_await (*session)->peer_table().lock();
    if (auto found = table->find(peer_id); found != table->end()) {
      removed = std::move(found->second);
      table->erase(found);
    }
    // Codec demand and the preview's codec notice are recomputed even when the id was unknown and
    // nothing was removed.
    update_codec_demand(**session, *table);
    notify_preview_codec(**session, window.get(), *table);
  }
  // The entry was moved out of the table, so its connection is closed after the lock is released.
  if (removed) co_await close_peer_connection(*removed);
  co_return ok_status();
}

boost::asio::awaitable<Result<SortedJson>> collect_peer_stats(MediaState& state, std::string session_id,
                                                              std::string peer_id) {
  auto found_session = state.find_session(session_id);
  if (!found_session) co_return found_session.error();
  const std::shared_ptr<MediaSession> session = std::move(found_session).value();
  std::shared_ptr<rtc::PeerConnection> connection;
  std::shared_ptr<const Viewer> viewer;
  {
    auto table = co_await session->peer_table().lock();
    const auto found = table->find(peer_id);
    if (found == table->end()) co_return Error(sentences::kConnectionUnavailable);
    connection = found->second.peer_connection;
    viewer = found->second.viewer;
  }
  // The codec comes from the viewer record copied under the lock; the statistics are then gathered
  // without holding it.
  const CodecKind codec = viewer->codec;
  const auto now = std::chrono::steady_clock::now();
  rtc::StatsReport report = co_await connection->async_stats(now, boost::asio::use_awaitable);
  const auto encoders = session->broadcast().encoder_stats();
  std::optional<capture::EncoderStats> encoder;
  // Encoder statistics are optional: when the broadcast has no entry for this codec, encoder stays
  // empty.
  if (const auto entry = encoders.find(codec); entry != encoders.end()) encoder = entry->second;
  // The clock is read a second time, after the awaited statistics request, and that reading goes
  // to build_peer_stats with the report.
  co_return build_peer_stats(report, codec, viewer->target_bitrate(), encoder,
                             std::chrono::steady_clock::now());
}

boost::asio::awaitable<Status> media_visibility(MediaState& state, std::string session_id, bool visible,
                                                bool window_minimised) {
  auto found_session = state.find_session(session_id);
  if (!found_session) co_return found_session.error();
  const std::shared_ptr<MediaSession> session = std::move(found_session).value();
  // A minimised window counts as hidden, whatever the page says.
  const bool effective = visible && !window_minimised;
  // set_preview_visible returns the former value, which is used below to detect a turn from hidden
  // to shown.
  const bool previous = session->set_preview_visible(effective);
  {
    auto table = co_await session->peer_table().lock();
    update_codec_demand(*session, *table);
  }
  // Only a turn from hidden to shown asks for a keyframe; previous true with effective true
  // requests none.
  if (!previous && effective) session->broadcast().keyframe().request();
  co_return ok_status();
}

Status media_quality(MediaState& state, const std::string& session_id, Options options) {
  // The options are validated before the session look-up.
  KILU_TRY(validate_options(options));
  auto session = state.find_session(session_id);
  if (!session) return session.error();
  // The audio flag is replaced by whether the session has audio, so a quality change never turns
  // audio on or off.
  options.audio = (*session)->has_audio();
  (*session)->set_options(options);
  (*session)->broadcast().keyframe().request();
  return ok_status();
}

}  // namespace kilu::media
