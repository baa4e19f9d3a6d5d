// Build-time tool: refuses an update key that could not protect updates. The key (the build
// setting KILU_UPDATE_PUBLIC_KEY, 64 hexadecimal digits with optional surrounding white space)
// must encode a point of the Ed25519 curve, and not one of small order: against the neutral point
// and the other points whose order divides 8, signatures verify without any private key, so
// anyone could sign a release. An empty key passes: such a build refuses every update.
//
// Usage: kilu-update-key-check <key text>   (exit code 0: accepted, 1: refused, with the reason)
#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kilu-update-key-check <key text>\n";
    return 2;
  }
  std::string_view text = argv[1];
  const std::string_view space = " \t\r\n\v\f";
  text.remove_prefix(std::min(text.find_first_not_of(space), text.size()));
  text.remove_suffix(text.size() - (text.find_last_not_of(space) + 1));
  if (text.empty()) return 0;

  auto refuse = [](std::string_view reason) {
    std::cerr << "KILU_UPDATE_PUBLIC_KEY " << reason << "\n";
    return 1;
  };
  auto bytes = kilu::from_hex(text);
  if (text.size() != 64 || !bytes) return refuse("must be 64 hexadecimal digits");
  const std::span<const std::uint8_t, 32> key(reinterpret_cast<const std::uint8_t*>(bytes->data()), 32);
  if (!kilu::ed25519_point_is_valid(key)) return refuse("is not a point of the Ed25519 curve");
  if (kilu::ed25519_point_has_small_order(key))
    return refuse("is a point of small order: any signature would verify against it");
  return 0;
}
