// File operations of the updater: hashing, deletion by hash, the names beside the executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kilu::update {

inline constexpr std::uint64_t kMaxUpdateFileBytes = 134217728;

// Lower-case hexadecimal SHA-256 of a file read in 64 KiB blocks. "Arquivo indisponível" when it
// cannot be opened or read, "Arquivo inválido" above 128 MiB.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// Deletes `path` only when its SHA-256 is exactly `hash`; reports nothing.
void remove_if_hash_matches(const std::filesystem::path& path, std::string_view hash);

// `path` with its last extension replaced by `extension` (appended after a dot when it has none):
// kilu-vazaz -> kilu-vazaz.next, app.bin -> app.next.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// Writes a whole file under its own name (created or truncated, then flushed).
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Moves `from` to `to`, replacing it, and flushes the folder.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// The permission bits of a file, or `fallback` when it cannot be examined.
unsigned file_mode(const std::filesystem::path& path, unsigned fallback);

// Deletes a file; a missing file is no error.
void remove_quietly(const std::filesystem::path& path);

// The descriptor number under which an install hands its held lock to the helper it starts.
inline constexpr int kHandedLockDescriptor = 3;

// An exclusive lock (flock) on the update folder. An install holds it while it lays the pending
// files and hands it to the helper it starts, which holds it until it has finished with the
// pending files and the backup (its process ends); so two installs, two helpers, or an install and
// a helper never work on the same files at once.
class UpdateFolderLock {
 public:
  // Takes the lock without waiting: not held (and busy()) when another process has it.
  static UpdateFolderLock take(const std::filesystem::path& dir);
  // The helper's: keeps the lock its install handed over as descriptor `handed` when that
  // descriptor is this folder; otherwise takes the lock like take().
  static UpdateFolderLock take_handed(const std::filesystem::path& dir, int handed);

  bool held() const { return fd_.valid(); }
  bool busy() const { return busy_; }
  int descriptor() const { return fd_.get(); }

 private:
  UpdateFolderLock(UniqueFd fd, bool busy) : fd_(std::move(fd)), busy_(busy) {}
  UniqueFd fd_;
  bool busy_ = false;
};

}  // namespace kilu::update
