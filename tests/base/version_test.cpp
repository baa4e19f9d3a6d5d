/*
 * Checks semantic-version parsing and ordering. The compare helper parses both strings, records a
 * failure if either is refused, and returns the sign that compare_semver gives. One test walks
 * pairs that must order strictly in both directions; the other lists strings that parse_semver
 * must refuse.
 */
#include "base/version.h"

#include <gtest/gtest.h>

namespace kilu {
namespace {

int compare(const char* a, const char* b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  EXPECT_TRUE(x.ok()) << a;
  EXPECT_TRUE(y.ok()) << b;
  return compare_semver(*x, *y);
}

TEST(SemVer, OrdersAsTheStandardDoes) {
  struct Case {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"0.2.12", "0.2.13"},
      {"0.2.9", "0.2.10"},
      {"0.9.0", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(compare(c.lower, c.higher), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(compare(c.higher, c.lower), 0) << c.higher << " > " << c.lower;
  }
  // Build metadata after `+` plays no part in the order, so these two compare equal.
  EXPECT_EQ(compare("1.2.3+build.5", "1.2.3"), 0);
}

TEST(SemVer, RefusesMalformedVersions) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3+", " 1.2.3", "1.2.-3"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kilu
