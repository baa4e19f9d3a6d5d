#include "rtc/interceptor.h"

namespace kilu::rtc {

namespace {
void keep_first_error(Status& into, Status s) {
  if (into.ok() && !s.ok()) into = std::move(s);
}
}  // namespace

Status PassThroughInterceptor::accept_incoming(Message m) {
  incoming_.push_back(std::move(m));
  return {};
}
std::optional<Message> PassThroughInterceptor::take_incoming() {
  return incoming_.pop_front();
}
Status PassThroughInterceptor::accept_outgoing(Message m) {
  outgoing_.push_back(std::move(m));
  return {};
}
std::optional<Message> PassThroughInterceptor::take_outgoing() {
  return outgoing_.pop_front();
}
Status PassThroughInterceptor::accept_event(InterceptorEvent e) {
  events_.push_back(std::move(e));
  return {};
}
std::optional<InterceptorEvent> PassThroughInterceptor::take_event() {
  return events_.pop_front();
}

InterceptorChain::InterceptorChain(std::vector<std::unique_ptr<Interceptor>> interceptors,
                                   MessageSink to_wire, EventSink to_events)
    : interceptors_(std::move(interceptors)),
      to_wire_(std::move(to_wire)),
      to_events_(std::move(to_events)) {}

void InterceptorChain::pump(Status& status) {
  const std::size_t n = interceptors_.size();
  // Outgoing: from the innermost (last) towards the wire (first). One pass suffices since every
  // hand-over goes to an interceptor that is visited later in the pass; repeat while anything
  // moved, because a hand-over may make an earlier one produce more (a pacer releasing).
  bool moved = true;
  while (moved) {
    moved = false;
    for (std::size_t k = n; k-- > 0;) {
      while (auto m = interceptors_[k]->take_outgoing()) {
        moved = true;
        if (k == 0) {
          if (to_wire_) to_wire_(std::move(*m));
        } else {
          keep_first_error(status, interceptors_[k - 1]->accept_outgoing(std::move(*m)));
        }
      }
    }
    // Inwards: from the wire end (first) towards the application. At each interceptor its notices
    // go before its incoming messages, so that what it learned from a message reaches the
    // interceptors behind it before the message does.
    for (std::size_t k = 0; k < n; ++k) {
      while (auto e = interceptors_[k]->take_event()) {
        moved = true;
        if (k + 1 == n) {
          if (to_events_) to_events_(std::move(*e));
        } else {
          keep_first_error(status, interceptors_[k + 1]->accept_event(std::move(*e)));
        }
      }
      while (auto m = interceptors_[k]->take_incoming()) {
        moved = true;
        if (k + 1 < n) keep_first_error(status, interceptors_[k + 1]->accept_incoming(std::move(*m)));
      }
    }
  }
}

Status InterceptorChain::send(Message message) {
  if (interceptors_.empty()) {
    if (to_wire_) to_wire_(std::move(message));
    return {};
  }
  Status status = interceptors_.back()->accept_outgoing(std::move(message));
  pump(status);
  return status;
}

Status InterceptorChain::receive(Message message) {
  if (interceptors_.empty()) return {};
  Status status = interceptors_.front()->accept_incoming(std::move(message));
  pump(status);
  return status;
}

Status InterceptorChain::timer(Instant now) {
  Status status;
  for (auto& i : interceptors_) {
    auto due = i->next_timer();
    if (due && *due <= now) keep_first_error(status, i->on_timer(now));
  }
  pump(status);
  return status;
}

std::optional<Instant> InterceptorChain::next_timer() const {
  std::optional<Instant> earliest;
  for (const auto& i : interceptors_) {
    auto due = i->next_timer();
    if (due && (!earliest || *due < *earliest)) earliest = due;
  }
  return earliest;
}

Status InterceptorChain::close() {
  Status status;
  for (auto& i : interceptors_) keep_first_error(status, i->close_interceptor());
  pump(status);
  return status;
}

void InterceptorChain::local_stream_added(const StreamInfo& s) {
  for (auto& i : interceptors_) i->local_stream_added(s);
}
void InterceptorChain::local_stream_removed(const StreamInfo& s) {
  for (auto& i : interceptors_) i->local_stream_removed(s);
}
void InterceptorChain::remote_stream_added(const StreamInfo& s) {
  for (auto& i : interceptors_) i->remote_stream_added(s);
}
void InterceptorChain::remote_stream_removed(const StreamInfo& s) {
  for (auto& i : interceptors_) i->remote_stream_removed(s);
}

}  // namespace kilu::rtc
