// The congestion controller and pacer against simulated links: a test build of the transport
// that stamps transport-wide numbers as packets leave the chain, a link with a capacity, a
// drop-tail queue, a one-way delay and random loss, and a receiver that answers with
// transport-wide feedback every 50 ms and a receiver report every second (unless it is stopped: then
// its socket's buffer holds what arrives, up to kSocketBuffer, until it wakes and reads it). Time
// is simulated in 1 ms steps, so a minute of traffic runs in a moment.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <random>

#include "rtc/congestion_control.h"
#include "rtc/pacer.h"

namespace kilu::rtc {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kTwccId = 5;
constexpr std::uint32_t kVideo = 10, kAudio = 20;

struct LinkSettings {
  double capacity_bps = 2e6;
  std::chrono::milliseconds delay{20};
  double loss = 0;                       // random, before the queue
  std::chrono::milliseconds queue{100};  // the longest a packet may wait (like tbf's latency)
};

// The targets that left the chain's application end.
struct Sink {
  std::vector<double> published;
};

class SimulatedPeer {
 public:
  SimulatedPeer(CongestionSettings settings, LinkSettings link) : link_(link) {
    std::vector<std::unique_ptr<Interceptor>> list;
    auto control = std::make_unique<CongestionControl>(settings, log_);
    control_ = control.get();
    list.push_back(std::move(control));
    auto pacer = std::make_unique<Pacer>(
        PacerSettings{std::max(0.004 * settings.start_bps, 48000.0), settings.start_bps, 48000, 512});
    pacer_ = pacer.get();
    list.push_back(std::move(pacer));
    chain_ = std::make_unique<InterceptorChain>(
        std::move(list), [this](Message m) { to_wire(std::move(m)); },
        [this](InterceptorEvent e) {
          sink_->published.push_back(std::get<TargetBitrate>(e).bits_per_second);
        });
    chain_->local_stream_added({.ssrc = kVideo, .mime_type = "video/H264", .clock_rate = 90000});
    chain_->local_stream_added({.ssrc = kAudio, .mime_type = "audio/opus", .clock_rate = 48000});
  }

  // The source: 30 frames a second at `video_bps` (or the target, when it follows it), 50 audio
  // packets a second.
  void run_until(std::chrono::milliseconds end, double video_bps, bool follows_target) {
    for (; now_ < end; now_ += 1ms) {
      const Instant t = Instant{} + now_;
      if (now_.count() % 20 == 0) send(kAudio, 120, t);
      if (now_.count() % 33 == 0) {
        const double rate = follows_target ? std::min(video_bps, target()) : video_bps;
        double frame_bytes = rate / 30 / 8;
        while (frame_bytes > 0) {
          send(kVideo, static_cast<std::size_t>(std::min(frame_bytes, 1200.0)), t);
          frame_bytes -= 1200;
        }
      }
      if (auto due = chain_->next_timer(); due && *due <= t) {
        ASSERT_TRUE(chain_->timer(t));
      }
      deliver(t);
      if (now_.count() % 50 == 0) feedback(t);
      if (now_.count() % 1000 == 0) receiver_report(t);
      while (!back_.empty() && back_.front().first <= t) {
        ASSERT_TRUE(chain_->receive(Message{std::move(back_.front().second), t}));
        back_.pop_front();
      }
      if (now_.count() % 100 == 0) samples_.push_back({now_, target(), queue_delay(t)});
    }
  }

  struct Sample {
    std::chrono::milliseconds at;
    double target;
    double queue_ms;
  };
  const std::vector<Sample>& samples() const { return samples_; }
  double target() const { return control_->controller().target_bitrate(); }
  double received_bps(std::chrono::milliseconds from, std::chrono::milliseconds to) const {
    std::size_t bytes = 0;
    for (const auto& [at, b] : delivered_)
      if (at >= from && at < to) bytes += b;
    return 8.0 * static_cast<double>(bytes) / std::chrono::duration<double>(to - from).count();
  }
  std::size_t audio_received(std::chrono::milliseconds from, std::chrono::milliseconds to) const {
    std::size_t n = 0;
    for (const auto& at : audio_arrivals_)
      if (at >= from && at < to) ++n;
    return n;
  }
  // The receiver reads nothing and says nothing from `from` until `to` (a machine that stops).
  void stop_receiver(std::chrono::milliseconds from, std::chrono::milliseconds to) { stopped_ = {from, to}; }
  LinkSettings& link() { return link_; }
  const Sink& sink() const { return *sink_; }
  const Pacer& pacer() const { return *pacer_; }

 private:
  struct Flight {
    Instant arrives;
    std::uint16_t seq;
    std::size_t bytes;
    std::uint32_t ssrc;
    std::uint16_t rtp_seq;
  };

  void send(std::uint32_t ssrc, std::size_t payload, Instant t) {
    RtpPacket p;
    p.ssrc = ssrc;
    p.sequence_number = ssrc == kVideo ? video_seq_++ : audio_seq_++;
    p.payload = Bytes(payload, 0);
    ASSERT_TRUE(chain_->send(Message{std::move(p), t}));
  }

  // The transport: number the packet as it leaves, then put it on the link.
  void to_wire(Message m) {
    if (!m.is_rtp()) return;
    const Instant t = Instant{} + now_;
    const std::int64_t seq = log_->stamp(m.rtp(), kTwccId);
    const std::size_t bytes = m.rtp().serialize().size();
    log_->record(seq, t, bytes);
    if (std::bernoulli_distribution(link_.loss)(random_)) return;
    const Instant start = std::max(t, link_free_);
    if (start - t > link_.queue) return;  // tail drop
    link_free_ = start + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(
                             8.0 * static_cast<double>(bytes) / link_.capacity_bps));
    in_flight_.push_back({link_free_ + link_.delay, static_cast<std::uint16_t>(seq), bytes, m.rtp().ssrc,
                          m.rtp().sequence_number});
  }

  double queue_delay(Instant t) const {
    return std::max(0.0, std::chrono::duration<double, std::milli>(link_free_ - t).count());
  }

  bool stopped() const { return now_ >= stopped_.first && now_ < stopped_.second; }

  void deliver(Instant t) {
    if (!stopped()) {  // awake: what its socket held is read now
      for (const auto& f : socket_) receive(f, t);
      socket_.clear();
      socket_bytes_ = 0;
    }
    while (!in_flight_.empty() && in_flight_.front().arrives <= t) {
      const Flight f = in_flight_.front();
      in_flight_.pop_front();
      if (!stopped()) {
        receive(f, f.arrives);
      } else if (socket_bytes_ + f.bytes <= kSocketBuffer) {
        socket_.push_back(f);
        socket_bytes_ += f.bytes;
      }
    }
  }

  void receive(const Flight& f, Instant arrives) {
    {
      // The receiver's clock is its own: offset by an hour.
      const std::int64_t arrival_us =
          std::chrono::duration_cast<std::chrono::microseconds>(arrives.time_since_epoch()).count() +
          3600000000LL;
      arrivals_[f.seq] = arrival_us;
      highest_ = f.seq;
      Reception& r = reception_[f.ssrc];
      if (!r.highest) r.first = *(r.highest = f.rtp_seq);
      const auto step = static_cast<std::int16_t>(
          static_cast<std::uint16_t>(f.rtp_seq - static_cast<std::uint16_t>(*r.highest)));
      if (step > 0) *r.highest += step;
      ++r.received;
      delivered_.emplace_back(now_, f.bytes);
      if (f.ssrc == kAudio) audio_arrivals_.push_back(now_);
    }
  }

  void feedback(Instant t) {
    if (!highest_ || stopped()) return;
    TransportFeedback fb;
    fb.media_ssrc = kVideo;
    fb.base_sequence = next_base_;
    const auto count = static_cast<std::uint16_t>(*highest_ - next_base_ + 1);
    if (count == 0 || count > 30000) return;
    fb.status_count = count;
    fb.feedback_count = feedback_count_++;
    std::optional<std::int64_t> first;
    for (std::uint16_t i = 0; i < count; ++i) {
      auto it = arrivals_.find(static_cast<std::uint16_t>(next_base_ + i));
      if (it == arrivals_.end()) continue;
      if (!first) first = it->second;
      fb.received.push_back({it->first, it->second});
    }
    fb.reference_time = static_cast<std::int32_t>(*first / 64000) & 0x7FFFFF;
    for (auto& a : fb.received) a.arrival_us -= (*first / 64000 - fb.reference_time) * 64000;
    for (std::uint16_t i = 0; i < count; ++i) arrivals_.erase(static_cast<std::uint16_t>(next_base_ + i));
    next_base_ = static_cast<std::uint16_t>(*highest_ + 1);
    back_.push_back({t + link_.delay, {build_transport_feedback(fb)}});
  }

  // As a real receiver reports: RTP numbers it missed, whether the network lost them or the
  // sender never sent them.
  void receiver_report(Instant t) {
    if (stopped()) return;
    ReceiverReport rr{99, {}};
    for (const auto& [ssrc, r] : reception_) {
      if (!r.highest) continue;
      ReportBlock block;
      block.ssrc = ssrc;
      block.highest_sequence = static_cast<std::uint32_t>(*r.highest);
      block.cumulative_lost = static_cast<std::int32_t>(*r.highest - r.first + 1 - r.received);
      rr.reports.push_back(block);
    }
    if (!rr.reports.empty()) back_.push_back({t + link_.delay, {rr}});
  }

  struct Reception {
    std::optional<std::int64_t> highest;
    std::int64_t first = 0;
    std::int64_t received = 0;
  };
  static constexpr std::size_t kSocketBuffer = 212992;  // Linux's default receive buffer
  std::map<std::uint32_t, Reception> reception_;
  LinkSettings link_;
  std::pair<std::chrono::milliseconds, std::chrono::milliseconds> stopped_{};
  std::vector<Flight> socket_;
  std::size_t socket_bytes_ = 0;
  std::shared_ptr<TransportSendLog> log_ = std::make_shared<TransportSendLog>();
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  CongestionControl* control_ = nullptr;
  Pacer* pacer_ = nullptr;
  std::unique_ptr<InterceptorChain> chain_;
  std::chrono::milliseconds now_{0};
  std::uint16_t video_seq_ = 0, audio_seq_ = 0;
  Instant link_free_{};
  std::deque<Flight> in_flight_;
  std::deque<std::pair<Instant, std::vector<RtcpPacket>>> back_;
  std::map<std::uint16_t, std::int64_t> arrivals_;
  std::optional<std::uint16_t> highest_;
  std::uint16_t next_base_ = 0;
  std::uint8_t feedback_count_ = 0;
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> delivered_;
  std::vector<std::chrono::milliseconds> audio_arrivals_;
  std::vector<Sample> samples_;
  std::mt19937 random_{42};
};

const CongestionSettings kViewer{5e6, 300000, 150e6};  // a 4 Mbit/s session: start 1.25 x 4

double lowest_target(const SimulatedPeer& peer, std::chrono::milliseconds from,
                     std::chrono::milliseconds to) {
  double v = std::numeric_limits<double>::infinity();
  for (const auto& s : peer.samples())
    if (s.at >= from && s.at < to) v = std::min(v, s.target);
  return v;
}
double highest_target(const SimulatedPeer& peer, std::chrono::milliseconds from,
                      std::chrono::milliseconds to) {
  double v = 0;
  for (const auto& s : peer.samples())
    if (s.at >= from && s.at < to) v = std::max(v, s.target);
  return v;
}
double worst_queue(const SimulatedPeer& peer, std::chrono::milliseconds from, std::chrono::milliseconds to) {
  double v = 0;
  for (const auto& s : peer.samples())
    if (s.at >= from && s.at < to) v = std::max(v, s.queue_ms);
  return v;
}

TEST(CongestionTest, SettlesBelowABottleneckAndClimbsBackWhenItLifts) {
  // The source either follows the target (an encoder told the rate) or keeps sending 4 Mbit/s
  // (the pacer then holds it to the target, dropping beyond its queue).
  for (bool follows : {true, false}) {
    SCOPED_TRACE(follows ? "source follows the target" : "fixed 4 Mbit/s source");
    SimulatedPeer peer(kViewer, {.capacity_bps = 2e6, .delay = 20ms});
    peer.run_until(30s, 4e6, follows);
    EXPECT_GE(lowest_target(peer, 10s, 30s), 0.8e6);
    EXPECT_LE(highest_target(peer, 10s, 30s), 2.2e6);
    EXPECT_GE(peer.received_bps(10s, 30s), 1.2e6) << "the link is used";
    EXPECT_LT(worst_queue(peer, 10s, 30s), 100.0) << "the queue does not stay full";
    if (follows) {
      // Audio shares the paced queue here and comes on top of a source at the target, so a
      // backlog of about a second stands in the queue; how much of it falls inside the window
      // depends on the pacing's timing (949 of 1000 at 2.5 times the target, 951 at the target).
      EXPECT_GE(peer.audio_received(10s, 30s), 940u) << "audio keeps flowing";
    }

    peer.link().capacity_bps = 20e6;
    peer.run_until(50s, 4e6, follows);
    EXPECT_GE(highest_target(peer, 30s, 50s), 3.5e6) << "climbs back";
  }
}

TEST(CongestionTest, RandomLossCapsTheTargetOnlyWhenHeavy) {
  struct Case {
    double loss;
    double at_most;
    double at_least;
  };
  for (const auto& c : {Case{0.01, 150e6, 4e6}, Case{0.2, 3e6, 0.3e6}}) {
    SCOPED_TRACE(c.loss);
    SimulatedPeer peer(kViewer, {.capacity_bps = 50e6, .delay = 30ms, .loss = c.loss});
    peer.run_until(20s, 4e6, true);
    EXPECT_LE(peer.target(), c.at_most);
    EXPECT_GE(peer.target(), c.at_least);
  }
}

// A receiver that stops (a machine frozen for seconds) and wakes reads what its socket held, late,
// and reports the rest lost: its own silence, not the path's congestion. Its target stays above
// the source, so that nothing backs up behind a target that climbs back for seconds; loss on the
// path after it woke still caps it.
TEST(CongestionTest, AReceiverThatStopsAndWakesIsNoCongestion) {
  struct Case {
    std::chrono::milliseconds stop;
    double loss_after;
    double lowest;   // after the wake
    double highest;  // at the end
  };
  for (const auto& c : {Case{3s, 0, 4.4e6, 150e6}, Case{4s, 0, 4.4e6, 150e6}, Case{15s, 0, 4.4e6, 150e6},
                        Case{4s, 0.2, 0.3e6, 3e6}}) {
    SCOPED_TRACE(testing::Message() << "stopped " << c.stop.count() << " ms, then loss " << c.loss_after);
    SimulatedPeer peer(kViewer, {.capacity_bps = 50e6, .delay = 20ms});
    peer.run_until(20s, 4e6, false);
    ASSERT_GE(peer.target(), 4.4e6);
    const auto wake = 20s + c.stop;
    peer.stop_receiver(20s, wake);
    peer.run_until(wake, 4e6, false);
    peer.link().loss = c.loss_after;
    peer.run_until(wake + 20s, 4e6, false);
    EXPECT_GE(lowest_target(peer, wake, wake + 20s), c.lowest);
    EXPECT_LE(peer.target(), c.highest);
  }
}

// The target goes inwards through the pacer, which follows it, to the application end.
TEST(CongestionTest, TargetReachesThePacerAndTheApplicationOnEveryTickAndIsAlwaysANumber) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    CongestionSettings settings;
    double expected;
  };
  for (const auto& c : {Case{{5e6, 300000, 150e6}, 5e6}, Case{{nan, 300000, 150e6}, 300000},
                        Case{{1e12, 300000, 150e6}, 150e6}, Case{{1, 300000, 150e6}, 300000}}) {
    // No feedback at all (the link is cut): the start value is kept and published every tick.
    SimulatedPeer peer(c.settings, {.capacity_bps = 1, .queue = 0ms});
    peer.run_until(1s, 1e6, false);
    const auto& published = peer.sink().published;
    EXPECT_GE(published.size(), 1000u / CongestionControl::kTick.count() - 1);
    for (double v : published) ASSERT_EQ(v, c.expected);
    EXPECT_EQ(peer.pacer().target_rate(), c.expected);
    EXPECT_EQ(peer.pacer().pacing_rate(), Pacer::kPacingFactor * c.expected);
  }
}

// Receiver reports against what really left: RTP numbers dropped before the wire (a pacer's or an
// interceptor's backlog) are the receiver's loss but not the network's, also when the report that
// first covers them comes one report later than the gap was made (the receiver writes its report
// before the end of the gap reaches it).
TEST(CongestionTest, NumbersDroppedBeforeTheWireAreNoNetworkLoss) {
  struct Step {
    enum Kind { send, report } kind;
    std::int64_t first;  // send: the first number of a run; report: the receiver's highest (extended)
    std::int64_t last;   // send: the last number of the run; report: its cumulative loss
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    double loss;  // the network's, as the controller must see it
  };
  const std::vector<Case> cases = {
      {"a backlog dropped, the next report written before the gap's end arrived",
       {{Step::send, 0, 99},
        {Step::report, 99, 0},
        {Step::send, 200, 299},
        {Step::report, 99, 0},
        {Step::report, 299, 100}},
       0},
      {"the same gap reported at once",
       {{Step::send, 0, 99}, {Step::report, 99, 0}, {Step::send, 200, 299}, {Step::report, 299, 100}},
       0},
      {"network loss beside a dropped backlog",
       {{Step::send, 0, 99},
        {Step::report, 99, 0},
        {Step::send, 200, 299},
        {Step::report, 99, 0},
        {Step::report, 299, 150}},
       0.5},
      {"two gaps, one report between them",
       {{Step::send, 0, 99},
        {Step::report, 99, 0},
        {Step::send, 150, 199},
        {Step::send, 250, 299},
        {Step::report, 199, 50},
        {Step::report, 299, 100}},
       0},
      {"a gap across the 16-bit wrap",
       {{Step::send, 65400, 65499},
        {Step::report, 65499, 0},
        {Step::send, 65600, 65699},
        {Step::report, 65499, 0},
        {Step::report, 65699, 100}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CongestionSettings settings{5e6, 300000, 150e6};
    CongestionControl control(settings, nullptr);
    control.local_stream_added({.ssrc = kVideo, .mime_type = "video/H264", .clock_rate = 90000});
    Instant t{};
    for (const auto& step : c.steps) {
      t += 100ms;
      if (step.kind == Step::send) {
        for (std::int64_t n = step.first; n <= step.last; ++n) {
          RtpPacket p;
          p.ssrc = kVideo;
          p.sequence_number = static_cast<std::uint16_t>(n);
          ASSERT_TRUE(control.accept_outgoing(Message{std::move(p), t}));
          while (control.take_outgoing()) {
          }
        }
      } else {
        ReportBlock block;
        block.ssrc = kVideo;
        block.highest_sequence = static_cast<std::uint32_t>(step.first);
        block.cumulative_lost = static_cast<std::int32_t>(step.last);
        ASSERT_TRUE(
            control.accept_incoming(Message{std::vector<RtcpPacket>{ReceiverReport{99, {block}}}, t}));
        while (control.take_incoming()) {
        }
      }
    }
    // Heavy loss caps the target at (1 - loss / 2) of it; none leaves the start value.
    EXPECT_DOUBLE_EQ(control.controller().target_bitrate(), settings.start_bps * (1 - c.loss / 2));
  }
}

}  // namespace
}  // namespace kilu::rtc
