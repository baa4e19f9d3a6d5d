// The packet interceptor interface and the chain that runs a peer's interceptors.
//
// Interceptors are sans-IO: they take messages in and hand messages out, and never block or
// lock. A chain is driven by one task at a time (the peer's strand). Registration order runs
// from the wire inwards: outgoing messages flow from the last registered interceptor to the
// first and then to the wire; incoming messages flow from the wire through the first registered
// interceptor to the last, and end there: the application hears only notices.
//
// Beside the messages, interceptors hand out typed notices (InterceptorEvent): what they learned
// from the wire (a keyframe request read from RTCP, the congestion controller's target). Notices
// travel inwards like incoming messages, so that the interceptors behind the one that handed a
// notice out may follow it (a pacer follows the target) or hold it back (a throttle of keyframe
// requests); what leaves the application end goes to the chain's event sink (the peer
// connection's handler). A notice handed out together with a message reaches the interceptors
// behind before that message does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "rtc/description.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace kilu::rtc {

struct Message {
  std::variant<RtpPacket, std::vector<RtcpPacket>> content;
  Instant instant{};  // when the message was handed to the chain

  bool is_rtp() const { return content.index() == 0; }
  RtpPacket& rtp() { return std::get<0>(content); }
  const RtpPacket& rtp() const { return std::get<0>(content); }
  std::vector<RtcpPacket>& rtcp() { return std::get<1>(content); }
  const std::vector<RtcpPacket>& rtcp() const { return std::get<1>(content); }
};

// Ask the encoder of a stream for a keyframe: the receiver lost pictures (its picture loss
// indication or full intra request), or the sender threw video away.
struct KeyframeRequest {
  std::uint32_t ssrc = 0;  // the media SSRC; 0 for every video stream of the connection
  Instant instant{};       // when it was asked for
};
// The bitrate the connection should aim at, in bit/s, for all its streams together (the
// congestion controller's target, handed out at every tick and after every message it read).
struct TargetBitrate {
  double bits_per_second = 0;
};
using InterceptorEvent = std::variant<KeyframeRequest, TargetBitrate>;

struct StreamInfo {
  std::uint32_t ssrc = 0;
  std::string mime_type;  // "video/H264", "audio/opus"
  std::uint32_t clock_rate = 0;
  std::uint8_t payload_type = 0;
  std::uint16_t channels = 0;
  std::string mid;
  std::vector<std::string> feedback;
  std::vector<ExtensionMap> extensions;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual Status accept_incoming(Message message) = 0;
  virtual std::optional<Message> take_incoming() = 0;
  virtual Status accept_outgoing(Message message) = 0;
  virtual std::optional<Message> take_outgoing() = 0;
  virtual Status accept_event(InterceptorEvent event) = 0;
  virtual std::optional<InterceptorEvent> take_event() = 0;
  virtual Status on_timer(Instant now) = 0;
  virtual std::optional<Instant> next_timer() const = 0;
  virtual Status close_interceptor() = 0;
  virtual void local_stream_added(const StreamInfo& stream) = 0;
  virtual void local_stream_removed(const StreamInfo& stream) = 0;
  virtual void remote_stream_added(const StreamInfo& stream) = 0;
  virtual void remote_stream_removed(const StreamInfo& stream) = 0;
};

// A first-in, first-out queue that keeps its storage: once emptied it starts again at the front of
// what it has, so that a queue whose messages are passed on at once allocates nothing.
template <class T>
class PassQueue {
 public:
  void push_back(T&& value) { items_.push_back(std::move(value)); }
  // Makes the value in place (no temporary to move from).
  template <class... Args>
  void emplace_back(Args&&... args) {
    items_.emplace_back(std::forward<Args>(args)...);
  }
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  std::optional<T> pop_front() {
    if (empty()) return std::nullopt;
    std::optional<T> out(std::move(items_[head_++]));
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {  // never emptied: drop what was taken
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return out;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

// An interceptor that passes everything through unchanged; a base for the small ones.
class PassThroughInterceptor : public Interceptor {
 public:
  Status accept_incoming(Message message) override;
  std::optional<Message> take_incoming() override;
  Status accept_outgoing(Message message) override;
  std::optional<Message> take_outgoing() override;
  Status accept_event(InterceptorEvent event) override;
  std::optional<InterceptorEvent> take_event() override;
  Status on_timer(Instant) override { return {}; }
  std::optional<Instant> next_timer() const override { return std::nullopt; }
  Status close_interceptor() override { return {}; }
  void local_stream_added(const StreamInfo&) override {}
  void local_stream_removed(const StreamInfo&) override {}
  void remote_stream_added(const StreamInfo&) override {}
  void remote_stream_removed(const StreamInfo&) override {}

 protected:
  PassQueue<Message> incoming_;  // oldest first
  PassQueue<Message> outgoing_;
  PassQueue<InterceptorEvent> events_;
};

class InterceptorChain {
 public:
  using MessageSink = std::function<void(Message)>;
  using EventSink = std::function<void(InterceptorEvent)>;

  InterceptorChain(std::vector<std::unique_ptr<Interceptor>> interceptors, MessageSink to_wire,
                   EventSink to_events = {});

  // Each runs the operation and then moves every message and notice the interceptors hand out to
  // its next stop. The first failure of an interceptor is returned; the rest of the chain still
  // runs.
  Status send(Message message);
  Status receive(Message message);
  Status timer(Instant now);
  std::optional<Instant> next_timer() const;
  Status close();
  void local_stream_added(const StreamInfo& stream);
  void local_stream_removed(const StreamInfo& stream);
  void remote_stream_added(const StreamInfo& stream);
  void remote_stream_removed(const StreamInfo& stream);

  std::size_t size() const { return interceptors_.size(); }

 private:
  void pump(Status& status);

  std::vector<std::unique_ptr<Interceptor>> interceptors_;
  MessageSink to_wire_;
  EventSink to_events_;
};

}  // namespace kilu::rtc
