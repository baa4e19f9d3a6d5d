// The codecs of a peer and the two scans of SDP text that the peer answer relies on: which video
// codec an offer's first video section offers first among those the session can encode, and
// which payload type a section gives an encoding. Also the fixed codec parameters, the peer
// limit and the SSRCs of a new peer.
//
// The scans read hostile text (the page relays the offer): they run in time linear in its size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "capture/media_types.h"
#include "rtc/description.h"

namespace kilu::media {

using capture::CodecKind;

inline constexpr std::uint8_t kH264PayloadType = 102;
inline constexpr std::uint8_t kAv1PayloadType = 45;
inline constexpr std::uint8_t kOpusPayloadType = 111;
inline constexpr std::uint32_t kVideoClockRate = 90000;
inline constexpr std::uint32_t kOpusClockRate = 48000;
inline constexpr std::size_t kPacketSize = 1200;
// Peers of one session, the preview included.
inline constexpr std::size_t kMaxPeers = 13;

// "video/H264" for H.264, "video/AV1" otherwise.
std::string_view video_mime_type(CodecKind kind);
// 102 for H.264, 45 for AV1.
std::uint8_t video_payload_type(CodecKind kind);
// "H264" or "AV1": the encoding name an answer's rtpmap line carries.
std::string_view video_encoding_name(CodecKind kind);

// The fixed capability of a video codec (without payload type) and of Opus.
rtc::CodecCapability video_codec_parameters(CodecKind kind);
rtc::CodecCapability opus_parameters();

// The first payload type of the SDP's first video section whose rtpmap ends in "H264/90000" or
// "AV1/90000" (ASCII case ignored, white space trimmed) with a codec in `allowed`; the offer's
// order decides.
std::optional<CodecKind> choose_video_codec(std::string_view sdp, std::span<const CodecKind> allowed);

// The payload type that the first section of kind `media` ("video", "audio") gives the encoding
// `name` (ASCII case ignored). A matching payload type that is not an unsigned 8-bit decimal
// number gives none.
std::optional<std::uint8_t> find_payload_type(std::string_view sdp, std::string_view media,
                                              std::string_view name);

struct PeerSsrcs {
  std::uint32_t video = 0;
  std::uint32_t audio = 0;
  bool operator==(const PeerSsrcs&) const = default;
};

// The SSRCs of a peer from a random 128-bit id: video is its first 32 bits (big-endian), 1 when
// they are 0; audio is the next value modulo 2^32, skipping 0.
PeerSsrcs peer_ssrcs(const std::array<std::uint8_t, 16>& id);
// The same from a fresh random id; the error is the random source's.
Result<PeerSsrcs> new_peer_ssrcs();

}  // namespace kilu::media
