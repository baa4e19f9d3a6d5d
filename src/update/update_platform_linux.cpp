// Linux side of the updater's platform needs: /proc for paths and running executables,
// posix_spawn for processes, hard link (or a copy) plus rename(2) for the swap with a kept backup.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/unique_fd.h"
#include "update/update_files.h"
#include "update/update_platform.h"

extern char** environ;

namespace kilu::update {
namespace {

bool is_pid_name(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

Status flush_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(system_error_text(errno));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Error(system_error_text(saved));
  return {};
}

}  // namespace

Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !path.is_absolute()) return Error(error ? error.message() : "relative path");
  return path;
}

Result<pid_t> start_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const EnvironmentChange& change, int handed) {
  std::vector<std::string> env_strings;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    auto named = [&](std::string_view other) { return other == name; };
    if (std::any_of(change.remove.begin(), change.remove.end(), named)) continue;
    if (std::any_of(change.set.begin(), change.set.end(), [&](auto& kv) { return named(kv.first); }))
      continue;
    env_strings.emplace_back(text);
  }
  for (auto& [name, value] : change.set) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{program.string()};
  arg_strings.insert(arg_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // A descriptor handed on goes to number 3 through a copy above it, so that the copy (which
  // clears close-on-exec) always happens, even when it already is number 3.
  UniqueFd handed_copy(handed >= 0 ? ::fcntl(handed, F_DUPFD_CLOEXEC, 4) : -1);
  if (handed >= 0 && !handed_copy.valid()) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return Error(system_error_text(errno));
  }
  if (handed_copy.valid()) posix_spawn_file_actions_adddup2(&actions, handed_copy.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, handed_copy.valid() ? 4 : 3);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(system_error_text(rc));
  return pid;
}

std::optional<bool> child_has_exited(pid_t child) {
  int status = 0;
  pid_t rc = ::waitpid(child, &status, WNOHANG);
  if (rc == child) return true;
  if (rc == 0) return false;
  return std::nullopt;
}

void kill_child(pid_t child) {
  if (child_has_exited(child).value_or(true)) return;
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

bool executable_in_use(const std::filesystem::path& executable) {
  struct stat target {};
  if (::stat(executable.c_str(), &target) != 0) return false;
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return false;
  while (dirent* entry = ::readdir(proc.get())) {
    if (!is_pid_name(entry->d_name)) continue;
    const std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    struct stat running {};
    if (::stat(exe.c_str(), &running) == 0 && running.st_dev == target.st_dev &&
        running.st_ino == target.st_ino)
      return true;
  }
  return false;
}

Status replace_file(const std::filesystem::path& replaced, const std::filesystem::path& replacement,
                    const std::filesystem::path& backup) {
  if (executable_in_use(replaced)) return Error(system_error_text(ETXTBSY));
  KILU_TRY(flush_file(replacement));
  // The backup is a second name of the old file, so the replaced name never goes missing.
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return Error(system_error_text(errno));
  if (::link(replaced.c_str(), backup.c_str()) == 0) {
    KILU_TRY(sync_directory(backup.parent_path()));
    if (::rename(replacement.c_str(), replaced.c_str()) != 0) {
      const int saved = errno;
      ::unlink(backup.c_str());
      return Error(system_error_text(saved));
    }
    return sync_directory(replaced.parent_path());
  }
  // No second name allowed (a file system without hard links, or a file of another owner under
  // the kernel's protected_hardlinks): the backup becomes a copy instead.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return Error(system_error_text(errno));
  return replace_file_by_copy(replaced, replacement, backup);
}

Status replace_file_by_copy(const std::filesystem::path& replaced, const std::filesystem::path& replacement,
                            const std::filesystem::path& backup) {
  auto old_bytes = read_file_limited(replaced, kMaxUpdateFileBytes);
  if (!old_bytes.ok()) return Error(old_bytes.error->detail);
  // The copy is complete under its name before the replaced name moves to the new file; the
  // replaced name itself only ever changes by one rename(2), so it is never missing.
  KILU_TRY(write_file_atomic(backup, *old_bytes.bytes, file_mode(replaced, 0755)));
  if (::rename(replacement.c_str(), replaced.c_str()) != 0) {
    const int saved = errno;
    ::unlink(backup.c_str());
    return Error(system_error_text(saved));
  }
  return sync_directory(replaced.parent_path());
}

}  // namespace kilu::update
