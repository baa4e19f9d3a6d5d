#include "rtc/track.h"
#include "rtc/sentences.h"

namespace kilu::rtc {

Track::Track(LocalTrackInfo info, std::weak_ptr<Owner> owner)
    : info_(std::move(info)), owner_(std::move(owner)) {}

std::string Track::mid() const {
  std::lock_guard lock(mutex_);
  return negotiated_.mid;
}

std::optional<std::uint8_t> Track::payload_type() const {
  std::lock_guard lock(mutex_);
  if (!has_negotiated_) return std::nullopt;
  return negotiated_.payload_type;
}

Status Track::write(RtpPacket packet) {
  auto owner = owner_.lock();
  if (!owner) return Error(sentences::kConnectionClosed);
  return owner->write_rtp(*this, std::move(packet));
}

void Track::on_rtcp(std::function<void(const std::vector<RtcpPacket>&)> callback) {
  std::lock_guard lock(mutex_);
  rtcp_callback_ = std::move(callback);
}

void Track::set_negotiated(Negotiated n) {
  std::lock_guard lock(mutex_);
  negotiated_ = std::move(n);
  has_negotiated_ = true;
}

Track::Negotiated Track::negotiated() const {
  std::lock_guard lock(mutex_);
  return negotiated_;
}

void Track::deliver_rtcp(const std::vector<RtcpPacket>& packets) {
  std::function<void(const std::vector<RtcpPacket>&)> cb;
  {
    std::lock_guard lock(mutex_);
    cb = rtcp_callback_;
  }
  if (cb) cb(packets);
}

}  // namespace kilu::rtc
