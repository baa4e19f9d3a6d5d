// RTCP compounds and RTP packets from the network; what parses must survive a round trip.
#include <cstddef>
#include <cstdint>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/transport_feedback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kilu::rtc;
  const ByteView bytes(data, size);
  // A compound that parses must parse again after serializing, or the run traps. Each
  // transport-feedback block inside must also rebuild into bytes that parse to an equal value.
  if (auto compound = parse_rtcp(bytes)) {
    auto again = parse_rtcp(serialize_rtcp(*compound));
    if (!again) __builtin_trap();
    for (const auto& p : *compound) {
      const auto* other = std::get_if<OtherRtcp>(&p);
      if (!other || !is_transport_feedback(*other)) continue;
      if (auto fb = parse_transport_feedback(*other)) {
        auto rebuilt = parse_transport_feedback(build_transport_feedback(*fb));
        if (!rebuilt || *rebuilt != *fb) __builtin_trap();
      }
    }
  }
  // RTP is parsed from the same bytes whatever the RTCP result, and only its serializing is
  // exercised.
  if (auto packet = parse_rtp(bytes)) (void)packet->serialize();
  return 0;
}
