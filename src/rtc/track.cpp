/*
 * Keeps a local track's fixed description, a weak link to the connection that sends its packets,
 * and the negotiated parameters that the connection stores and the caller's thread reads, guarded
 * by one mutex. Writes are forwarded to the owner.
 */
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
  // Once the owning connection is gone the weak_ptr locks to null and every write fails.
  if (!owner) return Error(sentences::kConnectionClosed);
  return owner->write_rtp(*this, std::move(packet));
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

}  // namespace kilu::rtc
