/*
 * Runs one GET through an HttpClient and collects the body in memory under a byte limit, then
 * turns the client's outcome and the receiver's own verdict into a Fetched value or an updater
 * sentence. LimitedReceiver is handed to HttpClient::get: on_head decides whether the answer may
 * go on, and on_body appends chunks and reports progress. After get returns, fetch_limited reads
 * the not-found flag, the error and the body from the receiver. The receiver holds a reference to
 * the caller's progress callback, so it lives only inside one fetch_limited call.
 */
#include "update/fetch.h"
#include "update/sentences.h"

#include <chrono>

namespace kilu::update {
namespace {

// During the transfer a report is made only once 200 ms have passed since the head or since the
// last report, however many chunks arrive in between.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

class LimitedReceiver final : public HttpReceiver {
 public:
  LimitedReceiver(std::uint64_t limit, const DownloadProgress& progress)
      : limit_(limit), progress_(progress) {}

  bool on_head(const HttpHead& head) override {
    // Stopping here makes the client return stopped, and fetch_limited turns that into Fetched
    // with not_found set rather than an error.
    if (head.status == 204 || head.status == 404) {
      not_found_ = true;
      return false;
    }
    // A declared length over the limit is refused before any body byte arrives; an overflowing
    // length reaches the receiver as the largest uint64, so it always lands here.
    if (head.status < 200 || head.status > 299 || (head.content_length && *head.content_length > limit_)) {
      error_ = Error(sentences::kResponseInvalid);
      return false;
    }
    // Starts the progress timer, so the first report comes at least 200 ms after the head.
    timer_ = std::chrono::steady_clock::now();
    return true;
  }

  bool on_body(std::string_view bytes) override {
    // Written as a subtraction so the check cannot overflow; body_ never exceeds limit_, so the
    // difference never wraps. For example, with limit 100 and 90 bytes held, a 20-byte chunk gives
    // 20 > 10 and is refused.
    if (bytes.size() > limit_ - body_.size()) {
      error_ = Error(sentences::kFileTooLarge);
      return false;
    }
    body_.append(bytes);
    if (progress_) {
      const auto now = std::chrono::steady_clock::now();
      if (now - timer_ >= kProgressInterval) {
        progress_(body_.size(), limit_);
        timer_ = now;
      }
    }
    return true;
  }

  bool not_found() const { return not_found_; }
  const std::optional<Error>& error() const { return error_; }
  std::string take_body() { return std::move(body_); }

 private:
  std::uint64_t limit_;
  const DownloadProgress& progress_;
  std::chrono::steady_clock::time_point timer_;
  std::string body_;
  bool not_found_ = false;
  std::optional<Error> error_;
};

}  // namespace

Result<Fetched> fetch_limited(HttpClient& http, const std::string& url, const HttpOptions& options,
                              std::uint64_t limit, const DownloadProgress& progress) {
  LimitedReceiver receiver(limit, progress);
  switch (http.get(url, options, receiver)) {
    case HttpOutcome::setup_failed:
      return Error(sentences::kConnectionSetupFailed);
    case HttpOutcome::send_failed:
      return Error(sentences::kServerUnreachable);
    case HttpOutcome::read_failed:
      return Error(sentences::kDownloadInterrupted);
    case HttpOutcome::invalid_response:
      return Error(sentences::kResponseInvalid);
    case HttpOutcome::stopped:
      // When the receiver stopped the transfer its own reason wins; a stop with neither flag set
      // is reported as an interruption.
      if (receiver.not_found()) return Fetched{true, {}};
      if (receiver.error()) return *receiver.error();
      return Error(sentences::kDownloadInterrupted);
    case HttpOutcome::completed:
      break;
  }
  if (receiver.not_found()) return Fetched{true, {}};
  if (receiver.error()) return *receiver.error();
  std::string body = receiver.take_body();
  // This last call reports the full size even when the previous report was under 200 ms ago; the
  // total passed is always the limit, not the declared length.
  if (progress) progress(body.size(), limit);
  return Fetched{false, std::move(body)};
}

}  // namespace kilu::update
