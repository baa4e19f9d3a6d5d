#include "media/media_state.h"

#include "media/media_session.h"
#include "rtc/nice_agent.h"

namespace kilu::media {

MediaState::MediaState(bool media_diagnostics) : media_diagnostics(media_diagnostics) {}

MediaState::~MediaState() {
  release_media();
}

rtc::NetworkThread& MediaState::network_thread() {
  std::lock_guard lock(network_mutex_);
  if (!network_) network_ = std::make_unique<rtc::NetworkThread>();
  return *network_;
}

void MediaState::release_media() {
  std::shared_ptr<MediaSession> session;
  if (auto slot = current_session.lock()) session = std::exchange(**slot, nullptr);
  std::optional<PendingPick> pick;
  if (auto slot = pending_pick.lock()) pick = std::exchange(**slot, std::nullopt);
}

Result<std::shared_ptr<MediaSession>> find_session(MediaState& state, std::string_view session_id) {
  auto slot = state.current_session.lock();
  if (!slot) return Error(kCaptureUnavailable);
  const std::shared_ptr<MediaSession> session = **slot;
  if (session && session->session_id == session_id && !session->ended()) return session;
  return Error(kSessionEnded);
}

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
