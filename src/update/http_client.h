// The updater's view of HTTP: one GET per client, the response head first, then the body in
// chunks. The receiver may stop the transfer at either point.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kilu::update {

inline constexpr std::string_view kUpdaterUserAgent = "KILU Vazaz Desktop Updater";

struct HttpHead {
  long status = 0;
  // The declared length, when exactly known; a declared length too large to hold reads as the
  // largest value, so it exceeds every limit.
  std::optional<std::uint64_t> content_length;
};

class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // Returning false stops the transfer.
  virtual bool on_head(const HttpHead& head) = 0;
  virtual bool on_body(std::string_view bytes) = 0;
};

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{6000};
  std::chrono::milliseconds total_timeout{12000};
};

enum class HttpOutcome {
  completed,     // the whole body was delivered
  stopped,       // the receiver stopped the transfer
  setup_failed,  // the client could not be built
  send_failed,   // no response head: no connection, TLS, time-out, a refused address
  read_failed,   // the body broke off after the head
  // The server's head is no valid HTTP: a declared length malformed or in conflict with another,
  // or a head curl refuses.
  invalid_response,
};

// HTTPS only, redirects never followed, the updater's User-Agent on every request.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpOutcome get(const std::string& url, const HttpOptions& options, HttpReceiver& receiver) = 0;
};

}  // namespace kilu::update
