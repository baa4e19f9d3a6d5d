// HttpClient over libcurl: TLS verification on, HTTPS only, no redirects, time-outs, 64 KiB reads.
#pragma once

#include <string>
#include <vector>

#include "update/http_client.h"

namespace kilu::update {

struct CurlHttpSettings {
  // A certificate-authority file to trust instead of the system's; empty keeps the system's.
  std::string ca_file;
  // curl "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries; empty in the program.
  std::vector<std::string> connect_to;
  bool use_proxy_from_environment = true;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpSettings settings = {}) : settings_(std::move(settings)) {}
  HttpOutcome get(const std::string& url, const HttpOptions& options, HttpReceiver& receiver) override;

 private:
  CurlHttpSettings settings_;
};

}  // namespace kilu::update
