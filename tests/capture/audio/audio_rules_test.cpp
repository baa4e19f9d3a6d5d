// Exclusion rules, target choice and the mixing ring.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "capture/audio/audio_mix.h"
#include "capture/audio/audio_rules.h"

namespace kilu::capture::audio {
namespace {

// init(1) ─ shell(10) ─ launcher(20) ─ game(21) ─ game(22)
//                    └ player(30) ─ discord(31)
//                    └ cyc(40) ⇄ cyc(41)   (a parent cycle)
ProcessTable sample_table() {
  // Entries are exe, pid and parent; 40 and 41 name each other as parent so that ancestry walks
  // have to end on a cycle.
  return make_process_table({{"init.exe", 1, 0},
                             {"shell.exe", 10, 1},
                             {"launcher.exe", 20, 10},
                             {"game.exe", 21, 20},
                             {"game.exe", 22, 21},
                             {"player.exe", 30, 10},
                             {"discord.exe", 31, 30},
                             {"cyc.exe", 40, 41},
                             {"cyc.exe", 41, 40}});
}

TEST(AudioRules, BuiltInNamesAreExactLowerCaseMatches) {
  // Built-in matches are exact: case, a missing ".exe", trailing space, a prefix and the empty
  // name all fail.
  for (const char* name : {"discord.exe", "discordptb.exe", "discordcanary.exe", "discorddevelopment.exe"}) {
    EXPECT_TRUE(is_builtin_excluded_app(name)) << name;
  }
  for (const char* name : {"Discord.exe", "discord", "discord.exe ", "mydiscord.exe", ""}) {
    EXPECT_FALSE(is_builtin_excluded_app(name)) << name;
  }
  EXPECT_TRUE(is_excluded_exe("game.exe", {"game.exe"}));
  EXPECT_FALSE(is_excluded_exe("game.exe", {"other.exe"}));
}

TEST(AudioRules, AncestryWalks) {
  const auto table = sample_table();
  struct Case {
    std::uint32_t pid, ancestor;
    bool descends;
  };
  // A process counts as descending from itself (22 under 22), an unknown pid (99) does not, and 40
  // never reaches 1 because its parents loop.
  for (auto c : std::vector<Case>{{22, 20, true},
                                  {22, 22, true},
                                  {20, 22, false},
                                  {31, 10, true},
                                  {99, 99, false},
                                  {40, 1, false},
                                  {41, 40, true}}) {
    EXPECT_EQ(descends_from(c.pid, c.ancestor, table), c.descends) << c.pid << " under " << c.ancestor;
  }
  // 31 is excluded by a built-in name while its parent 30 is not; has_excluded_descendant looks
  // downward, so 10 finds 31 through 30.
  EXPECT_TRUE(is_excluded_process(31, table, {}));
  EXPECT_FALSE(is_excluded_process(30, table, {}));
  EXPECT_TRUE(is_excluded_process(22, table, {"launcher.exe"}));  // an ancestor is excluded
  EXPECT_FALSE(is_excluded_process(40, table, {}));               // the cycle ends the walk
  EXPECT_TRUE(has_excluded_descendant(30, table, {}));
  EXPECT_TRUE(has_excluded_descendant(10, table, {}));
  // 20's tree holds only game processes, which count only once game.exe is listed.
  EXPECT_FALSE(has_excluded_descendant(20, table, {}));
  EXPECT_TRUE(has_excluded_descendant(20, table, {"game.exe"}));
}

TEST(AudioRules, TargetsClimbSameNamedParentsAndKeepOuterRoots) {
  const auto table = sample_table();
  // The child game climbs to the topmost game; the launcher holds it, so only the launcher stays.
  EXPECT_EQ(collect_app_roots({22}, table, {}), (std::set<std::uint32_t>{21}));
  // 22 climbs to 21, which sits under candidate 20, so only the outer root 20 is kept.
  EXPECT_EQ(choose_audio_targets({20, 22}, table, {}), (std::set<std::uint32_t>{20}));
  // A tree holding Discord, an excluded candidate, one under an excluded ancestor, an unknown id.
  EXPECT_TRUE(choose_audio_targets({30}, table, {}).empty());
  EXPECT_TRUE(choose_audio_targets({31}, table, {}).empty());
  EXPECT_TRUE(choose_audio_targets({22}, table, {"launcher.exe"}).empty());
  EXPECT_TRUE(choose_audio_targets({99}, table, {}).empty());
  EXPECT_EQ(choose_audio_targets({40}, table, {}), (std::set<std::uint32_t>{40}));
}

// 49 separate trees under init (pids 100–148); with one left out the cap is 48. By default 148 is
// dropped; naming 148 in the fourth argument keeps it and drops 147 instead.
TEST(AudioRules, BeyondTheCapExcessTreesAreLeftOutKeepingOpenOnes) {
  std::vector<ProcessEntry> entries{{"init.exe", 1, 0}};
  std::set<std::uint32_t> candidates;
  for (std::uint32_t pid = 100; pid < 149; ++pid) {
    entries.push_back({"app" + std::to_string(pid) + ".exe", pid, 1});
    candidates.insert(pid);
  }
  const auto table = make_process_table(entries);
  std::size_t left_out = 0;
  auto targets = choose_audio_targets(candidates, table, {}, {}, &left_out);
  EXPECT_EQ(targets.size(), kMaxAudioTargets);
  EXPECT_FALSE(targets.contains(148));
  EXPECT_EQ(left_out, 1u);
  targets = choose_audio_targets(candidates, table, {}, {148});
  EXPECT_EQ(targets.size(), kMaxAudioTargets);
  EXPECT_TRUE(targets.contains(148));
  EXPECT_FALSE(targets.contains(147));
  candidates.erase(148);
  // With 48 candidates nothing is left out, and left_out is set back to 0.
  EXPECT_EQ(choose_audio_targets(candidates, table, {}, {}, &left_out).size(), 48u);
  EXPECT_EQ(left_out, 0u);
}

TEST(AudioMix, AcceptsTheRingRangeOnly) {
  // The read position starts at 1000; positions 1000 to 12999 are held, and frames mixed at 999 or
  // 13000 are ignored.
  AudioMixBuffer ring(1000);
  const std::array<float, 2> frame{0.25f, -0.25f};
  for (std::uint64_t p : {999ull, 1000ull, 12999ull, 13000ull}) ring.mix(p, frame);
  EXPECT_FALSE(ring.holds(999));
  EXPECT_TRUE(ring.holds(1000));
  EXPECT_TRUE(ring.holds(12999));
  EXPECT_FALSE(ring.holds(13000));
  // clear() drops the held frames but keeps the read position at 1000.
  ring.clear();
  EXPECT_FALSE(ring.holds(1000));
  EXPECT_EQ(ring.read_position(), 1000u);
}

TEST(AudioMix, SumsSkipsNonFiniteAndClampsOnlyInTheBlock) {
  // Two stereo frames at positions 0 and 1: 0.75+0.75 = 1.5 comes out as 1.0, NaN and inf are
  // skipped leaving 0.5 and 0.1, and 0.1+0.2 = 0.3. The frame at 959 lands in samples 1918 and
  // 1919, and one block moves the read position from 0 to 960.
  AudioMixBuffer ring(0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  ring.mix(0, std::array<float, 4>{0.75f, 0.5f, 0.1f, 0.1f});
  ring.mix(0, std::array<float, 4>{0.75f, nan, inf, 0.2f});
  ring.mix(959, std::array<float, 2>{-0.5f, -0.5f});
  std::array<float, kBlockSamples> block{};
  ring.make_block(block);
  EXPECT_FLOAT_EQ(block[0], 1.0f);  // 1.5 clamped
  EXPECT_FLOAT_EQ(block[1], 0.5f);
  EXPECT_FLOAT_EQ(block[2], 0.1f);
  EXPECT_FLOAT_EQ(block[3], 0.3f);
  EXPECT_FLOAT_EQ(block[4], 0.0f);
  EXPECT_FLOAT_EQ(block[1918], -0.5f);
  EXPECT_EQ(ring.read_position(), 960u);
}

}  // namespace
}  // namespace kilu::capture::audio
