// The game test's rules and its cache, with a scripted probe.
#include "overlay/game_detect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "overlay/game_proc_linux.h"

namespace kilu::overlay {
namespace {

using namespace std::chrono_literals;

// Each case gives the four arguments of match_game_executable in order and the expected answer: a
// launcher's or store client's name is refused even with graphics, an engine window class makes a
// game unless the name is a launcher's, a store-folder path needs both flags, and a
// "-win64-shipping" name needs only graphics.
TEST(GameRules, NamesClassesHintsAndModules) {
  struct Case {
    const char* path;
    const char* window_class;
    bool hint, graphics, game;
  };
  const Case cases[] = {
      {"c:\\games\\steam.exe", "", false, false, false},
      {"c:\\x\\steamwebhelper.exe", "", true, true, false},
      {"c:\\x\\mygame-launcher.exe", "unitywndclass", false, false, false},
      {"c:\\x\\editor.exe", "", false, false, false},
      {"c:\\x\\anything.exe", "chrome_widgetwin_1", false, false, false},
      {"c:\\x\\anything.exe", "unitywndclass", false, false, true},
      {"c:\\x\\cs2.exe", "", false, false, true},
      {"c:\\x\\javaw.exe", "glfw30", false, false, true},
      {"c:\\x\\javaw.exe", "sunawtframe", false, false, false},
      {"c:\\steamapps\\common\\g\\g.exe", "", true, true, true},
      {"c:\\steamapps\\common\\g\\g.exe", "", true, false, false},
      {"c:\\x\\mygame-win64-shipping.exe", "", false, true, true},
      {"c:\\x\\mygame-shipping.exe", "", false, true, false},
      {"c:\\x\\mygame.exe", "", false, true, false},
  };
  // The path and class are streamed into the failure message so a failing row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(match_game_executable(c.path, c.window_class, c.hint, c.graphics), c.game)
        << c.path << " " << c.window_class;
  }
  // Normalising lower-cases the path and turns every slash into a backslash.
  EXPECT_EQ(normalize_game_path("/Home/U/SteamApps/Common/G/Game"), "\\home\\u\\steamapps\\common\\g\\game");
  EXPECT_EQ(file_name_of_path("a\\b/c.exe"), "c.exe");
  EXPECT_EQ(file_name_of_path("c.exe"), "c.exe");
  // A Linux path gets ".exe" appended after normalising, so it meets the same rules as the Windows
  // paths above.
  EXPECT_EQ(linux_game_path("/Home/U/Games/CS2"), "\\home\\u\\games\\cs2.exe");
  EXPECT_EQ(linux_game_path("Game"), "game.exe");
  EXPECT_TRUE(is_graphics_module("d3d11.dll"));
  EXPECT_TRUE(is_graphics_module("libvulkan.so.1"));
  // The version after ".so" is matched whole: "libgl.so.10" must not pass as "libgl.so.1", and
  // "libglib" must not pass as "libgl".
  EXPECT_TRUE(is_graphics_module("libgl.so.1.7.0"));
  EXPECT_FALSE(is_graphics_module("libgl.so.10"));
  EXPECT_FALSE(is_graphics_module("libglib-2.0.so.0"));
  EXPECT_FALSE(is_graphics_module("libc.so.6"));
}

// Windows and paths missing from the maps give nullopt; the two counters show whether an answer
// came from the cache or from a fresh probe call.
struct ScriptedProbe : GameProbe {
  std::map<std::uint32_t, GameWindowInfo> windows;
  std::map<std::uint32_t, std::string> paths;
  bool graphics = false;
  int path_reads = 0, module_walks = 0;
  std::optional<GameWindowInfo> window_info(std::uint32_t window) override {
    auto it = windows.find(window);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> image_path(std::uint32_t pid) override {
    ++path_reads;
    auto it = paths.find(pid);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
  bool unity_signature(const std::string&) override { return false; }
  bool loaded_graphics_module(std::uint32_t) override {
    ++module_walks;
    return graphics;
  }
};

// The detector is built with 99 as its own process id, so window 2 stands for this program's own
// window.
TEST(GameDetector, CachesByWindowAndProcess) {
  ScriptedProbe probe;
  probe.windows[1] = {10, true, false, "X"};
  probe.windows[2] = {99, true, false, "X"};  // this program's own window
  probe.windows[3] = {11, true, true, "X"};   // minimised
  probe.paths[10] = "/games/CS2";
  probe.paths[12] = "/home/u/.steam/steamapps/common/Game/game";
  GameDetector games(probe, 99);
  const auto t0 = GameDetector::Clock::time_point{} + 1000s;

  // With false as the second argument the window is answered false without probing and nothing is
  // stored.
  EXPECT_FALSE(games.is_game_window(1, false, t0));  // no room: not tested, not cached
  EXPECT_EQ(games.cache_size(), 0u);
  // The own-process and minimised windows are refused before any image path is read.
  EXPECT_FALSE(games.is_game_window(2, true, t0));
  EXPECT_FALSE(games.is_game_window(3, true, t0));
  EXPECT_EQ(probe.path_reads, 0);
  EXPECT_TRUE(games.is_game_window(1, true, t0));
  // A positive answer lasts 120 s: at t0 + 119 s the cache answers, at t0 + 120 s the path is read
  // a second time.
  EXPECT_TRUE(games.is_game_window(1, true, t0 + 119s));
  EXPECT_EQ(probe.path_reads, 1);
  EXPECT_TRUE(games.is_game_window(1, true, t0 + 120s));
  EXPECT_EQ(probe.path_reads, 2);

  // A store folder: the module walk decides; a false answer lasts 5 s.
  probe.windows[4] = {12, true, false, "X"};
  // Pid 12's path lies under steamapps/common, so the graphics module walk decides; its false
  // answer is reused at t0 + 4 s and tested again at t0 + 5 s.
  EXPECT_FALSE(games.is_game_window(4, true, t0));
  EXPECT_FALSE(games.is_game_window(4, true, t0 + 4s));
  EXPECT_EQ(probe.module_walks, 1);
  probe.graphics = true;
  EXPECT_TRUE(games.is_game_window(4, true, t0 + 5s));
  // The same window handle now of another process is tested at once.
  probe.windows[4].pid = 10;
  const int reads = probe.path_reads;
  EXPECT_TRUE(games.is_game_window(4, true, t0 + 6s));
  EXPECT_EQ(probe.path_reads, reads + 1);

  // A 33rd distinct window clears the cache before it is stored.
  for (std::uint32_t w = 100; w < 130; ++w) {  // with windows 1 and 4: 32 entries
    probe.windows[w] = {10, true, false, "X"};
    (void)games.is_game_window(w, true, t0);
  }
  EXPECT_EQ(games.cache_size(), 32u);
  // Window 200 is the 33rd distinct entry: the cache is emptied and then holds only it.
  probe.windows[200] = {10, true, false, "X"};
  (void)games.is_game_window(200, true, t0);
  EXPECT_EQ(games.cache_size(), 1u);
}

// Programs as Linux shows them: the executable's path, the window's class and the libraries in
// /proc/PID/maps.
TEST(GameDetector, LinuxProgramsByPathClassAndLibraries) {
  // Each string imitates /proc/PID/maps lines, whose last field is the mapped file; "plain" holds
  // only libc and an anonymous stack mapping.
  const std::string gl =
      "7f3a1c000000-7f3a1c0a0000 r-xp 00000000 08:01 4242 /usr/lib/x86_64-linux-gnu/libGL.so.1.7.0\n";
  const std::string vulkan =
      "7f3a1d000000-7f3a1d050000 r-xp 00000000 08:01 4343 /usr/lib/x86_64-linux-gnu/libvulkan.so.1.3.239\n";
  const std::string plain =
      "55d0c0000000-55d0c0100000 r-xp 00000000 08:01 17 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n";
  const std::string steam = "/home/ana/.local/share/Steam/steamapps/common/";
  struct Case {
    std::string path, window_class, maps;
    bool game;
  };
  // The expected answers show that graphics alone never make a game: outside a store or system
  // games folder, a program also needs a known name or engine class.
  const Case cases[] = {
      // Tools sold on Steam are not games.
      {steam + "Blender/blender", "Blender", gl, false},
      {steam + "Aseprite/aseprite", "Aseprite", gl, false},
      {"/home/ana/.local/share/Steam/ubuntu12_32/steam", "Steam", gl, false},
      {"/home/ana/.local/share/Steam/ubuntu12_64/steamwebhelper", "steamwebhelper", gl, false},
      {"/usr/bin/minecraft-launcher", "minecraft-launcher", gl, false},
      // Minecraft: the JVM with a GLFW window, whose class is its title; other Java windows are not.
      {"/usr/lib/jvm/java-17-openjdk-amd64/bin/java", "Minecraft* 1.20.1", plain, true},
      {"/usr/lib/jvm/java-17-openjdk-amd64/bin/java", "GLFW-Application", plain, true},
      {"/usr/lib/jvm/java-17-openjdk-amd64/bin/java", "sun-awt-X11-XFramePeer", gl, false},
      // The system's games folder is an install folder: a game there is one by its graphics.
      {"/usr/games/supertuxkart", "supertuxkart", gl, true},
      {"/usr/games/fortune-window", "fortune-window", plain, false},
      // Unreal's Linux shipping builds, with a graphics library; known games by name and engine.
      {"/opt/mygame/Binaries/Linux/MyGame-Linux-Shipping", "MyGame", vulkan, true},
      {"/opt/mygame/Binaries/Linux/MyGame-Linux-Shipping", "MyGame", plain, false},
      {"/opt/mygame/Binaries/Linux/MyGame-Linux-Shipping", "UnrealWindow", plain, true},
      {steam + "dota 2 beta/game/bin/linuxsteamrt64/dota2", "dota2", plain, true},
      {"/home/ana/Games/CS2", "cs2", plain, true},
      // A store folder's program decides by its graphics; elsewhere a plain program is no game.
      {steam + "Hades/Hades", "Hades", vulkan, true},
      {steam + "Hades/Hades", "Hades", plain, false},
      {"/usr/lib/chromium/chromium", "Chromium", gl, false},
      {"/usr/bin/glxgears", "glxgears", gl, false},
  };
  // Every window belongs to pid 20, never the detector's own 99, and the path, class and maps come
  // from the case being run.
  struct MapsProbe : GameProbe {
    const Case* current = nullptr;
    std::optional<GameWindowInfo> window_info(std::uint32_t) override {
      return GameWindowInfo{20, true, false, current->window_class};
    }
    std::optional<std::string> image_path(std::uint32_t) override { return current->path; }
    bool unity_signature(const std::string&) override { return false; }
    bool loaded_graphics_module(std::uint32_t) override {
      std::istringstream maps(current->maps);
      return graphics_module_in_maps(maps);
    }
  } probe;
  for (const auto& c : cases) {
    probe.current = &c;
    // A new detector per case keeps window 1's cached answer from the previous case from deciding
    // this one.
    GameDetector games(probe, 99);
    // The call without a time uses the detector's own clock.
    EXPECT_EQ(games.is_game_window(1, true), c.game) << c.path << " " << c.window_class;
  }
}

TEST(GameProc, UnitySignatureAndOwnProcess) {
  namespace fs = std::filesystem;
  // The folder name carries the test's pid so concurrent runs do not share it.
  const fs::path dir = fs::temp_directory_path() / ("kilu-unity-" + std::to_string(::getpid()));
  fs::create_directories(dir / "Game_Data");
  std::ofstream(dir / "UnityPlayer.so") << "x";
  // The signature needs UnityPlayer.so beside the executable and a "<stem>_Data" folder whose name
  // matches the executable's stem with its exact case.
  EXPECT_TRUE(unity_signature_at((dir / "Game.x86_64").string()));
  EXPECT_FALSE(unity_signature_at((dir / "game.x86_64").string()));  // the real case counts
  EXPECT_FALSE(unity_signature_at((dir / "Other.exe").string()));
  fs::remove_all(dir);

  // Reading this process's own image path must name the test binary, and pid 0 yields no path.
  const auto own = proc_image_path(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_EQ(fs::path(*own).filename(), "overlay_game_tests");
  EXPECT_FALSE(proc_image_path(0));
}

}  // namespace
}  // namespace kilu::overlay
