/*
 * Keeps interceptor factories in registration order, at most 64 of them. build makes one
 * interceptor per factory for a connection, in that same order, and stops at the first factory
 * that fails or returns null.
 */
#include "rtc/interceptor_registry.h"
#include "rtc/sentences.h"

namespace kilu::rtc {

Status InterceptorRegistry::add(InterceptorFactory factory) {
  if (!factory) return Error(sentences::kInvalidInterceptor);
  if (factories_.size() >= 64) return Error(sentences::kTooManyInterceptors);
  factories_.push_back(std::move(factory));
  return {};
}

Status InterceptorRegistry::add_default_set() {
  // The four are added in this order, which is their order from the wire inwards.
  KILU_TRY(add([](const InterceptorContext& c) -> Result<std::unique_ptr<Interceptor>> {
    return std::unique_ptr<Interceptor>(std::make_unique<NackResponder>(c.send_history));
  }));
  KILU_TRY(add([](const InterceptorContext&) -> Result<std::unique_ptr<Interceptor>> {
    return std::unique_ptr<Interceptor>(std::make_unique<KeyframeRequestReader>());
  }));
  KILU_TRY(add([](const InterceptorContext& c) -> Result<std::unique_ptr<Interceptor>> {
    return std::unique_ptr<Interceptor>(std::make_unique<SenderReporter>(c.cname, c.send_history));
  }));
  return add([](const InterceptorContext& c) -> Result<std::unique_ptr<Interceptor>> {
    return std::unique_ptr<Interceptor>(std::make_unique<ReceiverReportReader>(c.remote_reports));
  });
}

Result<std::vector<std::unique_ptr<Interceptor>>> InterceptorRegistry::build(
    const InterceptorContext& context) const {
  std::vector<std::unique_ptr<Interceptor>> out;
  for (const auto& f : factories_) {
    auto i = f(context);
    // On a failure or a null result, the interceptors already built are destroyed together with
    // the vector that owns them, and none is returned.
    if (!i) return i.error();
    if (!*i) return Error(sentences::kInvalidInterceptor);
    out.push_back(std::move(*i));
  }
  return out;
}

}  // namespace kilu::rtc
