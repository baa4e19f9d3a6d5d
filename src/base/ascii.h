// Comparisons of ASCII text, as protocols and addresses spell their case-insensitive words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kilu {

// Whether text begins with prefix, A to Z matching a to z; prefix is written in lower case.
inline bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A to Z lowered, every other byte kept.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kilu
