// The native answer to a peer's offer: a peer connection of the WebRTC stack with the session's
// video codec that the offer accepts, stored in the session's peer table, whose two senders then
// start. The page relays the offer of its own preview connection or of a viewer.
//
// The peer table's lock is held across the whole negotiation, so answers, peer closes, visibility
// changes, the stop and the statistics of one session never interleave with it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "media/media_events.h"
#include "media/media_session.h"
#include "media/records.h"
#include "media/sentences.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp_packetizer.h"

namespace kilu::rtc {
class NetworkThread;
}

namespace kilu::media {

inline constexpr std::size_t kMaxPeerIdBytes = 100;
inline constexpr std::size_t kMaxOfferBytes = 131072;

struct AnswerResult {
  std::uint8_t audio_payload_type = 0;
  CodecKind codec = CodecKind::h264;
  rtc::SessionDescription description;  // the applied local answer
  std::uint8_t payload_type = 0;
};

// {"audioPayloadType":…,"codec":"video/…","description":{"sdp":…,"type":"answer"},"payloadType":…}
SortedJson to_json(const AnswerResult& result);

class Viewer;

// What the two senders of a new peer are given once its entry is in the table: its record and
// what the connection made for it.
struct NewPeer {
  std::shared_ptr<Viewer> viewer;
  std::shared_ptr<rtc::PeerConnection> connection;
  std::shared_ptr<rtc::Track> video_track;
  std::shared_ptr<rtc::Track> audio_track;  // none without audio
  std::shared_ptr<rtc::RtpPacketizer> video_packetizer;
  std::shared_ptr<rtc::RtpPacketizer> audio_packetizer;
};
using StartPeerSenders = std::function<void(NewPeer)>;

struct AnswerRequest {
  std::shared_ptr<MediaEventSink> window;  // the main window that asked
  std::string peer_id;
  std::string sdp;
  std::vector<CheckedIceServer> ice_servers;
  bool preview = false;
};

// Where peer connections run: the stack's network thread and the executor of their strands.
struct PeerNetwork {
  rtc::NetworkThread& network;
  boost::asio::any_io_executor executor;
  // Local addresses to gather on; the wildcard addresses of both families by default.
  std::vector<std::string> bind_addresses{"0.0.0.0:0", "[::]:0"};
};

// The peer id's and the offer's checks ("Oferta inválida"); the ICE servers were checked when
// they became CheckedIceServers (check_ice_servers).
Status check_answer_request(const AnswerRequest& request);

// The video codec for a peer: the preview keeps to the codec the viewers use when its offer has
// it; otherwise the offer's first codec the session encodes.
std::optional<CodecKind> peer_video_codec(const MediaSession& session, const PeerTable& table,
                                          std::string_view sdp, bool preview);

// Answers the offer. On success the peer is in the table and `start_senders` has been called.
boost::asio::awaitable<Result<AnswerResult>> answer_offer(std::shared_ptr<MediaSession> session,
                                                          AnswerRequest request, PeerNetwork network,
                                                          StartPeerSenders start_senders);

}  // namespace kilu::media
