/*
 * Decides whether a window belongs to a game, from its process's executable path, its window class
 * and the graphics libraries the process has loaded. `GameDetector::is_game_window` asks the probe
 * about the window, rejects hidden, minimised, pid-0 and own-process windows, then reuses a cached
 * verdict for the same window and pid while it is fresh, or else runs `test`. `test` lowercases
 * the class and normalises the path to lowercase with backslashes, which is why every list below
 * is lowercase and uses backslashes. It tries the cheap rules first and reads the loaded graphics
 * modules only for paths in a store or games folder or ending in "-shipping.exe".
 */
#include "overlay/game_detect.h"

#include <algorithm>
#include <array>

#include "base/exe_name.h"

namespace kilu::overlay {
namespace {

using namespace std::string_view_literals;

// Compared with the lowercased class; `is_excluded_window` also excludes any class beginning with
// "chrome_widgetwin_".
constexpr std::array kExcludedClasses = {"progman"sv,
                                         "workerw"sv,
                                         "cabinetwclass"sv,
                                         "explorewclass"sv,
                                         "shell_traywnd"sv,
                                         "mozillawindowclass"sv,
                                         "applicationframewindow"sv};

// Matched exactly against the file name alone, after the path is lowercased.
constexpr std::array kExcludedNames = {"zen.exe"sv,
                                       "upc.exe"sv,
                                       "brave.exe"sv,
                                       "opera.exe"sv,
                                       "steam.exe"sv,
                                       "unity.exe"sv,
                                       "obs64.exe"sv,
                                       "obs32.exe"sv,
                                       "krita.exe"sv,
                                       "chrome.exe"sv,
                                       "msedge.exe"sv,
                                       "magpie.exe"sv,
                                       "firefox.exe"sv,
                                       "vivaldi.exe"sv,
                                       "browser.exe"sv,
                                       "discord.exe"sv,
                                       "blender.exe"sv,
                                       "explorer.exe"sv,
                                       "aseprite.exe"sv,
                                       "eadesktop.exe"sv,
                                       "unity hub.exe"sv,
                                       "ue4editor.exe"sv,
                                       "discordptb.exe"sv,
                                       "battle.net.exe"sv,
                                       "wallpaper32.exe"sv,
                                       "wallpaper64.exe"sv,
                                       "galaxyclient.exe"sv,
                                       "unrealeditor.exe"sv,
                                       "discordcanary.exe"sv,
                                       "epicwebhelper.exe"sv,
                                       "msedgewebview2.exe"sv,
                                       "steamwebhelper.exe"sv,
                                       "losslessscaling.exe"sv,
                                       "epicgameslauncher.exe"sv,
                                       "minecraftlauncher.exe"sv,
                                       "riotclientservices.exe"sv,
                                       "robloxplayerlauncher.exe"sv};

// Matched anywhere in the file name: "mylauncher.exe" or "crashpad_handler.exe" is excluded.
constexpr std::array kExcludedParts = {"launcher"sv, "crashreport"sv, "crashpad"sv, "anticheat"sv,
                                       "editor"sv};

// A window of one of these classes is a game whatever its executable, unless an exclusion applies
// first.
constexpr std::array kEngineClasses = {"godotengine"sv, "unrealwindow"sv, "unitywndclass"sv};

// Exact file names accepted without looking at the process's modules.
constexpr std::array kGameNames = {"cs2.exe"sv,
                                   "hl2.exe"sv,
                                   "gta5.exe"sv,
                                   "rdr2.exe"sv,
                                   "dota2.exe"sv,
                                   "terraria.exe"sv,
                                   "eldenring.exe"sv,
                                   "overwatch.exe"sv,
                                   "rocketleague.exe"sv,
                                   "gta5_enhanced.exe"sv,
                                   "stardew valley.exe"sv,
                                   "robloxplayerbeta.exe"sv,
                                   "minecraft.windows.exe"sv,
                                   "league of legends.exe"sv,
                                   "valorant-win64-shipping.exe"sv,
                                   "fortniteclient-win64-shipping.exe"sv};

// Store install folders; on Linux also the system's games folders, where distributions install
// games ("/usr/games/supertuxkart").
constexpr std::array kInstallHints = {"\\steamapps\\common\\"sv, "\\epic games\\"sv,
                                      "\\gog games\\"sv,         "\\xboxgames\\"sv,
                                      "\\usr\\games\\"sv,        "\\usr\\local\\games\\"sv};

// Unreal "shipping" builds; Linux builds end in "-Linux-Shipping" (then ".exe" once normalised).
constexpr std::array kShippingEndings = {"-win64-shipping.exe"sv, "-win32-shipping.exe"sv,
                                         "-linux-shipping.exe"sv, "-linuxarm64-shipping.exe"sv};

// Windows module names, matched exactly by `is_graphics_module`.
constexpr std::array kGraphicsModules = {"opengl32.dll"sv, "vulkan-1.dll"sv, "d3d11.dll"sv, "d3d12.dll"sv,
                                         "d3d9.dll"sv};

// Linux only: the graphics libraries a native game loads, by their sonames. /proc/PID/maps names
// the file the soname leads to ("libGL.so.1.7.0"), so a name matches its soname alone or followed
// by the rest of the version. Not part of the Windows rules above.
constexpr std::array kLinuxGraphicsLibraries = {"libgl.so.1"sv, "libglx.so.0"sv, "libegl.so.1"sv,
                                                "libvulkan.so.1"sv, "libglesv2.so.2"sv};

// Exact, case-sensitive equality, so callers pass lowercased text.
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A game verdict is reused for up to 120 s, a non-game verdict for only 5 s, so a window first
// tested early in its process's startup gets tested again soon.
constexpr auto kTrueLifetime = std::chrono::seconds(120);
constexpr auto kFalseLifetime = std::chrono::seconds(5);
// When the cache holds more than this many entries at a miss, it is emptied before the new verdict
// is stored.
constexpr std::size_t kCacheLimit = 31;

// ASCII letters only; other bytes, including UTF-8 sequences, pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The text after the last slash or backslash: "/usr/games/supertuxkart" gives "supertuxkart"; a
// path with no separator is returned whole, and one ending in a separator gives an empty name.
std::string_view file_name_of_path(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string normalize_game_path(std::string_view path) {
  std::string out = lower(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The file name is a suffix of `path`, so cutting its length off leaves the folder part; only that
// part is normalised here, while the name goes through `normalise_exe_name`.
std::string linux_game_path(std::string_view path) {
  const auto name = file_name_of_path(path);
  return normalize_game_path(path.substr(0, path.size() - name.size())) + normalise_exe_name(name);
}

// Only reached for "java.exe" or "javaw.exe" processes.
bool is_java_game_class(std::string_view window_class) {
  // GLFW names its X11 window class after the window's title ("Minecraft* 1.20.1").
  return window_class.starts_with("glfw") || window_class == "lwjgl" || window_class.starts_with("minecraft");
}

// Expects lowercased inputs; `match_game_executable` checks this first, so an exclusion overrides
// every rule that would accept the window.
bool is_excluded_window(std::string_view path, std::string_view window_class) {
  if (window_class.starts_with("chrome_widgetwin_") || one_of(window_class, kExcludedClasses)) return true;
  const auto name = file_name_of_path(path);
  if (one_of(name, kExcludedNames)) return true;
  return std::any_of(kExcludedParts.begin(), kExcludedParts.end(),
                     [&](std::string_view part) { return name.find(part) != std::string_view::npos; });
}

// With `hint` (a store or games folder), loaded graphics alone decide; without it, graphics count
// only for an Unreal shipping name, e.g. "c:\x\foo-win64-shipping.exe" is a game only when
// `graphics` is true.
bool match_game_executable(std::string_view path, std::string_view window_class, bool hint, bool graphics) {
  if (is_excluded_window(path, window_class)) return false;
  if (one_of(window_class, kEngineClasses)) return true;
  const auto name = file_name_of_path(path);
  if (one_of(name, kGameNames)) return true;
  if ((name == "java.exe" || name == "javaw.exe") && is_java_game_class(window_class)) return true;
  if (hint) return graphics;
  if (graphics) {
    return std::any_of(kShippingEndings.begin(), kShippingEndings.end(),
                       [&](std::string_view ending) { return name.ends_with(ending); });
  }
  return false;
}

// A Linux soname matches alone or followed by '.': "libgl.so.1.7.0" matches "libgl.so.1", while
// "libgl.so.10" does not, since the next character is '0'.
bool is_graphics_module(std::string_view name) {
  if (one_of(name, kGraphicsModules)) return true;
  return std::any_of(kLinuxGraphicsLibraries.begin(), kLinuxGraphicsLibraries.end(),
                     [&](std::string_view so) {
                       return name.starts_with(so) && (name.size() == so.size() || name[so.size()] == '.');
                     });
}

// With `active` false nothing is probed. A cached verdict counts only for the same pid, so a
// window id now owned by another process is tested afresh.
bool GameDetector::is_game_window(std::uint32_t window, bool active, Clock::time_point now) {
  if (!active || window == 0) return false;
  const auto info = probe_.window_info(window);
  if (!info || !info->visible || info->minimized) return false;
  if (info->pid == 0 || info->pid == own_pid_) return false;

  // Measured before the lookup, but acted on only after a miss, so a full cache still serves hits
  // and is cleared only when a new verdict must be stored.
  const bool full = cache_.size() > kCacheLimit;
  if (auto found = cache_.find(window); found != cache_.end() && found->second.pid == info->pid) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - found->second.at);
    if (age < (found->second.result ? kTrueLifetime : kFalseLifetime)) return found->second.result;
  }
  const bool result = test(info->pid, info->window_class);
  if (full) cache_.clear();
  cache_[window] = GameCheck{info->pid, result, now};
  return result;
}

// Returns false when the probe cannot give the process's executable path.
bool GameDetector::test(std::uint32_t pid, const std::string& window_class_raw) {
  const auto real_path = probe_.image_path(pid);
  if (!real_path) return false;
  const std::string path = linux_game_path(*real_path);
  const std::string window_class = lower(window_class_raw);
  // Checked before the Unity signature, so an excluded process is never accepted through it.
  if (is_excluded_window(path, window_class)) return false;
  // The first pass, with no hint and no graphics, can only accept through engine classes, known
  // names or Java windows.
  if (match_game_executable(path, window_class, false, false)) return true;
  // Given the path as the probe reported it, not the normalised one.
  if (probe_.unity_signature(*real_path)) return true;
  const bool hint = std::any_of(kInstallHints.begin(), kInstallHints.end(),
                                [&](std::string_view h) { return path.find(h) != std::string::npos; });
  // Any "-shipping.exe" name passes this gate, but outside a hinted folder the final match accepts
  // only the endings in `kShippingEndings`.
  if (!hint && !file_name_of_path(path).ends_with("-shipping.exe")) return false;
  const bool graphics = probe_.loaded_graphics_module(pid);
  return match_game_executable(path, window_class, hint, graphics);
}

}  // namespace kilu::overlay
