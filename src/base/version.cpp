/*
 * Parses semantic-version text into SemVer and orders two versions. parse_semver checks and drops
 * build metadata after the first "+", takes a pre-release after the first "-" of what is left, and
 * requires exactly three numeric core parts. compare_semver ranks by the three numbers, then by
 * the pre-release identifiers. The helpers in the anonymous namespace check characters, read
 * numbers with an overflow check and split on a separator.
 */
#include "base/version.h"

#include <charconv>

namespace kilu {
namespace {

// Empty text is not a number, so an empty core part as in "1..3" is refused.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Empty text is refused here too, so "1.2.3-" and "1.2.3-a..b" fail.
bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::uint64_t> numeric(std::string_view s) {
  // Leading zeros are refused ("01" fails, "0" passes), and digits beyond the range of uint64 fail
  // in from_chars.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return Error("invalid version number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return Error("invalid version number");
  return value;
}

// Always yields one more part than there are separators: "a.b" gives two, and "" gives one empty
// part, which the callers then refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  // The "+" is split off before any "-" is looked for, so a "-" inside build metadata, as in
  // "1.0.0+build-5", does not start a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto id : split(core.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return Error("invalid version build metadata");
    core = core.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto numbers = split(core, '.');
  if (numbers.size() != 3) return Error("invalid version");
  SemVer version;
  auto major = numeric(numbers[0]);
  auto minor = numeric(numbers[1]);
  auto patch = numeric(numbers[2]);
  if (!major || !minor || !patch) return Error("invalid version");
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (has_pre) {
    for (auto id : split(pre, '.')) {
      if (!identifier_chars(id)) return Error("invalid version pre-release");
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return Error("invalid version pre-release");
      version.pre.emplace_back(id);
    }
  }
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Parsed numeric identifiers have no leading zeros, so the longer one is the larger: "9"
      // ranks below "10" without any conversion, whatever their size.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the shorter list ranks lower: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace kilu
