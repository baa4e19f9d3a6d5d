/*
 * Runs the update helper and the start-up step of every process. The helper takes the update
 * folder lock handed over by its install and re-verifies the saved manifest and the pending
 * download. It checks that the destination has the same bytes as itself, then writes
 * `<destination>.next` and swaps it in, keeping `<destination>.previous`. It records a startup
 * record with a fresh nonce and starts the new version with that nonce in the confirm variable.
 * When the new version writes the nonce to the ready file, the helper cleans up. If the child
 * exits, times out or cannot start, it swaps back and restarts the old version with its hash in
 * the cleanup variable. finish_pending_update is the other end of this exchange: it confirms, or
 * deletes the helper and backup once their hashes match.
 */
#include "update/update_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/files.h"
#include "update/manifest.h"
#include "update/sentences.h"
#include "update/update_files.h"
#include "update/update_platform.h"
#include "update/update_records.h"

namespace kilu::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Retry budgets: the swap is tried 80 times 150 ms apart (about 12 s), confirmation is polled 300
// times 100 ms apart (about 30 s), and cleanup runs 100 rounds of 100 ms (about 10 s).
constexpr int kSwapAttempts = 80;
constexpr auto kSwapPause = 150ms;
constexpr int kConfirmPolls = 300;
constexpr auto kConfirmPause = 100ms;
constexpr auto kConfirmGrace = 750ms;
constexpr int kCleanupRounds = 100;
constexpr auto kCleanupPause = 100ms;
constexpr auto kLeftoverDelay = 1s;

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte sets the sequence length. The ranges reject 0xC0 and 0xC1, which only start
    // overlong forms, and everything from 0xF5 up; for example, 0xE2 0x82 0xAC has length 3 and
    // passes.
    std::size_t length = byte < 0x80                    ? 1
                         : byte >= 0xC2 && byte <= 0xDF ? 2
                         : byte >= 0xE0 && byte <= 0xEF ? 3
                         : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    const auto second = static_cast<unsigned char>(length > 1 ? text[i + 1] : 0);
    // Second-byte limits complete the rules: after E0 it must be at least A0 (no overlong
    // three-byte form), after ED at most 9F (no surrogates), after F0 at least 90, and after F4 at
    // most 8F (nothing above U+10FFFF).
    if ((byte == 0xE0 && second < 0xA0) || (byte == 0xED && second > 0x9F) ||
        (byte == 0xF0 && second < 0x90) || (byte == 0xF4 && second > 0x8F))
      return false;
    i += length;
  }
  return true;
}

fs::path next_of(const fs::path& destination) {
  return with_extension(destination, "next");
}
fs::path previous_of(const fs::path& destination) {
  return with_extension(destination, "previous");
}

std::string make_nonce() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Combines the process id with wall-clock nanoseconds; a clock reading before the epoch
  // contributes 0.
  return std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
}

std::optional<std::string> read_small(const fs::path& path, std::size_t limit) {
  auto read = read_file_limited(path, limit);
  if (!read.ok()) return std::nullopt;
  // Any read failure, including a file longer than `limit`, counts as absent.
  return std::move(*read.bytes);
}

// The helper's steps up to the stop; `old_hash` etc. travel in this record.
class Helper {
 public:
  Helper(const std::vector<std::string>& arguments, const UpdateSettings& settings)
      : arguments_(arguments), settings_(settings) {}

  // 0 or 1, as the process's exit code.
  int run() {
    auto outcome = apply();
    if (outcome) return 0;
    // The failure sentence is saved beside the helper before exit code 1 is returned.
    record_failure(outcome.message());
    return 1;
  }

 private:
  Status apply();
  Status roll_back(std::optional<pid_t> child);
  void common_end();

  // The file is written with mode 0600; when the helper cannot find its own path, the sentence is
  // dropped.
  static void record_failure(const std::string& sentence) {
    auto own = current_executable_path();
    if (!own || !own->has_parent_path()) return;
    (void)write_file_atomic(own->parent_path() / kLastErrorName, sentence, 0600);
  }

  const std::vector<std::string>& arguments_;
  const UpdateSettings& settings_;
  fs::path update_dir_;
  fs::path destination_;
  Startup startup_;
  // Kept in an optional so the lock is taken only after the argument checks; it is released when
  // the Helper is destroyed.
  std::optional<UpdateFolderLock> lock_;
};

Status Helper::apply() {
  std::optional<fs::path> destination;
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    if (arguments_[i] == "--destination") {
      // Only the first --destination counts; when it is the last argument, the destination stays
      // unset and the call fails.
      if (i + 1 < arguments_.size()) destination = arguments_[i + 1];
      break;
    }
  }
  if (!destination || destination->empty()) return Error(sentences::kDestinationMissing);
  destination_ = *destination;

  auto own = current_executable_path();
  if (!own) return Error(sentences::kHelperInvalid);
  if (!own->has_parent_path() || own->parent_path() == *own) return Error(sentences::kFolderInvalid);
  update_dir_ = own->parent_path();
  // The destination travels as text in the hand-over record, so it must be valid UTF-8.
  if (own->filename() != kHelperName || !destination_.is_absolute() || !destination_.has_filename() ||
      !is_utf8(destination_.native()))
    return Error(sentences::kDestinationInvalid);

  // From here on the helper works on the pending files, the next file and the backup: it holds
  // the update folder's lock (handed over by its install) until its process ends.
  lock_.emplace(UpdateFolderLock::take_handed(update_dir_, kHandedLockDescriptor));
  // busy means another process holds the folder lock, so both the handed descriptor and the fresh
  // attempt failed to get it.
  if (!lock_->held()) return Error(lock_->busy() ? sentences::kUpdateInProgress : sentences::kFolderInvalid);

  // A manifest that cannot be opened is missing; one that opens but cannot be read whole is invalid.
  auto release_text = read_file_limited(update_dir_ / kReleaseName, kMaxPayloadBytes);
  if (!release_text.ok())
    return Error(release_text.error->opened && release_text.error->kind != ReadFailure::not_regular
                     ? sentences::kManifestInvalid
                     : sentences::kSignatureMissing);
  auto envelope = read_envelope(*release_text.bytes);
  if (!envelope) return Error(sentences::kManifestInvalid);
  auto key = load_update_key(settings_.update_key_text);
  if (!key) return key.error();
  auto verified = verify_update_manifest(
      *envelope, *key, {settings_.service_origin, settings_.running_version, settings_.target});
  if (!verified) return verified.error();
  // The helper is a copy of the old executable, so its running version is the old one, and the
  // manifest must still be newer than that.
  if (verified->verdict == Verdict::not_newer) return Error(sentences::kVersionInvalid);
  const Release& release = verified->release;

  // The release size is the read limit, so a larger pending file fails as too_large before
  // verify_download runs.
  auto pending = read_file_limited(update_dir_ / kPendingName, release.size);
  if (!pending.ok()) {
    switch (pending.error->kind) {
      case ReadFailure::missing:
      case ReadFailure::not_regular:
        return Error(sentences::kUpdateMissing);
      case ReadFailure::too_large:
        return Error(sentences::kDownloadMismatch);
      case ReadFailure::io:
        return Error(pending.error->opened ? sentences::kFileInvalid : sentences::kUpdateMissing);
    }
  }
  KILU_TRY(verify_download(*pending.bytes, release));

  auto old_hash = hash_file_sha256(destination_);
  if (!old_hash) return old_hash.error();
  auto own_hash = hash_file_sha256(*own);
  if (!own_hash) return own_hash.error();
  // The helper is a byte copy of the executable the install started from, so equal hashes show
  // that `--destination` names that program; old_hash is kept for the later cleanup by hash.
  if (*old_hash != *own_hash) return Error(sentences::kHelperMismatch);

  const fs::path next = next_of(destination_);
  const fs::path previous = previous_of(destination_);
  // The next file takes the destination's current permission bits, or 0755 when they cannot be
  // read.
  if (!write_file_atomic(next, *pending.bytes, file_mode(destination_, 0755)))
    return Error(sentences::kAppFolderNotWritable);
  std::error_code error;
  // symlink_status also sees a dangling link, so any leftover backup must be unlinked before the
  // swap can create a new one.
  if (fs::exists(fs::symlink_status(previous, error)) && ::unlink(previous.c_str()) != 0)
    return Error(sentences::kRecoveryVersionInUse);

  bool swapped = false;
  // The swap is retried while the running program still holds the destination; after the last
  // failure the next file is deleted.
  for (int attempt = 0; attempt < kSwapAttempts && !swapped; ++attempt) {
    swapped = replace_file(destination_, next, previous).ok();
    if (!swapped) std::this_thread::sleep_for(kSwapPause);
  }
  if (!swapped) {
    remove_quietly(next);
    return Error(sentences::kAppStillInUse);
  }

  startup_ = Startup{destination_.string(), release.version, release.sha256, *old_hash, make_nonce()};
  // A ready file left by an earlier attempt is removed first, so only a confirmation written after
  // this record can be found.
  remove_quietly(update_dir_ / kReadyName);
  if (!write_file_atomic(update_dir_ / kStartupName, write_startup(startup_))) {
    // Without the startup record the new version could never confirm, so the swap is reversed and
    // the old version restarted before the failure is reported.
    if (!replace_file(destination_, previous, next)) return Error(sentences::kAppNotRestored);
    remove_quietly(next);
    (void)start_process(destination_, {}, {});
    return Error(sentences::kConfirmFailed);
  }

  // The new version gets the nonce in the confirm variable and loses the cleanup variable, so its
  // start-up step takes the confirm path.
  auto child = start_process(destination_, {}, {{{kConfirmVariable, startup_.nonce}}, {kCleanupVariable}});
  if (!child) return roll_back(std::nullopt);

  for (int poll = 0; poll < kConfirmPolls; ++poll) {
    if (child_has_exited(*child).value_or(false)) return roll_back(*child);
    // The limit is one byte over the nonce's length, so a longer ready file counts as absent and
    // is never compared.
    auto ready = read_small(update_dir_ / kReadyName, startup_.nonce.size() + 1);
    if (ready && *ready == startup_.nonce) {
      // The grace period checks that the new version survives just after confirming; an exit
      // within it still rolls back.
      std::this_thread::sleep_for(kConfirmGrace);
      if (child_has_exited(*child).value_or(false)) return roll_back(*child);
      // The backup is deleted only if it still holds the old program.
      remove_if_hash_matches(previous, startup_.old_hash);
      common_end();
      return {};
    }
    std::this_thread::sleep_for(kConfirmPause);
  }
  // No confirmation within the 300 polls rolls back and kills the child.
  return roll_back(*child);
}

Status Helper::roll_back(std::optional<pid_t> child) {
  // The child is stopped first so the destination is no longer running when the backup is moved
  // back.
  if (child) kill_child(*child);
  const fs::path next = next_of(destination_);
  if (!replace_file(destination_, previous_of(destination_), next))
    return Error(sentences::kPreviousNotRestored);
  // After the reverse swap, next holds the rejected new version, which is deleted only if its hash
  // matches.
  remove_if_hash_matches(next, startup_.new_hash);
  (void)start_process(destination_, {}, {{{kCleanupVariable, startup_.old_hash}}, {kConfirmVariable}});
  common_end();
  return {};
}

void Helper::common_end() {
  // The helper file is not removed here; the program it started removes it by hash once it is
  // released.
  for (const char* name : {kPendingName, kStartupName, kReadyName, kReleaseName})
    remove_quietly(update_dir_ / name);
}

// Removes `file` by hash, up to 100 rounds, until it is gone.
void remove_when_released(const fs::path& file, const std::string& hash) {
  for (int round = 0; round < kCleanupRounds; ++round) {
    std::this_thread::sleep_for(kCleanupPause);
    remove_if_hash_matches(file, hash);
    std::error_code error;
    // Stops as soon as the file is gone; a file whose hash never matches is still there after 100
    // rounds.
    if (!fs::exists(fs::symlink_status(file, error))) return;
  }
}

}  // namespace

bool wants_update_helper(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments)
    if (argument == "--apply-update") return true;
  return false;
}

int run_update_helper(const std::vector<std::string>& arguments, const UpdateSettings& settings) {
  return Helper(arguments, settings).run();
}

void finish_pending_update(const fs::path& update_dir, const UpdateSettings& settings) {
  auto own = current_executable_path();
  if (!own) return;
  const fs::path helper = update_dir / kHelperName;
  const fs::path previous = previous_of(*own);

  // Temporaries of a helper or a save killed mid-write (the next file is as large as the program).
  for (const fs::path& written :
       {next_of(*own), previous, helper, update_dir / kReleaseName, update_dir / kStartupName,
        update_dir / kReadyName, update_dir / kLastErrorName})
    remove_stale_temporaries(written);

  // Case a: the old version, restored by a roll-back.
  if (const char* cleanup = std::getenv(kCleanupVariable)) {
    const std::string expected(cleanup);
    auto own_hash = hash_file_sha256(*own);
    // The variable must be a 64-character hex hash equal to this program's own hash, which marks
    // this process as the restored old version.
    if (expected.size() == 64 && own_hash && *own_hash == expected) {
      // The helper is a copy of this same old program, so the same hash deletes it once its
      // process lets go.
      remove_when_released(helper, expected);
      return;
    }
  }

  auto startup_read = read_file_limited(update_dir / kStartupName, kMaxStartupBytes);
  // A startup record that is too large skips case b and then fails the read check of case c, so
  // nothing is done.
  if (!startup_read.ok() && startup_read.error->kind != ReadFailure::too_large) {
    // Case b: leftovers of a confirmed update without a hand-over record; none while a helper
    // or an install works in the folder.
    const auto lock = UpdateFolderLock::take(update_dir);
    // Because the lock is taken without waiting, a running helper or install makes this step do
    // nothing.
    if (!lock.held()) return;
    auto release_text = read_small(update_dir / kReleaseName, kMaxPayloadBytes);
    if (!release_text) return;
    auto envelope = read_envelope(*release_text);
    if (!envelope) return;
    auto key = load_update_key(settings.update_key_text);
    if (!key) return;
    auto verified = verify_update_manifest(
        *envelope, *key, {settings.service_origin, settings.running_version, settings.target});
    if (!verified) return;
    auto release = read_release(envelope->payload);
    // Leftovers are touched only when this process is the release the saved manifest names and its
    // bytes match that release's hash.
    if (!release || release->version != settings.running_version) return;
    auto own_hash = hash_file_sha256(*own);
    if (!own_hash || *own_hash != release->sha256) return;
    auto helper_hash = hash_file_sha256(helper);
    auto previous_hash = hash_file_sha256(previous);
    // The helper and the backup are both copies of the old program, so they must share one hash
    // before either is deleted.
    if (!helper_hash || !previous_hash || *helper_hash != *previous_hash) return;
    std::this_thread::sleep_for(kLeftoverDelay);
    remove_if_hash_matches(previous, *helper_hash);
    remove_if_hash_matches(helper, *helper_hash);
    remove_quietly(update_dir / kPendingName);
    remove_quietly(update_dir / kReleaseName);
    return;
  }

  // Case c: the new version confirms.
  if (!startup_read.ok()) return;
  auto startup = read_startup(*startup_read.bytes);
  if (!startup) return;
  const char* confirm = std::getenv(kConfirmVariable);
  auto own_hash = hash_file_sha256(*own);
  // Every condition must hold: the record names this path and version, its nonce equals the
  // confirm variable, and this program's bytes equal the new hash; otherwise the step stays
  // silent.
  if (fs::path(startup->destination) != *own || startup->version != settings.running_version ||
      confirm == nullptr || startup->nonce != confirm || !own_hash || *own_hash != startup->new_hash)
    return;
  (void)write_file_atomic(update_dir / kReadyName, startup->nonce, 0600);
  for (int round = 0; round < kCleanupRounds; ++round) {
    std::this_thread::sleep_for(kCleanupPause);
    std::error_code error;
    // The startup record stays until the helper's common_end, so deletion waits until the helper
    // has finished; the loop ends once the helper file is gone.
    if (fs::exists(fs::symlink_status(update_dir / kStartupName, error))) continue;
    remove_if_hash_matches(previous, startup->old_hash);
    remove_if_hash_matches(helper, startup->old_hash);
    if (!fs::exists(fs::symlink_status(helper, error))) return;
  }
}

}  // namespace kilu::update
