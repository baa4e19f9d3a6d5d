// Session descriptions (SDP, RFC 8866) as the offer/answer exchange of a WebRTC peer uses them:
// parsing any offer, and building the answer of a send-only peer (JSEP, RFC 8829) that follows
// the offer's own payload types and bundles everything on one transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rtc/bytes.h"

namespace kilu::rtc {

enum class DescriptionType { offer, answer };
enum class Direction { send_recv, send_only, recv_only, inactive };
enum class SetupRole { actpass, active, passive, holdconn };
enum class MediaKind { audio, video };

const char* direction_text(Direction d);
const char* media_kind_text(MediaKind k);

struct RtpCodec {
  std::uint8_t payload_type = 0;
  std::string name;  // encoding name as written ("H264", "opus")
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;  // 0 when the rtpmap line has no third field
  std::string fmtp;
  std::vector<std::string> feedback;  // "nack", "nack pli", "ccm fir", "transport-cc"...
};

struct ExtensionMap {
  std::uint16_t id = 0;
  std::string uri;
};

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-256"
  Bytes digest;
  std::string to_sdp() const;  // "sha-256 AB:CD:..."
  // SHA-256 or stronger; other algorithms are not trusted to identify a certificate.
  bool strong() const;
};

struct MediaDescription {
  std::string kind;  // "audio", "video", "application"...
  std::uint16_t port = 0;
  std::string protocol;
  std::vector<std::string> formats;
  std::string mid;
  Direction direction = Direction::send_recv;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  bool bundle_only = false;   // a=bundle-only: port 0, but part of the BUNDLE group
  bool receiver_rtt = false;  // a=rtcp-xr:rcvr-rtt=all (RFC 3611 reference-time exchange)
  // Transport attributes, with the session-level value where the section has none.
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<SetupRole> setup;
  std::vector<RtpCodec> codecs;  // in the order of the m= line's formats
  std::vector<ExtensionMap> extensions;
  std::vector<std::string> candidates;  // attribute values: "candidate:..."
  bool end_of_candidates = false;

  bool rejected() const { return port == 0; }
  bool is_rtp() const;  // an audio or video section over RTP/SAVPF or RTP/SAVP
  const RtpCodec* codec(std::uint8_t payload_type) const;
};

struct Description {
  DescriptionType type = DescriptionType::offer;
  std::vector<std::vector<std::string>> bundle_groups;
  bool ice_lite = false;
  std::vector<MediaDescription> media;
};

// Size limit of an accepted description, in bytes.
inline constexpr std::size_t kMaxDescriptionSize = 256 * 1024;

Result<Description> parse_description(std::string_view text, DescriptionType type);

// What a local track can send: "video/H264", clock 90000, no channels, its fmtp line and the
// RTCP feedback it understands.
struct CodecCapability {
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;
  std::vector<std::string> feedback;
};

// True when an offered codec is the capability: same name (ignoring case), clock rate and
// channel count, and the parameters that decide the bitstream agree (H.264 profile by what it
// means, so 42c01f and 42e01f are both constrained baseline, and packetization mode; AV1 profile).
bool codec_matches(const RtpCodec& offered, MediaKind kind, const CodecCapability& ours);

struct LocalTrackInfo {
  MediaKind kind = MediaKind::video;
  std::string stream_id;
  std::string track_id;
  std::uint32_t ssrc = 0;
  CodecCapability codec;
};

struct AnswerParameters {
  std::uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint;
  std::string cname;
  std::vector<LocalTrackInfo> tracks;
  std::vector<std::string> header_extensions;  // URIs of the extensions we write
  bool receiver_rtt = false;                   // we answer reference times with DLRR
};

// One accepted section with a local track in it.
struct NegotiatedTrack {
  std::size_t track_index = 0;  // into AnswerParameters::tracks
  std::string mid;
  std::uint8_t payload_type = 0;
  Direction direction = Direction::send_only;  // send_only or inactive
  std::vector<ExtensionMap> extensions;
  std::vector<std::string> feedback;
};

struct Answer {
  std::string sdp;
  SetupRole local_role = SetupRole::active;
  std::size_t transport_section = 0;  // index of the offer section whose transport is used
  std::vector<NegotiatedTrack> tracks;
};

Result<Answer> build_answer(const Description& offer, const AnswerParameters& params);

}  // namespace kilu::rtc
