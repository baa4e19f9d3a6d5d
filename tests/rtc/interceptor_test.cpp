#include <gtest/gtest.h>

#include "rtc/default_interceptors.h"
#include "rtc/interceptor.h"

namespace kilu::rtc {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

RtpPacket rtp(std::uint32_t ssrc, std::uint16_t seq, std::size_t size = 100) {
  RtpPacket p;
  p.ssrc = ssrc;
  p.sequence_number = seq;
  p.timestamp = 90 * seq;
  p.payload = Bytes(size, 1);
  return p;
}

Message rtcp_message(std::vector<RtcpPacket> packets, Instant at = t0) {
  return Message{std::move(packets), at};
}

// Records what each stage saw, to check the order the chain runs interceptors in.
class Tagger : public PassThroughInterceptor {
 public:
  Tagger(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  Status accept_incoming(Message m) override {
    log_.push_back("in:" + name_);
    return PassThroughInterceptor::accept_incoming(std::move(m));
  }
  Status accept_outgoing(Message m) override {
    log_.push_back("out:" + name_);
    return PassThroughInterceptor::accept_outgoing(std::move(m));
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(InterceptorChainTest, OutgoingRunsTowardsTheWireIncomingAway) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Interceptor>> list;
  list.push_back(std::make_unique<Tagger>("wire-side", log));
  list.push_back(std::make_unique<Tagger>("app-side", log));
  std::vector<Message> wire;
  InterceptorChain chain(std::move(list), [&](Message m) { wire.push_back(std::move(m)); });
  ASSERT_TRUE(chain.send(Message{rtp(1, 1), t0}));
  ASSERT_TRUE(chain.receive(rtcp_message({PictureLossIndication{9, 1}})));
  EXPECT_EQ(log, (std::vector<std::string>{"out:app-side", "out:wire-side", "in:wire-side", "in:app-side"}));
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].rtp().sequence_number, 1);
}

// The innermost stage of a test chain: what reaches the application end, messages and notices.
class Inner : public PassThroughInterceptor {
 public:
  Status accept_incoming(Message m) override {
    messages.push_back(std::move(m));
    return {};
  }
  Status accept_event(InterceptorEvent e) override {
    notices.push_back(std::move(e));
    return {};
  }
  std::vector<Message> messages;
  std::vector<InterceptorEvent> notices;
};

// A stage at the wire end that hands out the notices a test gives it (as a congestion controller
// does), with the next operation of the chain.
class WireNotices : public PassThroughInterceptor {
 public:
  void hand_out(InterceptorEvent e) { events_.push_back(std::move(e)); }
};

// The pass-through queue stays first-in first-out whether it is emptied after every value, drained
// in bursts, or never emptied for long (when it drops what was taken from its storage).
TEST(PassQueueTest, FirstInFirstOut) {
  struct Case {
    int pushes_per_round;
    int pops_per_round;
  };
  for (const Case c : {Case{1, 1}, Case{40, 40}, Case{3, 2}, Case{150, 149}}) {
    PassQueue<int> queue;
    int pushed = 0, popped = 0;
    for (int round = 0; round < 50; ++round) {
      for (int i = 0; i < c.pushes_per_round; ++i) queue.push_back(pushed++);
      for (int i = 0; i < c.pops_per_round; ++i) ASSERT_EQ(queue.pop_front(), popped++);
      ASSERT_EQ(queue.size(), static_cast<std::size_t>(pushed - popped));
    }
    while (auto v = queue.pop_front()) ASSERT_EQ(*v, popped++);
    EXPECT_EQ(popped, pushed);
    EXPECT_TRUE(queue.empty());
  }
}

// Notices travel inwards, keeping their type and their order; an interceptor may hold some back.
// A notice handed out with a message reaches every interceptor behind before that message, and
// what leaves the application end goes to the event sink.
TEST(InterceptorChainTest, TypedNoticesTravelInwardsBeforeTheirMessage) {
  // At the wire end: every incoming message hands out a target and a keyframe request with it.
  class Reader : public PassThroughInterceptor {
   public:
    Status accept_incoming(Message m) override {
      ++read;
      events_.push_back(TargetBitrate{read * 1000.0});
      events_.push_back(KeyframeRequest{7, m.instant});
      return PassThroughInterceptor::accept_incoming(std::move(m));
    }
    int read = 0;
  };
  class KeepBitrates : public PassThroughInterceptor {
   public:
    Status accept_event(InterceptorEvent e) override {
      if (std::holds_alternative<KeyframeRequest>(e)) {
        ++keyframes;
        return {};
      }
      return PassThroughInterceptor::accept_event(std::move(e));
    }
    int keyframes = 0;
  };
  // Behind both: what arrives, in order.
  class Log : public PassThroughInterceptor {
   public:
    Status accept_event(InterceptorEvent e) override {
      seen.push_back("target " + std::to_string(std::get<TargetBitrate>(e).bits_per_second));
      return PassThroughInterceptor::accept_event(std::move(e));
    }
    Status accept_incoming(Message m) override {
      seen.push_back("message");
      return PassThroughInterceptor::accept_incoming(std::move(m));
    }
    std::vector<std::string> seen;
  };
  std::vector<std::unique_ptr<Interceptor>> list;
  auto keep = std::make_unique<KeepBitrates>();
  auto log = std::make_unique<Log>();
  auto* filter = keep.get();
  auto* behind = log.get();
  list.push_back(std::make_unique<Reader>());
  list.push_back(std::move(keep));
  list.push_back(std::move(log));
  std::vector<InterceptorEvent> out;
  InterceptorChain chain(std::move(list), {}, [&](InterceptorEvent e) { out.push_back(std::move(e)); });
  std::vector<std::string> expected;
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(chain.receive(rtcp_message({PictureLossIndication{9, 1}})));
    expected.push_back("target " + std::to_string(i * 1000.0));
    expected.push_back("message");
  }
  EXPECT_EQ(filter->keyframes, 100);
  EXPECT_EQ(behind->seen, expected);
  ASSERT_EQ(out.size(), 100u);
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(std::get<TargetBitrate>(out[i - 1]).bits_per_second, i * 1000.0);
}

struct DefaultSet : ::testing::Test {
  std::shared_ptr<SendHistory> history = std::make_shared<SendHistory>();
  std::shared_ptr<RemoteReports> reports = std::make_shared<RemoteReports>();
  std::uint64_t ntp = 0x0000100000000000ULL;  // a fixed wall clock
  std::vector<Message> wire;
  WireNotices* wire_notices = nullptr;
  Inner* inner = nullptr;
  std::unique_ptr<InterceptorChain> chain;

  void SetUp() override {
    std::vector<std::unique_ptr<Interceptor>> list;
    auto clock = [this] { return ntp; };
    auto notices = std::make_unique<WireNotices>();
    wire_notices = notices.get();
    list.push_back(std::move(notices));
    list.push_back(std::make_unique<NackResponder>(history));
    list.push_back(std::make_unique<KeyframeRequestReader>());
    list.push_back(std::make_unique<SenderReporter>("my-cname", history, clock));
    list.push_back(std::make_unique<ReceiverReportReader>(reports, clock));
    auto end = std::make_unique<Inner>();
    inner = end.get();
    list.push_back(std::move(end));
    chain = std::make_unique<InterceptorChain>(std::move(list),
                                               [this](Message m) { wire.push_back(std::move(m)); });
    chain->local_stream_added({.ssrc = 10, .mime_type = "video/H264", .clock_rate = 90000});
    chain->local_stream_added({.ssrc = 20, .mime_type = "audio/opus", .clock_rate = 48000});
  }
  // What the transport does: everything that reaches the wire is sent and recorded.
  void send(const RtpPacket& p, Instant at = t0) {
    ASSERT_TRUE(chain->send(Message{p, at}));
    history->record(wire.back().rtp(), at, false);
  }
};

TEST_F(DefaultSet, NackResendsOnlyPacketsThatReallyLeft) {
  for (std::uint16_t seq : {100, 101, 103}) send(rtp(10, seq));
  wire.clear();
  ASSERT_TRUE(chain->receive(rtcp_message({Nack{1, 10, {100, 102, 103}}, Nack{1, 99, {100}}})));
  ASSERT_EQ(wire.size(), 2u) << "102 was never sent; SSRC 99 is not ours";
  EXPECT_EQ(wire[0].rtp().sequence_number, 100);
  EXPECT_EQ(wire[1].rtp().sequence_number, 103);
  EXPECT_EQ(wire[0].rtp().payload, rtp(10, 100).payload);
  ASSERT_EQ(inner->messages.size(), 1u) << "the NACK still reaches the application end";

  // A repeated NACK within 100 ms is not answered again; a later one is.
  wire.clear();
  ASSERT_TRUE(chain->receive(rtcp_message({Nack{1, 10, {100}}}, t0 + 50ms)));
  EXPECT_TRUE(wire.empty());
  ASSERT_TRUE(chain->receive(rtcp_message({Nack{1, 10, {100}}}, t0 + 150ms)));
  EXPECT_EQ(wire.size(), 1u);

  // A packet pushed out of the history by a newer one with the same slot is not resent.
  send(rtp(10, static_cast<std::uint16_t>(100 + SendHistory::kPacketsKept)));
  wire.clear();
  ASSERT_TRUE(chain->receive(rtcp_message({Nack{1, 10, {100}}}, t0 + 1s)));
  EXPECT_TRUE(wire.empty());
}

TEST_F(DefaultSet, SenderReportsCarryCountsAndCname) {
  ASSERT_TRUE(chain->timer(t0 + 10s));
  EXPECT_TRUE(wire.empty()) << "no report before anything was sent";

  send(rtp(10, 1, 500), t0);
  send(rtp(10, 2, 300), t0);
  wire.clear();
  ASSERT_TRUE(chain->timer(t0 + 20s));
  ASSERT_EQ(wire.size(), 1u);
  const auto& packets = wire[0].rtcp();
  ASSERT_EQ(packets.size(), 2u) << "one SR (video only sent) and the SDES";
  const auto& sr = std::get<SenderReport>(packets[0]);
  EXPECT_EQ(sr.ssrc, 10u);
  EXPECT_EQ(sr.packet_count, 2u);
  EXPECT_EQ(sr.octet_count, 800u);
  EXPECT_EQ(sr.ntp_time, ntp);
  EXPECT_EQ(sr.rtp_time, 180u + 20u * 90000u) << "extrapolated from the last packet";
  EXPECT_EQ(std::get<SourceDescription>(packets[1]).chunks, (std::vector<SdesChunk>{{10, "my-cname"}}));
  EXPECT_EQ(chain->next_timer(), t0 + 21s);

  // An extended report's reference time is answered with a DLRR block in the next report.
  ASSERT_TRUE(chain->receive(rtcp_message({ExtendedReport{77, 0x1234567890ABCDEFULL, {}}}, t0 + 20s)));
  wire.clear();
  ASSERT_TRUE(chain->timer(t0 + 21s));
  const auto& xr = std::get<ExtendedReport>(wire.at(0).rtcp().at(2));
  ASSERT_EQ(xr.dlrr.size(), 1u);
  EXPECT_EQ(xr.dlrr[0].ssrc, 77u);
  EXPECT_EQ(xr.dlrr[0].last_rr, 0x567890ABu);
  EXPECT_EQ(xr.dlrr[0].delay_since_last_rr, 65536u);

  // Closing says goodbye for the streams that sent.
  wire.clear();
  ASSERT_TRUE(chain->close());
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(std::get<Goodbye>(wire[0].rtcp().back()).ssrcs, (std::vector<std::uint32_t>{10}));
  EXPECT_EQ(chain->next_timer(), std::nullopt);
}

TEST_F(DefaultSet, ReceiverReportsGiveLossJitterAndRoundTrip) {
  // Our SR went out at NTP middle 0x10000000 - 2 s; the peer held it 0.5 s: RTT is 1.5 s.
  const std::uint32_t now_mid = ntp_middle(ntp);
  ReportBlock video{10, 64, 7, 5000, 900, now_mid - 2 * 65536, 32768};
  ReportBlock stranger{55, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(chain->receive(rtcp_message({ReceiverReport{1, {video, stranger}}})));
  ASSERT_EQ(reports->size(), 1u);
  const auto& r = reports->at(10);
  EXPECT_EQ(r.fraction_lost, 64);
  EXPECT_EQ(r.packets_lost, 7);
  EXPECT_DOUBLE_EQ(r.jitter_seconds, 0.01);
  ASSERT_TRUE(r.round_trip_seconds);
  EXPECT_DOUBLE_EQ(*r.round_trip_seconds, 1.5);

  // Without a sender report seen (LSR 0) there is no round trip.
  ASSERT_TRUE(chain->receive(rtcp_message({ReceiverReport{1, {ReportBlock{20, 0, 0, 0, 48, 0, 0}}}})));
  EXPECT_FALSE(reports->at(20).round_trip_seconds);
  EXPECT_DOUBLE_EQ(reports->at(20).jitter_seconds, 0.001);
}

// A picture loss indication or a full intra request becomes one KeyframeRequest per compound, for
// the first one's media SSRC; every compound still goes on inwards.
TEST_F(DefaultSet, KeyframeRequestsBecomeOneNoticePerCompound) {
  struct Case {
    const char* what;
    std::vector<RtcpPacket> compound;
    std::vector<std::uint32_t> requested;
  };
  const Case cases[] = {
      {"two PLIs", {PictureLossIndication{1, 10}, PictureLossIndication{1, 10}}, {10}},
      {"a FIR behind a report", {ReceiverReport{1, {}}, FullIntraRequest{1, {{10, 3}, {11, 4}}}}, {10}},
      {"a FIR without entries", {FullIntraRequest{1, {}}}, {0}},
      {"a PLI, then a FIR for another stream",
       {PictureLossIndication{1, 11}, FullIntraRequest{1, {{10, 5}}}},
       {11}},
      {"a report alone", {ReceiverReport{1, {}}}, {}},
      {"a NACK", {Nack{1, 10, {5}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inner->notices.clear();
    inner->messages.clear();
    ASSERT_TRUE(chain->receive(rtcp_message(c.compound, t0 + 5s)));
    std::vector<std::uint32_t> requested;
    for (const auto& e : inner->notices) {
      const auto& request = std::get<KeyframeRequest>(e);
      EXPECT_EQ(request.instant, t0 + 5s);
      requested.push_back(request.ssrc);
    }
    EXPECT_EQ(requested, c.requested);
    EXPECT_EQ(inner->messages.size(), 1u);
  }
  inner->notices.clear();
  ASSERT_TRUE(chain->receive(Message{rtp(10, 1), t0}));
  EXPECT_TRUE(inner->notices.empty()) << "RTP asks for nothing";
}

TEST_F(DefaultSet, ResendsSpendABudgetOnceATargetIsKnown) {
  for (std::uint16_t seq = 0; seq < 200; ++seq) send(rtp(10, seq, 1000), t0);
  std::vector<std::uint16_t> all(200);
  for (std::uint16_t i = 0; i < 200; ++i) all[i] = i;
  auto nack_all = [&](Instant at, std::optional<double> target) {
    wire.clear();
    if (target) wire_notices->hand_out(TargetBitrate{*target});  // as a controller at the wire end
    EXPECT_TRUE(chain->receive(rtcp_message({Nack{1, 10, all}}, at)));
    return wire.size();
  };
  // A target of 1 Mbit/s: half of it for resends, 100 ms saved up: 50000 bits, six packets.
  EXPECT_EQ(nack_all(t0 + 1s, 1e6), 6u);
  EXPECT_EQ(nack_all(t0 + 1s + 1ms, std::nullopt), 0u) << "the budget is spent";
  EXPECT_EQ(nack_all(t0 + 1s + 20ms, std::nullopt), 1u) << "20 ms of 500 kbit/s buys one more";
  EXPECT_EQ(nack_all(t0 + 5s, std::nullopt), 6u) << "never more than 100 ms saved up";
}

TEST_F(DefaultSet, SenderReportsCountFirstSendsOnly) {
  for (std::uint16_t seq : {1, 2, 3}) send(rtp(10, seq, 100), t0);
  // The viewer asks for packet 1 again a second later; the resend goes out and is recorded.
  wire.clear();
  ASSERT_TRUE(chain->receive(rtcp_message({Nack{1, 10, {1}}}, t0 + 1s)));
  ASSERT_EQ(wire.size(), 1u);
  history->record(wire[0].rtp(), t0 + 1s, true);
  EXPECT_EQ(history->counters(10)->packets, 4u);
  EXPECT_EQ(history->counters(10)->retransmitted_packets, 1u);

  wire.clear();
  ASSERT_TRUE(chain->timer(t0 + 2s));
  const auto& sr = std::get<SenderReport>(wire.at(0).rtcp().at(0));
  EXPECT_EQ(sr.rtp_time, 270u + 2u * 90000u) << "from packet 3 at t0, not from the resent packet 1";
  EXPECT_EQ(sr.packet_count, 3u);
  EXPECT_EQ(sr.octet_count, 300u);
}

}  // namespace
}  // namespace kilu::rtc
