// The statistics the page's getStats of a peer returns: the stack's W3C report of the peer's
// connection, restricted to the transport, candidate, codec and RTP kinds, with timestamps in
// milliseconds, the congestion controller's target as the candidate pair's available outgoing
// bitrate, the encoder's own figures on the video outbound-rtp entry and a codec entry for the
// natively encoded video.
#pragma once

#include <optional>

#include "base/json.h"
#include "base/result.h"
#include "capture/media_types.h"
#include "media/sentences.h"
#include "rtc/rtp.h"
#include "rtc/stats.h"

namespace kilu::media {

// The frame rate counts only when the codec was encoded this recently.
inline constexpr std::chrono::milliseconds kEncoderStatsFresh{800};

// The page's statistics object of one peer whose video is `codec` (H.264 or AV1), built from the
// stack's report at the monotonic instant `now`. `encoder` is the encoder's entry for that codec,
// none before its first frame.
Result<SortedJson> build_peer_stats(const rtc::StatsReport& report, capture::CodecKind codec,
                                    double target_bitrate,
                                    const std::optional<capture::EncoderStats>& encoder, rtc::Instant now);

}  // namespace kilu::media
