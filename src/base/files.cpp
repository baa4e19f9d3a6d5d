#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/unique_fd.h"

namespace kilu {
namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(12, '0');
  for (char& c : suffix) c = kDigits[generator() % 36];
  return suffix;
}

}  // namespace

std::string system_error_text(int error_number) {
  return std::strerror(error_number);
}

Status sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error(system_error_text(errno));
  if (::fsync(fd.get()) != 0) return Error(system_error_text(errno));
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path dir = path.parent_path();
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = path;
    temp += "." + random_suffix() + ".tmp";
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return Error(system_error_text(errno));
  }
  if (raw < 0) return Error(system_error_text(EEXIST));
  UniqueFd fd(raw);
  auto fail = [&](int error_number) -> Status {
    ::unlink(temp.c_str());
    return Error(system_error_text(error_number));
  };
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return sync_directory(dir);
}

ReadResult read_file_limited(const std::filesystem::path& path, std::size_t limit) {
  ReadResult result;
  // O_NONBLOCK keeps open() from waiting on a FIFO with no writer; the type is checked right after.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  auto failed = [&](ReadFailure kind, int error_number) {
    result.error = ReadError{kind, system_error_text(error_number), fd.valid()};
    return result;
  };
  if (fd.get() < 0) {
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
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (!dir.parent_path().empty() && dir.parent_path() != dir) {
    KILU_TRY(create_private_dirs(dir.parent_path()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(system_error_text(errno));
  return {};
}

}  // namespace kilu
