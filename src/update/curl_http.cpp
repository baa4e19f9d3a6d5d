#include "update/curl_http.h"

#include <curl/curl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace kilu::update {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The Content-Length fields of one answer. The value is one decimal number (digits only, between
// optional blanks); fields repeated, or values listed in one field, stand for one length only when
// every value is the same number (RFC 9110 §8.6, RFC 9112 §6.3). Anything else leaves the body's end
// unknown.
class DeclaredLength {
 public:
  // One field's value, as the header line gives it after the colon.
  void add(std::string_view value) {
    if (value.ends_with('\n')) value.remove_suffix(1);
    if (value.ends_with('\r')) value.remove_suffix(1);
    for (;;) {
      const std::size_t comma = value.find(',');
      add_number(value.substr(0, comma));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }

  bool invalid() const { return invalid_; }
  // The number's digits without leading zeros ("0" for zero); empty when none was declared.
  const std::string& digits() const { return digits_; }

 private:
  void add_number(std::string_view number) {
    while (!number.empty() && (number.front() == ' ' || number.front() == '\t')) number.remove_prefix(1);
    while (!number.empty() && (number.back() == ' ' || number.back() == '\t')) number.remove_suffix(1);
    if (number.empty()) {
      invalid_ = true;
      return;
    }
    for (char c : number) {
      if (c < '0' || c > '9') {
        invalid_ = true;
        return;
      }
    }
    while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
    if (!digits_.empty() && digits_ != number) invalid_ = true;
    if (digits_.empty()) digits_ = std::string(number);
  }

  std::string digits_;
  bool invalid_ = false;
};

struct Transfer {
  CURL* easy = nullptr;
  HttpReceiver* receiver = nullptr;
  bool status_line_seen = false;  // the server's answer has begun
  bool head_seen = false;
  bool stopped = false;
  bool invalid = false;   // the answer is no valid HTTP
  DeclaredLength length;  // of the current answer
};

// A number of digits only that does not fit curl's signed 64-bit length (curl then drops it and
// reads the body to the connection's end).
bool length_overflows(const std::string& digits) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
  std::uint64_t number = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (kMax - digit) / 10) return true;
    number = number * 10 + digit;
  }
  return false;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {  // a new answer begins
    transfer->status_line_seen = true;
    transfer->length = DeclaredLength();
  }
  constexpr std::string_view kContentLength = "content-length:";
  if (starts_with_ignoring_case(line, kContentLength))
    transfer->length.add(line.substr(kContentLength.size()));
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return length;  // an interim answer; the real head follows
  if (transfer->length.invalid()) {
    transfer->invalid = true;
    return 0;
  }
  HttpHead head;
  head.status = status;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
      declared >= 0)
    head.content_length = static_cast<std::uint64_t>(declared);
  else if (length_overflows(transfer->length.digits()))
    head.content_length = std::numeric_limits<std::uint64_t>::max();  // larger than any limit
  transfer->head_seen = true;
  if (!transfer->receiver->on_head(head)) {
    transfer->stopped = true;
    return 0;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->receiver->on_body(std::string_view(data, length))) {
    transfer->stopped = true;
    return 0;
  }
  return length;
}

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace

HttpOutcome CurlHttpClient::get(const std::string& url, const HttpOptions& options, HttpReceiver& receiver) {
  if (!global_init()) return HttpOutcome::setup_failed;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return HttpOutcome::setup_failed;
  Transfer transfer{easy.get(), &receiver};
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  for (const std::string& entry : settings_.connect_to) {
    curl_slist* grown = curl_slist_append(connect_to.get(), entry.c_str());
    if (grown == nullptr) return HttpOutcome::setup_failed;
    connect_to.release();
    connect_to.reset(grown);
  }
  const std::string agent(kUpdaterUserAgent);
  CURL* e = easy.get();
  bool ok =
      curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) ==
          CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L) == CURLE_OK &&
      // Behind a proxy the tunnel's own answer ("200 Connection established" and its headers)
      // comes first; only the server's answer is the response head.
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (ok && !settings_.ca_file.empty())
    ok = curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file.c_str()) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  if (ok && connect_to) ok = curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK;
  if (ok && !settings_.use_proxy_from_environment) ok = curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK;
  if (!ok) return HttpOutcome::setup_failed;

  const CURLcode result = curl_easy_perform(e);
  if (transfer.stopped) return HttpOutcome::stopped;
  // curl itself refuses some heads (a negative length among them) before they are complete.
  if (transfer.invalid ||
      (result == CURLE_WEIRD_SERVER_REPLY && transfer.status_line_seen && !transfer.head_seen))
    return HttpOutcome::invalid_response;
  if (result == CURLE_OK) return transfer.head_seen ? HttpOutcome::completed : HttpOutcome::send_failed;
  return transfer.head_seen ? HttpOutcome::read_failed : HttpOutcome::send_failed;
}

}  // namespace kilu::update
