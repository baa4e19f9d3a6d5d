/*
 * Wraps the POSIX file calls the updater relies on. These are a streaming OpenSSL SHA-256 of a
 * regular file, deletion only when that hash matches, and writes and renames made durable with
 * fsync of the file or its folder. It also provides an exclusive non-blocking flock on the update
 * folder. Failures come back as Result or Status carrying a sentence or the system error text,
 * while the remove helpers report nothing. The folder lock either opens the folder itself or
 * adopts a descriptor inherited at a fixed number, after checking that it refers to the same
 * folder.
 */
#include "update/update_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/crypto.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "update/sentences.h"

namespace kilu::update {

Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
  const Error unavailable(sentences::kFileUnavailable);
  // O_NONBLOCK keeps open from stalling on a FIFO or device, and the fstat check then rejects
  // anything that is not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return unavailable;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return unavailable;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return unavailable;
  std::array<char, 65536> buffer{};
  std::uint64_t total = 0;
  while (true) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return unavailable;
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // The size is checked as bytes arrive, so a file past the limit, even one still growing, is
    // rejected without hashing the rest.
    if (total > kMaxUpdateFileBytes) return Error(sentences::kFileInvalid);
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return unavailable;
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  // A SHA-256 digest is 32 bytes; any other length reported by OpenSSL is treated as a failure.
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size())
    return unavailable;
  return to_hex(digest);
}

void remove_if_hash_matches(const std::filesystem::path& path, std::string_view hash) {
  auto actual = hash_file_sha256(path);
  // Any hash failure, such as a missing, unreadable or oversized file, leaves the file in place.
  if (actual && *actual == hash) ::unlink(path.c_str());
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path result = path;
  result.replace_extension(std::string(extension));
  return result;
}

Status write_file_synced(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // O_NOFOLLOW refuses a symlink as the last path component; the open mode applies only when the
  // file is newly created, which is why fchmod sets it again below.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return Error(system_error_text(errno));
  while (!bytes.empty()) {
    ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error(system_error_text(errno));
    }
    // write may accept fewer bytes than asked, so the loop drops what was written and retries with
    // the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return Error(system_error_text(errno));
  // release hands the descriptor to close so its result can be checked, since a failing close can
  // mean data was not written.
  if (::close(fd.release()) != 0) return Error(system_error_text(errno));
  return {};
}

Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error(system_error_text(errno));
  // Syncing the destination's parent folder makes the rename itself durable, not only the file
  // contents.
  return sync_directory(to.parent_path());
}

unsigned file_mode(const std::filesystem::path& path, unsigned fallback) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fallback;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return info.st_mode & 07777;
}

void remove_quietly(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

namespace {

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat of_fd {};
  struct stat of_path {};
  return ::fstat(fd, &of_fd) == 0 && ::stat(path.c_str(), &of_path) == 0 && of_fd.st_dev == of_path.st_dev &&
         of_fd.st_ino == of_path.st_ino;
}

}  // namespace

UpdateFolderLock UpdateFolderLock::take(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return UpdateFolderLock(UniqueFd(), false);
  // EWOULDBLOCK means another open file description holds the lock, reported as busy; any other
  // failure is not busy.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UpdateFolderLock(UniqueFd(), errno == EWOULDBLOCK);
  return UpdateFolderLock(std::move(fd), false);
}

UpdateFolderLock UpdateFolderLock::take_handed(const std::filesystem::path& dir, int handed) {
  // The handed descriptor shares the install's open folder and so its lock; flock on it succeeds
  // at once. Anything else under that number is left alone.
  const int flags = ::fcntl(handed, F_GETFD);
  // F_GETFD fails when nothing is open under that number, and same_file compares device and inode
  // with the folder before the descriptor is trusted as the lock.
  if (flags >= 0 && same_file(handed, dir) && ::flock(handed, LOCK_EX | LOCK_NB) == 0) {
    ::fcntl(handed, F_SETFD, flags | FD_CLOEXEC);
    return UpdateFolderLock(UniqueFd(handed), false);
  }
  return take(dir);
}

}  // namespace kilu::update
