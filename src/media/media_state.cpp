/*
 * Implements the media side's shared state. The backend and the network thread are made lazily
 * under their own mutexes, and the thumbnail permits are a lock-free counter. The open pick and
 * the current session sit behind breakable locks, and each verb moves its value out whole in a
 * short critical section. make_current, stop_current and reset swap the session out under its lock
 * and await stop_media_session only after the lock is released, so no lock is held across a stop.
 * The reset counter links the pick and the session: take_chosen_pick records it and make_current
 * compares it, so a session started for a page that has since been reset is stopped by its own
 * starter.
 */
#include "media/media_state.h"

#include "media/media_session.h"
#include "rtc/nice_agent.h"

namespace kilu::media {

MediaState::MediaState(bool media_diagnostics, MediaPlatform platform)
    : media_diagnostics_(media_diagnostics),
      make_capture_backend_(std::move(platform.make_capture_backend)),
      timer_resolution_(std::make_shared<TimerResolution>(std::move(platform.timer_resolution))) {}

MediaState::~MediaState() {
  release_media();
}

void MediaState::set_audio_exclusions(std::set<std::string> names) {
  audio_exclusions_->replace(std::move(names));
}

std::set<std::string> MediaState::audio_exclusion_names() const {
  return audio_exclusions_->copy();
}

std::string MediaState::next_media_id() {
  // The pre-increment is atomic, so concurrent callers get distinct ids; the first call gives
  // "native-1".
  return "native-" + std::to_string(++next_id_);
}

capture::CaptureBackend* MediaState::broadcast_backend() {
  std::lock_guard lock(backend_mutex_);
  // Made at most once, under the mutex, so two first calls cannot make two backends; with no
  // factory it stays null and every call returns null.
  if (!backend_ && make_capture_backend_) backend_ = make_capture_backend_();
  return backend_.get();
}

std::optional<ThumbnailPermit> MediaState::take_thumbnail_permit() {
  int free = free_thumbnails_->load();
  // On failure compare_exchange_weak reloads `free` with the current count, so the loop retries
  // until it wins or reads 0. For example, with both permits out, `free` is 0 and nothing is
  // returned until a permit's destructor adds 1 back.
  while (free > 0) {
    if (free_thumbnails_->compare_exchange_weak(free, free - 1)) return ThumbnailPermit(free_thumbnails_);
  }
  return std::nullopt;
}

Status MediaState::begin_pick(PendingPick pick) {
  auto slot = pending_pick_.lock();
  // A false slot means the lock is broken.
  if (!slot) return Error(sentences::kPickerUnavailable);
  if (slot.value()->has_value()) return Error(sentences::kPickerOpen);
  *slot.value() = std::move(pick);
  return ok_status();
}

Result<std::optional<PendingPick>> MediaState::take_pick() {
  auto slot = pending_pick_.lock();
  if (!slot) return Error(sentences::kPickerUnavailable);
  // The slot is left empty, so a second take returns an empty optional, not an error.
  return std::exchange(*slot.value(), std::nullopt);
}

Result<bool> MediaState::cancel_pick() {
  auto pick = take_pick();
  if (!pick) return pick.error();
  // No open pick answers false rather than an error.
  if (!*pick) return false;
  (*pick)->reply.send(Error(kPickCancelled));
  return true;
}

template <class Use>
Result<std::invoke_result_t<Use, std::optional<PendingPick>&, const CaptureSource&>>
MediaState::with_pick_source(std::string_view source_id, const char* closed, const char* missing, Use use) {
  auto slot = pending_pick_.lock();
  if (!slot) return Error(sentences::kPickerUnavailable);
  std::optional<PendingPick>& pick = *slot.value();
  if (!pick) return Error(closed);
  const auto found = pick->source_table.find(std::string(source_id));
  if (found == pick->source_table.end()) return Error(missing);
  // `use` runs while the lock is still held, so the pick cannot be taken between the lookup and
  // the use.
  return use(pick, found->second);
}

Result<ChosenPick> MediaState::take_chosen_pick(std::string_view source_id) {
  return with_pick_source(source_id, sentences::kPickClosed, sentences::kChooseSource,
                          [this](std::optional<PendingPick>& pick, const CaptureSource& found) {
                            CaptureSource source = found;  // before the pick, and its table, move
                            ChosenPick chosen{std::move(*pick), std::move(source), resets_.load()};
                            // A moved-from optional stays engaged; the reset empties the slot, so
                            // the pick reads as closed and begin_pick can open another.
                            pick.reset();
                            return chosen;
                          });
}

Result<capture::CaptureTarget> MediaState::pick_source_target(std::string_view source_id) {
  return with_pick_source(
      source_id, sentences::kWindowUnavailable, sentences::kWindowUnavailable,
      [](std::optional<PendingPick>&, const CaptureSource& source) { return source.target; });
}

Result<Json> MediaState::fill_pick_sources(const std::function<Result<Json>(SourceTable& table)>& fill) {
  auto slot = pending_pick_.lock();
  if (!slot) return Error(sentences::kPickerUnavailable);
  if (!slot.value()->has_value()) return Error(sentences::kPickClosed);
  auto& table = (*slot.value())->source_table;
  // Cleared before filling, so after a failed listing the table stays empty and any later choice
  // answers with the "missing" sentence.
  table.clear();
  return fill(table);
}

Result<std::shared_ptr<MediaSession>> MediaState::find_session(std::string_view session_id) {
  auto slot = current_session_.lock();
  if (!slot) return Error(sentences::kCaptureUnavailable);
  const std::shared_ptr<MediaSession> session = **slot;
  // A current session that has ended answers the same as a wrong id or no session at all.
  if (session && session->session_id() == session_id && !session->ended()) return session;
  return Error(sentences::kSessionEnded);
}

boost::asio::awaitable<Result<bool>> MediaState::make_current(std::shared_ptr<MediaSession> session,
                                                              std::uint64_t resets_seen) {
  std::shared_ptr<MediaSession> replaced;
  bool reset = false;
  {
    auto slot = current_session_.lock();
    if (!slot) co_return Error(sentences::kCaptureUnavailable);
    reset = resets_.load() != resets_seen;
    // On a reset the slot is left untouched, and the new session is stopped below instead.
    if (!reset) replaced = std::exchange(*slot.value(), session);
  }
  if (reset) {
    // The page that asked is gone: nobody else will stop this session.
    co_await stop_media_session(std::move(session));
    co_return false;
  }
  // The replaced session is stopped only after the lock is released, while find_session already
  // returns the new one.
  if (replaced) co_await stop_media_session(std::move(replaced));
  co_return true;
}

boost::asio::awaitable<Status> MediaState::stop_current(std::string session_id) {
  std::shared_ptr<MediaSession> session;
  {
    auto slot = current_session_.lock();
    if (!slot) co_return Error(sentences::kCaptureUnavailable);
    // A different id, or no session, takes nothing and still answers ok.
    if (*slot.value() && (*slot.value())->session_id() == session_id) {
      session = std::exchange(*slot.value(), nullptr);
    }
  }
  if (session) co_await stop_media_session(std::move(session));
  co_return ok_status();
}

boost::asio::awaitable<void> MediaState::reset() {
  std::optional<PendingPick> pick;
  {
    // Counted under the pick's lock: a select takes its pick (and the count) wholly before or
    // wholly after this step. Through a broken lock no select takes a pick at all.
    auto slot = pending_pick_.lock();
    resets_.fetch_add(1);
    if (slot) pick = std::exchange(*slot.value(), std::nullopt);
  }
  std::shared_ptr<MediaSession> session;
  // A broken lock leaves `session` null, and the stop of a null session does nothing.
  if (auto slot = current_session_.lock()) session = std::exchange(*slot.value(), nullptr);
  if (pick) pick->reply.send(Error(kPickCancelled));
  // reset is not itself a coroutine: the steps above run as soon as it is called, and the stop
  // runs only when the caller awaits the returned awaitable.
  return stop_media_session(std::move(session));
}

rtc::NetworkThread& MediaState::network_thread() {
  std::lock_guard lock(network_mutex_);
  if (!network_) network_ = std::make_unique<rtc::NetworkThread>();
  return *network_;
}

void MediaState::release_media() {
  std::shared_ptr<MediaSession> session;
  // The taken session and pick are destroyed when these locals go at the function's end, after
  // both locks are released, so the session's destructor never runs under a lock.
  if (auto slot = current_session_.lock()) session = std::exchange(**slot, nullptr);
  std::optional<PendingPick> pick;
  if (auto slot = pending_pick_.lock()) pick = std::exchange(**slot, std::nullopt);
}

bool validate_audio_exclusions(const std::vector<std::string>& names) {
  if (names.size() > 24) return false;
  for (const auto& name : names) {
    // ends_with is case-sensitive, so ".EXE" is refused, and the 4-byte minimum admits a bare
    // ".exe".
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

}  // namespace kilu::media
