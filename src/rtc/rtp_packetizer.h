// RTP packetisation of encoded media: a payloader per codec cuts one encoded unit into
// payloads that fit the packet size; the packetiser numbers them and stamps them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "rtc/rtp.h"

namespace kilu::rtc {

// Room kept in every packet for the header extensions the transport adds (mid, ...).
inline constexpr std::size_t kExtensionRoom = 32;
inline constexpr std::size_t kRtpHeaderSize = 12;

class Payloader {
 public:
  virtual ~Payloader() = default;
  // The payloads of one encoded unit, each at most max_payload bytes. Empty input gives none.
  virtual Result<std::vector<Bytes>> payload(ByteView unit, std::size_t max_payload) = 0;
  // Whether the last packet of a unit carries the marker bit (end of a video frame).
  virtual bool marks_last_packet() const = 0;
};

// H.264 in packetization mode 1 (RFC 6184): an Annex B access unit is cut at its start codes;
// NAL units that fit are sent alone or aggregated in STAP-A packets, bigger ones in FU-A
// fragments.
class H264Payloader : public Payloader {
 public:
  Result<std::vector<Bytes>> payload(ByteView unit, std::size_t max_payload) override;
  bool marks_last_packet() const override { return true; }
};

// AV1 (the AV1 RTP payload format): a temporal unit of OBUs in the low-overhead format. Temporal
// delimiters, tile lists and padding are dropped, the size fields are removed, and the OBU
// elements are carried with a length each, fragmented across packets where needed. The first
// packet of a temporal unit that starts a coded video sequence has N set.
class Av1Payloader : public Payloader {
 public:
  Result<std::vector<Bytes>> payload(ByteView unit, std::size_t max_payload) override;
  bool marks_last_packet() const override { return true; }
};

// Opus (RFC 7587): one packet per Opus packet.
class OpusPayloader : public Payloader {
 public:
  Result<std::vector<Bytes>> payload(ByteView unit, std::size_t max_payload) override;
  bool marks_last_packet() const override { return false; }
};

struct RtpPacketizerConfig {
  std::size_t mtu = 1200;  // bytes of a whole RTP packet
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
  std::uint32_t clock_rate = 90000;
  std::optional<std::uint16_t> first_sequence;   // random when absent
  std::optional<std::uint32_t> first_timestamp;  // random when absent
};

class RtpPacketizer {
 public:
  RtpPacketizer(RtpPacketizerConfig config, std::unique_ptr<Payloader> payloader);

  // The packets of one encoded unit, stamped with the current timestamp, which then advances by
  // the sample count, and with the unit's capture instant (the media-clock instant of that
  // timestamp).
  Result<std::vector<RtpPacket>> packetize(ByteView unit, std::uint32_t samples, Instant captured_at);
  // Advances the timestamp without sending (modulo 2^32).
  void skip(std::uint32_t samples) { timestamp_ += samples; }

  std::uint32_t timestamp() const { return timestamp_; }
  const RtpPacketizerConfig& config() const { return config_; }

 private:
  RtpPacketizerConfig config_;
  std::unique_ptr<Payloader> payloader_;
  std::uint16_t sequence_ = 0;
  std::uint32_t timestamp_ = 0;
};

std::unique_ptr<Payloader> make_payloader(std::string_view mime_type);

// LEB128 as AV1 uses it; exposed for the tests' depacketiser.
void put_leb128(Bytes& out, std::uint64_t value);
bool read_leb128(ByteReader& r, std::uint64_t& value);

}  // namespace kilu::rtc
