// The interceptors of one peer connection, registered in order from the wire inwards and built
// when the connection's transport starts.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "rtc/default_interceptors.h"
#include "rtc/interceptor.h"
#include "rtc/transport_feedback.h"

namespace kilu::rtc {

// What the connection lends its interceptors.
struct InterceptorContext {
  std::string cname;
  std::shared_ptr<const SendHistory> send_history;
  std::shared_ptr<RemoteReports> remote_reports;
  // What left under each transport-wide number (filled when the extension was negotiated).
  std::shared_ptr<const TransportSendLog> transport_log;
};

using InterceptorFactory = std::function<Result<std::unique_ptr<Interceptor>>(const InterceptorContext&)>;

class InterceptorRegistry {
 public:
  Status add(InterceptorFactory factory);
  // The stack's default set: NACK responder, keyframe request reader, sender reporter,
  // receiver-report reader.
  Status add_default_set();
  Result<std::vector<std::unique_ptr<Interceptor>>> build(const InterceptorContext& context) const;
  std::size_t size() const { return factories_.size(); }

 private:
  std::vector<InterceptorFactory> factories_;
};

}  // namespace kilu::rtc
