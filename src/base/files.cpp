/*
 * Replaces files through a uniquely named temporary in the same folder. Stale temporaries are
 * swept first; then a new one is created, locked with flock, filled, flushed and renamed over the
 * target, and the folder is flushed. The flock is the state shared between writers and the sweep:
 * a writer holds it from creation until after the rename, and the sweep removes only a temporary
 * whose lock it can take without waiting. Reads open without blocking, refuse anything but regular
 * files and stop one byte past the limit.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "base/unique_fd.h"

namespace kilu {
namespace {

// Twelve characters drawn from 36 letters and digits.
constexpr std::size_t kSuffixLength = 12;
constexpr std::string_view kTemporaryEnd = ".tmp";

// Seeded afresh on every call, so no generator outlives it.
std::string random_suffix() {
  std::random_device device;
  // Two 32-bit draws are joined into one 64-bit seed.
  std::mt19937_64 generator((std::uint64_t{device()} << 32) | device());
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(kSuffixLength, '0');
  for (char& c : suffix) c = kDigits[generator() % 36];
  return suffix;
}

// Whether `name` is `file` + "." + a random suffix + ".tmp".
bool is_temporary_of(std::string_view name, std::string_view file) {
  // For file "cfg" a temporary is exactly 3 + 1 + 12 + 4 = 20 characters long. A name like
  // "cfg.old.tmp" fails the length check and is never swept.
  if (name.size() != file.size() + 1 + kSuffixLength + kTemporaryEnd.size() || !name.starts_with(file) ||
      name[file.size()] != '.' || !name.ends_with(kTemporaryEnd))
    return false;
  for (char c : name.substr(file.size() + 1, kSuffixLength))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// fd owns the open descriptor and with it the exclusive flock; path is where it lives until the
// rename.
struct Temporary {
  UniqueFd fd;
  std::filesystem::path path;
};

// Creates a new temporary for `path` and locks it. A cleaner may remove a temporary between its
// creation and the lock; the link count then shows it, and another name is tried.
Result<Temporary> create_locked_temporary(const std::filesystem::path& path, unsigned mode) {
  // Up to 16 names are tried, for name collisions and for temporaries swept before they were
  // locked. Running out reports EEXIST.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path temp = path;
    temp += "." + random_suffix() + std::string(kTemporaryEnd);
    // O_EXCL makes creation fail on an existing name, so another writer's temporary is never
    // reused.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return Error(system_error_text(errno));
    }
    int locked;
    // A blocking exclusive lock, retried when a signal interrupts it.
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat info {};
    // errno is saved first, because unlink may overwrite it.
    if (locked != 0 || ::fstat(fd.get(), &info) != 0) {
      const int saved = errno;
      ::unlink(temp.c_str());
      return Error(system_error_text(saved));
    }
    // A link count of 0 means a sweep unlinked the file before the lock was taken. Dropping fd
    // closes it, and the loop tries another name.
    if (info.st_nlink == 0) continue;
    return Temporary{std::move(fd), std::move(temp)};
  }
  return Error(system_error_text(EEXIST));
}

}  // namespace

std::string system_error_text(int error_number) {
  return std::strerror(error_number);
}

Status sync_directory(const std::filesystem::path& dir) {
  // An empty path stands for the current folder, as the parent of a bare file name is empty.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error(system_error_text(errno));
  if (::fsync(fd.get()) != 0) return Error(system_error_text(errno));
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  const std::string file = path.filename().string();
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // Errors are ignored here too: if the folder cannot be listed, nothing is removed.
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.empty() ? "." : dir.c_str()));
  if (!listing) return;
  while (dirent* entry = ::readdir(listing.get())) {
    if (!is_temporary_of(entry->d_name, file)) continue;
    const std::filesystem::path temp = dir / entry->d_name;
    // O_NOFOLLOW keeps a symbolic link with a temporary's name from being followed, and O_NONBLOCK
    // keeps a FIFO from stalling the open.
    UniqueFd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Unlocked means its writer has gone: removed while the lock is held here.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(temp.c_str());
  }
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path dir = path.parent_path();
  // The sweep runs before creation, so this call's own temporary is never among those it removes.
  remove_stale_temporaries(path);
  auto created = create_locked_temporary(path, mode);
  if (!created) return created.error();
  UniqueFd& fd = created->fd;
  const std::filesystem::path& temp = created->path;
  // On a failure after creation the temporary is unlinked; the lock goes when fd is destroyed.
  auto fail = [&](int error_number) -> Status {
    ::unlink(temp.c_str());
    return Error(system_error_text(error_number));
  };
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // write may store fewer bytes than asked, so the loop advances by what was written and retries
  // on EINTR.
  while (left > 0) {
    ssize_t written = ::write(fd.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The mode given to open is reduced by the umask, so fchmod sets the requested bits exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  // Flushing before the rename means the name never points at data not yet on disk.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Renamed while still locked, so no cleaner can take the temporary for a dead one.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // release stops UniqueFd from closing the descriptor a second time. A close error is reported
  // even though the new file is already in place.
  if (::close(fd.release()) != 0) return Error(system_error_text(errno));
  // Flushes the folder so that the rename itself survives a crash.
  return sync_directory(dir);
}

// Reads up to limit + 1 bytes so an oversized file shows itself. With limit 10, a 10-byte file
// succeeds and an 11-byte one gives too_large.
ReadResult read_file_limited(const std::filesystem::path& path, std::size_t limit) {
  ReadResult result;
  // O_NONBLOCK keeps open() from waiting on a FIFO with no writer; the type is checked right after.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  auto failed = [&](ReadFailure kind, int error_number) {
    // opened records whether the descriptor was valid, which separates open failures from read
    // failures.
    result.error = ReadError{kind, system_error_text(error_number), fd.valid()};
    return result;
  };
  if (fd.get() < 0) {
    // ENOENT and ENOTDIR both mean the path does not exist; every other open error counts as io.
    return failed(errno == ENOENT || errno == ENOTDIR ? ReadFailure::missing : ReadFailure::io, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(ReadFailure::io, errno);
  if (!S_ISREG(info.st_mode)) {
    result.error = ReadError{ReadFailure::not_regular, "not a regular file", true};
    return result;
  }
  std::string bytes;
  std::array<char, 65536> buffer{};
  while (bytes.size() <= limit) {
    // Never asks for more than the one byte past the limit that is still allowed.
    std::size_t want = std::min(buffer.size(), limit + 1 - bytes.size());
    ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(ReadFailure::io, errno);
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (bytes.size() > limit) {
    result.error = ReadError{ReadFailure::too_large, "file too large", true};
    return result;
  }
  result.bytes = std::move(bytes);
  return result;
}

Status create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // Errors from the test are ignored, and the path is then treated as missing.
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Recursion stops at a root, whose parent is itself, or at a relative path's first part, whose
  // parent is empty.
  if (!dir.parent_path().empty() && dir.parent_path() != dir) {
    KILU_TRY(create_private_dirs(dir.parent_path()));
  }
  // EEXIST is accepted when another process creates the folder in between. The folder's mode is
  // still reduced by the umask, and existing folders keep their mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(system_error_text(errno));
  return {};
}

}  // namespace kilu
