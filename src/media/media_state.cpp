#include "media/media_state.h"

namespace kilu::media {

std::string next_media_id(MediaState& state) {
  return "native-" + std::to_string(++state.next_id);
}

bool validate_audio_exclusions(const std::vector<std::string>& names) {
  if (names.size() > 24) return false;
  for (const auto& name : names) {
    if (name.size() < 4 || name.size() > 128 || !name.ends_with(".exe")) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      auto c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c == 0x7f || c == '/' || c == ':' || c == '\\') return false;
      // U+0080 to U+009F in UTF-8.
      if (c == 0xc2 && i + 1 < name.size()) {
        auto next = static_cast<unsigned char>(name[i + 1]);
        if (next >= 0x80 && next <= 0x9f) return false;
      }
    }
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kilu::media
