// JSON reader benchmark: the time to read objects of 12,500 to 200,000 keys and arrays nested to
// the depth limit, as page arguments and record files can be. Reading grows with the text's
// length (times the logarithm of the key count), so each doubling of the keys should about double
// the time. Usage: json_bench
#include <chrono>
#include <cstdio>
#include <string>

#include "base/json.h"

namespace {

double seconds_to_parse(const std::string& text, int rounds, bool refused = false) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto parsed = kilu::parse_json(text);
    if (parsed.ok() == refused)
      std::printf("  unexpected outcome: %s\n", parsed.ok() ? "read" : parsed.message().c_str());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  std::printf("keys      bytes      ms per read\n");
  for (int keys = 12500; keys <= 200000; keys *= 2) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i)
      text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    std::printf("%-9d %-10zu %.1f\n", keys, text.size(), 1000 * seconds_to_parse(text, 5));
  }
  std::string deep(kilu::kMaxJsonDepth, '[');
  deep += std::string(kilu::kMaxJsonDepth, ']');
  std::printf("depth %zu: %.3f ms per read\n", kilu::kMaxJsonDepth, 1000 * seconds_to_parse(deep, 1000));
  const std::string refused(200000, '[');
  std::printf("depth 200000 (refused): %.3f ms per read\n", 1000 * seconds_to_parse(refused, 100, true));
  return 0;
}
