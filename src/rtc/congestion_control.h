// The congestion-control interceptor: the controller (congestion_controller.h) fed from the
// transport-wide feedback and the receiver reports that arrive. Its current target goes inwards
// as a TargetBitrate notice after every tick and before every incoming message it passes on (the
// pacer and the NACK responder behind it follow it; the connection's handler hears it last).
// Registered first, at the wire end of the chain.
//
// Loss from receiver reports is the network's alone: the RTP numbers that never reached the wire
// (dropped by the pacer, or by an interceptor with a backlog) count as lost for the receiver but
// are subtracted here, so that dropping a backlog does not drive the target down. They are kept
// by number and subtracted from the report whose highest number first covers them: a report
// written before the receiver saw the end of a gap (it is late by the round trip) does not yet
// count the gap as lost, the next one does.
//
// A receiver that says nothing for kSilence (a machine that stopped, a cut) did not read what was
// sent meanwhile: its socket's buffer held some, the rest was dropped, and what it held arrives late
// all at once when it reads again. That is no congestion of the path. So when it speaks again, the
// packets sent before then are left out of the delay-based estimate, and its reports only set where
// loss counting starts until one covers the numbers sent before then.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include "rtc/congestion_controller.h"
#include "rtc/interceptor.h"
#include "rtc/interceptor_registry.h"
#include "rtc/transport_feedback.h"

namespace kilu::rtc {

class CongestionControl : public PassThroughInterceptor {
 public:
  static constexpr std::chrono::milliseconds kTick{25};
  // Longer than a receiver ever waits between its reports (a second, spread to 1.5 s) while it runs.
  static constexpr std::chrono::seconds kSilence{2};

  CongestionControl(CongestionSettings settings, std::shared_ptr<const TransportSendLog> log);

  Status accept_incoming(Message message) override;
  Status accept_outgoing(Message message) override;
  Status on_timer(Instant now) override;
  std::optional<Instant> next_timer() const override { return next_; }
  Status close_interceptor() override;
  void local_stream_added(const StreamInfo& stream) override;
  void local_stream_removed(const StreamInfo& stream) override;

  const CongestionController& controller() const { return controller_; }

 private:
  void read_feedback(const TransportFeedback& feedback, Instant now);
  void read_reports(const std::vector<ReportBlock>& blocks, Instant now);
  void hand_out_target();

  // Per local stream: the highest RTP number that really left (extended like a receiver does),
  // the numbers skipped that no report covered yet (dropped before the wire by the pacer or an
  // interceptor) as ranges [first, end) in that extension, oldest first, the last report's
  // highest number (in the same extension) and cumulative loss, and the highest number sent when
  // the receiver spoke again after a silence.
  struct Stream {
    std::optional<std::int64_t> highest;
    std::deque<std::pair<std::int64_t, std::int64_t>> skipped;
    std::optional<std::int64_t> reported_highest;
    std::int64_t reported_lost = 0;
    std::optional<std::int64_t> unheard_until;
  };
  static constexpr std::size_t kSkippedRanges = 1024;

  CongestionController controller_;
  std::shared_ptr<const TransportSendLog> log_;
  std::map<std::uint32_t, Stream> streams_;
  std::int64_t newest_reported_ = -1;
  std::optional<Instant> last_heard_;   // the latest message from the receiver
  std::optional<Instant> heard_again_;  // when it spoke again after its latest silence
  std::optional<Instant> next_;
  bool closed_ = false;
};

// A registry entry for the controller, reading the connection's transport-wide send log.
InterceptorFactory congestion_control(CongestionSettings settings);

}  // namespace kilu::rtc
