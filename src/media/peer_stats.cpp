/*
 * Builds one peer's statistics object from the stack's report in two passes. The first pass
 * copies, by id, each entry whose string type is one of the listed kinds. The second pass rewrites
 * those copies in place: it scales timestamps, sets the candidate pair's available bitrate and
 * lays the encoder's figures over the video outbound-rtp entry. A codec entry for the native video
 * is added last.
 */
#include "media/peer_stats.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "media/peer_codecs.h"

namespace kilu::media {
namespace {

constexpr std::array<std::string_view, 10> kCopiedKinds = {
    "peer-connection", "transport",   "candidate-pair", "local-candidate",    "remote-candidate",
    "codec",           "inbound-rtp", "outbound-rtp",   "remote-inbound-rtp", "remote-outbound-rtp"};

// An entry is kept only when it is an object whose type member is a string equal to one of the ten
// kinds; a missing or non-string type drops it.
bool copied(const SortedJson& value) {
  if (!value.is_object()) return false;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  for (std::string_view kind : kCopiedKinds) {
    if (text == kind) return true;
  }
  return false;
}

bool member_is(const SortedJson& value, const char* key, std::string_view text) {
  const auto found = value.find(key);
  return found != value.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

// JSON has no NaN or infinity, so such values are written as null.
SortedJson finite_or_null(double x) {
  return std::isfinite(x) ? SortedJson(x) : SortedJson(nullptr);
}

}  // namespace

Result<SortedJson> build_peer_stats(const rtc::StatsReport& report, capture::CodecKind codec,
                                    double target_bitrate,
                                    const std::optional<capture::EncoderStats>& encoder, rtc::Instant now) {
  SortedJson object = SortedJson::object();
  for (const auto& entry : report) {
    if (!copied(entry.value)) continue;
    object[entry.id] = entry.value;
  }
  const std::string mime(video_mime_type(codec));
  const std::string native_id = "native-" + mime;
  for (auto& [id, value] : object.items()) {
    if (!value.is_object()) continue;
    const auto timestamp = value.find("timestamp");
    if (timestamp != value.end() && timestamp->is_number()) {
      const double x = timestamp->get<double>();
      // Values from 1e8 up to 1e12 are treated as seconds and scaled, so 1.7e9 becomes 1.7e12; a
      // value of 1e12 or more is left alone.
      if (x >= 1e8 && x < 1e12) *timestamp = x * 1000;
    }
    if (member_is(value, "type", "candidate-pair")) {
      value["availableOutgoingBitrate"] = finite_or_null(target_bitrate);
    }
    if (member_is(value, "type", "outbound-rtp") && member_is(value, "kind", "video")) {
      value["codecId"] = native_id;
      if (encoder) {
        value["frameWidth"] = encoder->width;
        value["frameHeight"] = encoder->height;
        value["framesEncoded"] = encoder->frames_encoded;
        // An update stamped later than `now` counts as fresh; otherwise it must be at most 800 ms
        // old, so one 500 ms old keeps its frame rate and one 900 ms old reports 0.
        const bool fresh =
            encoder->updated_at <= now ? now - encoder->updated_at <= kEncoderStatsFresh : true;
        value["framesPerSecond"] = fresh ? finite_or_null(encoder->frames_per_second) : SortedJson(0);
        value["totalEncodeTime"] = finite_or_null(encoder->encode_seconds);
        value["encoderImplementation"] = encoder->implementation;
        value["powerEfficientEncoder"] = encoder->hardware;
      }
    }
  }
  // Added after the pass, so it gets no timestamp rewrite, and it replaces any copied entry that
  // had the same id.
  object[native_id] =
      SortedJson{{"clockRate", kVideoClockRate}, {"id", native_id}, {"mimeType", mime}, {"type", "codec"}};
  return object;
}

}  // namespace kilu::media
