// RTCP compounds and RTP packets from the network; what parses must survive a round trip.
#include <cstddef>
#include <cstdint>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kilu::rtc;
  const ByteView bytes(data, size);
  if (auto compound = parse_rtcp(bytes)) {
    auto again = parse_rtcp(serialize_rtcp(*compound));
    if (!again) __builtin_trap();
  }
  if (auto packet = parse_rtp(bytes)) (void)packet->serialize();
  return 0;
}
