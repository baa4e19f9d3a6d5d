// Absolute URLs of releases and the trusted-origin test they must pass: scheme https, the
// service's host, effective port 443, no user name and no password.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kilu::update {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case
  long port = -1;      // the effective port (the scheme's default when none is written)
  bool has_user = false;
  bool has_password = false;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

// Parses an absolute URL (scheme required). The error is technical.
Result<ParsedUrl> parse_absolute_url(std::string_view text);

// True when `url` lies on the service whose origin (such as "https://vazaz.kilu.app") is given.
bool is_trusted_origin(const ParsedUrl& url, std::string_view service_origin);

}  // namespace kilu::update
