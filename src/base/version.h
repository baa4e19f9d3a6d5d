// A small semantic-version comparator: MAJOR.MINOR.PATCH with an optional pre-release after "-"
// and build metadata after "+" (ignored in comparisons), as semver.org orders them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kilu {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

Result<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 as a is lower, equal or higher than b.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace kilu
