/*
 * Turns a Linux executable's file name into the rules' form. The bytes are first made valid UTF-8,
 * then ASCII letters are lowered and ".exe" is appended.
 */
#include "base/exe_name.h"

#include <cstdint>

namespace kilu {
namespace {

void append_replacement(std::string& out) {
  out += "\xEF\xBF\xBD";
}

// Copies valid UTF-8 sequences and replaces every invalid byte with U+FFFD.
std::string valid_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. A continuation byte or any other lead gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms, values above U+10FFFF and surrogates.
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      append_replacement(out);
      // Only the bad lead byte is consumed, so "\xC3(" becomes one replacement followed by '('.
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string normalise_exe_name(std::string_view linux_name) {
  std::string name = valid_utf8(linux_name);
  // Lowering after validation changes only ASCII bytes, so multi-byte sequences stay intact.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name + ".exe";
}

}  // namespace kilu
