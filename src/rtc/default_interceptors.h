// The stack's default interceptors: the NACK responder, the keyframe request reader (picture loss
// indications and full intra requests as KeyframeRequest notices), the sender reporter (sender
// reports with CNAME, round-trip answers to extended reports, BYE at close) and the
// receiver-report reader (loss, jitter and round-trip time seen by the remote side).
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include "rtc/interceptor.h"
#include "rtc/send_history.h"

namespace kilu::rtc {

// Answers generic NACKs by sending the packets again, same sequence number, but only those that
// the transport really sent and still keeps. A packet is resent at most once per 100 ms. Once
// a congestion controller's target reached it (a TargetBitrate notice), resends also spend a
// budget: half the target, at most 100 ms of it saved up; what does not fit is not resent (the
// resends then wait in the pacer with the media, within its rate).
class NackResponder : public PassThroughInterceptor {
 public:
  static constexpr double kResendShare = 0.5;
  static constexpr std::chrono::milliseconds kResendBurst{100};

  explicit NackResponder(std::shared_ptr<const SendHistory> history);
  Status accept_incoming(Message message) override;
  Status accept_event(InterceptorEvent event) override;

 private:
  void refill(const Message& message);
  bool take_budget(const RtpPacket& packet);

  std::shared_ptr<const SendHistory> history_;
  std::optional<double> share_bps_;
  double budget_bits_ = 0;
  std::optional<Instant> last_refill_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, Instant> last_resent_;
};

// Reads the receiver's requests for a keyframe: the first picture loss indication or full intra
// request of an RTCP compound becomes one KeyframeRequest for its media SSRC (0 for a full intra
// request without entries), handed inwards before the compound itself: one compound is one
// request, however many it carries.
class KeyframeRequestReader : public PassThroughInterceptor {
 public:
  Status accept_incoming(Message message) override;
};

// Sends a sender report with a CNAME chunk for every local stream about once a second, answers
// receiver reference times (extended reports) with DLRR blocks, and says BYE when closed.
class SenderReporter : public PassThroughInterceptor {
 public:
  static constexpr std::chrono::milliseconds kInterval{1000};

  SenderReporter(std::string cname, std::shared_ptr<const SendHistory> history,
                 std::function<std::uint64_t()> ntp_clock = ntp_now);
  Status accept_incoming(Message message) override;
  Status on_timer(Instant now) override;
  std::optional<Instant> next_timer() const override { return next_; }
  Status close_interceptor() override;
  void local_stream_added(const StreamInfo& stream) override;
  void local_stream_removed(const StreamInfo& stream) override;

 private:
  struct ReferenceTime {
    std::uint32_t middle = 0;
    Instant received{};
  };
  std::vector<RtcpPacket> reports(Instant now);

  std::string cname_;
  std::shared_ptr<const SendHistory> history_;
  std::function<std::uint64_t()> ntp_clock_;
  std::map<std::uint32_t, StreamInfo> streams_;
  std::map<std::uint32_t, ReferenceTime> reference_times_;  // by the remote reporter's SSRC
  std::optional<Instant> next_;
  bool closed_ = false;
};

// What the remote side last reported about one of our streams.
struct RemoteReceptionReport {
  std::uint8_t fraction_lost = 0;  // of 256
  std::int32_t packets_lost = 0;
  double jitter_seconds = 0;
  std::optional<double> round_trip_seconds;
  std::uint64_t reports_received = 0;
  Instant received_at{};
};

using RemoteReports = std::map<std::uint32_t, RemoteReceptionReport>;

class ReceiverReportReader : public PassThroughInterceptor {
 public:
  ReceiverReportReader(std::shared_ptr<RemoteReports> reports,
                       std::function<std::uint64_t()> ntp_clock = ntp_now);
  Status accept_incoming(Message message) override;
  void local_stream_added(const StreamInfo& stream) override;
  void local_stream_removed(const StreamInfo& stream) override;

 private:
  void read(const ReportBlock& block, Instant now);
  std::shared_ptr<RemoteReports> reports_;
  std::function<std::uint64_t()> ntp_clock_;
  std::map<std::uint32_t, std::uint32_t> clock_rates_;
};

}  // namespace kilu::rtc
