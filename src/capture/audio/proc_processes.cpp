/*
 * Reads the process list from /proc. Each stat file gives the command name and parent, and the exe
 * link gives the executable's file name. snapshot and trees turn these into process tables.
 * ProcProcessSource keeps the last table in known_, so trees rereads only processes it does not
 * know and the members of the captured trees. ProcessExitWatch polls a pidfd to learn that a
 * process has ended.
 */
#include "capture/audio/proc_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>

namespace kilu::capture::audio {

namespace {

// Longest ancestry walked through /proc before giving up (a cycle cannot occur there, but a
// walk must end).
constexpr int kMaxDepth = 4096;

std::optional<std::string> read_small_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::array<char, 4096> buffer{};
  std::string text;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // An interrupted read is retried; any other read error yields nullopt.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // Reading stops once the text passes 16384 bytes, which bounds what a growing file can return.
    if (text.size() > 16384) break;
  }
  return text;
}

struct StatLine {
  std::string comm;
  std::uint32_t parent = 0;
};

// "/proc/PID/stat": pid, (comm), state, ppid, ... The name may hold ")" itself, so it ends at the
// last ")".
std::optional<StatLine> read_stat(std::uint32_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  // Both parentheses must be present and in order, or the line is rejected.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.comm = text->substr(open + 1, close - open - 1);
  // ") S PPID "
  std::size_t pos = close + 1;
  while (pos < text->size() && (*text)[pos] == ' ') ++pos;
  while (pos < text->size() && (*text)[pos] != ' ') ++pos;  // state
  while (pos < text->size() && (*text)[pos] == ' ') ++pos;
  const char* begin = text->data() + pos;
  const char* end = text->data() + text->size();
  // from_chars reads the digits after the state field; a missing or non-numeric parent fails the
  // whole line.
  if (std::from_chars(begin, end, line.parent).ec != std::errc()) return std::nullopt;
  return line;
}

std::optional<std::string> exe_base_name(std::uint32_t pid) {
  std::array<char, 4096> target{};
  const auto path = "/proc/" + std::to_string(pid) + "/exe";
  // One byte is held back because readlink writes no terminator; the length n bounds the view
  // instead.
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string_view link(target.data(), static_cast<std::size_t>(n));
  // A deleted executable still links with " (deleted)" appended; the 10 characters removed are
  // that suffix, so the base name stays the program's own.
  if (link.ends_with(" (deleted)")) link.remove_suffix(10);
  const auto slash = link.rfind('/');
  if (slash != std::string_view::npos) link.remove_prefix(slash + 1);
  if (link.empty()) return std::nullopt;
  return std::string(link);
}

std::optional<std::uint32_t> parse_pid(const char* name) {
  std::uint32_t pid = 0;
  const auto* end = name + std::strlen(name);
  // Only names made wholly of digits count as pids; "self" and "." fail here.
  if (name == end || std::from_chars(name, end, pid).ptr != end) return std::nullopt;
  return pid;
}

Result<std::vector<std::uint32_t>> list_pids() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return Error(sentences::kProcessesUnavailable);
  std::vector<std::uint32_t> pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    // A process that vanishes between listing and reading is skipped later by read_process.
    if (auto pid = parse_pid(entry->d_name)) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace

std::optional<ProcessEntry> read_process(std::uint32_t pid) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  // Kernel threads and other users' processes may have no readable executable: their command
  // name stands in.
  auto exe = exe_base_name(pid);
  // Whichever name is chosen goes through normalise_exe_name, so it takes the form that
  // ProcessEntry::exe uses.
  return ProcessEntry{normalise_exe_name(exe ? *exe : stat->comm), pid, stat->parent};
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
  auto entry = read_process(pid);
  if (!entry) return std::nullopt;
  return entry->exe;
}

Result<std::vector<ProcessEntry>> snapshot_processes() {
  auto pids = list_pids();
  if (!pids) return pids.error();
  std::vector<ProcessEntry> entries;
  entries.reserve(pids->size());
  for (auto pid : *pids) {
    if (auto entry = read_process(pid)) entries.push_back(std::move(*entry));
  }
  return entries;
}

bool process_descends_from(std::uint32_t pid, std::uint32_t ancestor) {
  // Example: for the chain 500 → 300 → 1 with ancestor 300, the second step returns true; with
  // ancestor 42, the walk reaches pid 1 and returns false. kMaxDepth bounds the loop.
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (pid == ancestor) return true;
    if (pid <= 1) return false;
    auto stat = read_stat(pid);
    // An unreadable stat, or a parent equal to the pid itself, ends the walk as not descending.
    if (!stat || stat->parent == pid) return false;
    pid = stat->parent;
  }
  return false;
}

Result<std::vector<ProcessEntry>> ProcProcessSource::snapshot() {
  auto entries = snapshot_processes();
  // Only a successful snapshot replaces known_; a failure keeps the previous table.
  if (entries) known_ = make_process_table(*entries);
  return entries;
}

Result<ProcessTable> ProcProcessSource::trees(const std::set<std::uint32_t>& roots) {
  auto pids = list_pids();
  if (!pids) return pids.error();
  ProcessTable current;
  for (auto pid : *pids) {
    auto known = known_.find(pid);
    // A process seen before is reused without reading /proc again. Its entry is moved out of
    // known_, which is replaced at the end.
    if (known != known_.end()) {
      current.emplace(pid, std::move(known->second));
    } else if (auto entry = read_process(pid)) {
      current.emplace(pid, std::move(*entry));
    }
  }
  // The processes of the captured trees are read afresh: one that ran exec is another program
  // now, under the same id.
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& [pid, entry] : current) {
    // Self-parented entries are left out of the child map, so the tree walk cannot loop on them.
    if (entry.parent_pid != pid) children.emplace(entry.parent_pid, pid);
  }
  std::vector<std::uint32_t> pending;
  for (auto root : roots) {
    if (current.contains(root)) pending.push_back(root);
  }
  std::set<std::uint32_t> seen;
  while (!pending.empty()) {
    const auto pid = pending.back();
    pending.pop_back();
    // seen stops a pid reached twice, such as a root lying inside another root's tree, from being
    // read again.
    if (!seen.insert(pid).second) continue;
    if (auto entry = read_process(pid)) {
      current[pid] = std::move(*entry);
    } else {
      current.erase(pid);  // gone meanwhile; its children are still listed
    }
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  }
  // The refreshed table becomes known_ for the next call, and a copy of it is returned.
  known_ = std::move(current);
  return known_;
}

Result<ProcessExitWatch> ProcessExitWatch::open(std::uint32_t pid) {
  // pidfd_open is called through syscall; a failure carries strerror's text.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return Error(std::strerror(errno));
  return ProcessExitWatch(UniqueFd(static_cast<int>(fd)));
}

bool ProcessExitWatch::exited() const {
  pollfd p{fd_.get(), POLLIN, 0};
  // With a zero timeout the poll never waits; a pidfd becomes readable once its process has
  // exited.
  const int n = ::poll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace kilu::capture::audio
