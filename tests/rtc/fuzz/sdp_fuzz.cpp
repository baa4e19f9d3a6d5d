// Session descriptions and ICE candidates from the network: parsing, and answering what parsed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/candidate.h"
#include "rtc/description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kilu::rtc;
  // The input is viewed as text of exactly size bytes, so no terminator is needed.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = parse_description(text, DescriptionType::offer);
  if (offer) {
    // The answer parameters are fixed, with one H264 video track and one stereo Opus track, so
    // only the offer varies between runs. build_answer may still refuse an offer, and then nothing
    // is checked.
    AnswerParameters p;
    p.ice_ufrag = "ufrag";
    p.ice_pwd = "password-password-pw";
    p.fingerprint = {"sha-256", Bytes(32, 1)};
    p.cname = "c";
    p.header_extensions = {"urn:ietf:params:rtp-hdrext:sdes:mid"};
    p.tracks = {{MediaKind::video,
                 "s",
                 "v",
                 1,
                 {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {"nack"}}},
                {MediaKind::audio, "s", "a", 2, {"audio/opus", 48000, 2, "", {}}}};
    auto answer = build_answer(*offer, p);
    if (answer) {
      auto again = parse_description(answer->sdp, DescriptionType::answer);
      if (!again) __builtin_trap();  // our own answers must always parse
    }
    // Candidate lines from every parsed media section are parsed too. Their results are discarded,
    // so only crashes count.
    for (const auto& m : offer->media)
      for (const auto& c : m.candidates) (void)parse_candidate(c);
  }
  (void)parse_candidate(text);
  return 0;
}
