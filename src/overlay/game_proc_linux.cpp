/*
 * Reads the process side of the game test from /proc and the file system: the executable's path
 * from the exe link, the Unity signature in its folder, and whether the process maps a graphics
 * module. The maps walk takes any stream, so it can run on text that does not come from /proc.
 */
#include "overlay/game_proc_linux.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "overlay/game_detect.h"

namespace kilu::overlay {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxModules = 512;
constexpr std::size_t kMaxMapsLines = 65536;  // a hostile process may map a great many regions

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<std::string> proc_image_path(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink writes no terminator and fails with -1. A result that fills the whole buffer may be
  // cut short, so it is refused like a failure or an empty target.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // When the running file has been removed, Linux appends " (deleted)" to the link's target.
  // Dropping it leaves the plain path for the name rules.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool unity_signature_at(const std::string& path) {
  const fs::path exe(path);
  // A path with no folder or no stem, such as "/", gives false before any file is looked at.
  if (!exe.has_parent_path() || !exe.has_stem()) return false;
  const fs::path folder = exe.parent_path();
  std::error_code ec;
  // The error_code overloads turn a missing or unreadable folder into false instead of an
  // exception.
  const bool player = fs::is_regular_file(folder / "UnityPlayer.dll", ec) ||
                      // Linux: the engine's library of a native build.
                      fs::is_regular_file(folder / "UnityPlayer.so", ec);
  if (!player) return false;
  // Example: "/games/Foo/Foo.x86_64" beside "UnityPlayer.so" passes only if "/games/Foo/Foo_Data"
  // is a folder.
  return fs::is_directory(folder / (exe.stem().string() + "_Data"), ec);
}

bool proc_loaded_graphics_module(std::uint32_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return false;
  return graphics_module_in_maps(maps);
}

bool graphics_module_in_maps(std::istream& maps) {
  std::set<std::string> modules;
  std::string line;
  std::size_t lines = 0;
  // Counting before each getline stops the walk after kMaxMapsLines lines, however long the file
  // is.
  while (lines++ < kMaxMapsLines && std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    // The path starts at the line's first "/". Lines with none, such as anonymous mappings, are
    // skipped. "… /usr/lib/libvulkan.so.1" gives "libvulkan.so.1".
    std::string name(file_name_of_path(std::string_view(line).substr(slash)));
    if (!modules.insert(name).second) continue;
    // The 513th distinct name ends the walk with false, even if a graphics module would follow.
    if (modules.size() > kMaxModules) return false;
    if (is_graphics_module(lower(name))) return true;
  }
  return false;
}

}  // namespace kilu::overlay
