// Whether a window is a game: the names that are never games, known games and engines, store
// install folders, the on-disk signature of Unity games and the graphics libraries a process
// has loaded. Answers are cached per window. The process and window queries sit behind
// `GameProbe` (the /proc implementation is game_proc_linux.cpp); the rules here are
// platform-free.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kilu::overlay {

// The text after the last "\" or "/" (the whole text when there is none).
std::string_view file_name_of_path(std::string_view path);

// `path` is the executable's full path, lower-case, with "\" as separator; `window_class` the
// window's class, lower-case.
bool is_excluded_window(std::string_view path, std::string_view window_class);
bool match_game_executable(std::string_view path, std::string_view window_class, bool hint, bool graphics);

// A path as the rules read it: lower-case, every "/" written "\".
std::string normalize_game_path(std::string_view path);

// A Linux executable's path as the rules read it: `normalize_game_path`, with the file name
// normalised as the audio exclusions do (`normalise_exe_name`: "/usr/bin/Blender" becomes
// "\usr\bin\blender.exe"), so the Windows program's names apply.
std::string linux_game_path(std::string_view path);

// The window classes under which a Java program counts as a game (`window_class` lower-case).
bool is_java_game_class(std::string_view window_class);

// What the test needs to know of a window and its process.
struct GameWindowInfo {
  std::uint32_t pid = 0;
  bool visible = false;
  bool minimized = false;
  std::string window_class;  // as the window reports it
};

class GameProbe {
 public:
  virtual ~GameProbe() = default;
  // The window's details, or none when it is gone.
  virtual std::optional<GameWindowInfo> window_info(std::uint32_t window) = 0;
  // The executable's full path as the system writes it (real case), or none.
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
  // The Unity signature beside the executable at `path` (real case).
  virtual bool unity_signature(const std::string& path) = 0;
  // Whether the process has loaded one of the graphics modules (the walk stops after 512).
  virtual bool loaded_graphics_module(std::uint32_t pid) = 0;
};

// True when a module file name (lower-case) is a graphics module: the Windows names of the
// rules, or one of the Linux graphics libraries.
bool is_graphics_module(std::string_view name);

struct GameCheck {
  std::uint32_t pid = 0;
  bool result = false;
  std::chrono::steady_clock::time_point at;
};

class GameDetector {
 public:
  using Clock = std::chrono::steady_clock;

  // `own_pid` is this program's process id, whose windows are never games.
  GameDetector(GameProbe& probe, std::uint32_t own_pid) : probe_(probe), own_pid_(own_pid) {}

  // `active` is false when the overlay is disabled or the user is in no room.
  bool is_game_window(std::uint32_t window, bool active, Clock::time_point now = Clock::now());
  std::size_t cache_size() const { return cache_.size(); }

 private:
  bool test(std::uint32_t pid, const std::string& window_class);

  GameProbe& probe_;
  std::uint32_t own_pid_;
  std::unordered_map<std::uint32_t, GameCheck> cache_;
};

// The /proc probe on an X11 display (defined with the overlay's X11 window layer).
}  // namespace kilu::overlay
