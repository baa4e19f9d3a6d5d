// A local media track of a peer connection: the caller writes RTP packets (from its
// packetiser). What the viewer asks for (keyframes) reaches the connection's event handler.
#pragma once

#include <memory>
#include <mutex>

#include "base/result.h"
#include "rtc/description.h"
#include "rtc/rtp.h"

namespace kilu::rtc {

class Track {
 public:
  struct Owner;  // the connection side, defined by the peer connection

  Track(LocalTrackInfo info, std::weak_ptr<Owner> owner);

  const LocalTrackInfo& info() const { return info_; }
  // The negotiated media id and payload type; empty before the answer is applied.
  std::string mid() const;
  std::optional<std::uint8_t> payload_type() const;

  // Sends one packet. Before the connection is up (or when the track is not sent) the packet is
  // dropped and the write succeeds; once the connection is closed the write fails.
  Status write(RtpPacket packet);

  // Used by the connection.
  struct Negotiated {
    std::string mid;
    std::uint8_t payload_type = 0;
    bool sending = false;
    std::uint8_t mid_extension = 0;            // 0: not negotiated
    std::uint8_t playout_delay_extension = 0;  // 0: not negotiated
  };
  void set_negotiated(Negotiated n);
  Negotiated negotiated() const;

 private:
  LocalTrackInfo info_;
  std::weak_ptr<Owner> owner_;
  mutable std::mutex mutex_;
  Negotiated negotiated_;
  bool has_negotiated_ = false;
};

struct Track::Owner {
  virtual ~Owner() = default;
  virtual Status write_rtp(const Track& track, RtpPacket packet) = 0;
};

}  // namespace kilu::rtc
