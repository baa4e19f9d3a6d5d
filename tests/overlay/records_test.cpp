/*
 * Checks the overlay's records: the exact JSON a Config writes, the reader that takes the object
 * or the 15-element array form and names what is wrong, and the values validate_overlay_config
 * accepts. It also covers read_room and check_overlay_room, the order of checks in
 * check_overlay_frame, and loading and saving the settings file. Most config cases start from
 * kDefaultText and change one key through config_with, so a failure points at that key. The
 * settings-file tests each run in a fresh temporary folder that is removed afterwards.
 */
#include "overlay/records.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>

#include "base/crypto.h"
#include "base/files.h"

namespace kilu::overlay {
namespace {

namespace fs = std::filesystem;

// The exact text write_overlay_config gives for Config{}. The key order here is also the order in
// which the array form lists its 15 values.
constexpr const char* kDefaultText =
    R"({"enabled":true,"roster":true,"names":true,"avatarSize":32,"maxPeople":8,"opacity":140,)"
    R"("appearanceVersion":1,"preview":false,"selected":"","modifiers":6,"key":79,"x":24,"y":100,)"
    R"("previewX":24,"previewY":-1})";

// A parse failure is recorded as a test failure, but an empty Json is returned so the remaining
// checks still run.
Json json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

// The default settings as JSON with one key replaced (or removed when `value` is empty).
std::string config_with(const std::string& key, const std::string& value) {
  Json object = json(kDefaultText);
  if (value.empty()) {
    object.erase(key);
  } else {
    // The value is parsed as JSON, so "1" becomes a number and a quoted text becomes a string.
    object[key] = json(value);
  }
  return dump_json(object);
}

// Exactly kAvatarBytes bytes, encoded; this is the avatar the check accepts in the cases below.
std::string valid_avatar() {
  return base64_encode(std::string(kAvatarBytes, '\x7f'));
}

TEST(OverlayConfig, DefaultsWriteTheKnownTextAndReadBack) {
  EXPECT_EQ(write_overlay_config(Config{}), kDefaultText);

  // The round trip covers an escaped quote, a position far above the screen and the largest
  // opacity.
  Config changed;
  changed.selected = "tela \"1\"";
  changed.preview_y = -100000;
  changed.opacity = 255;
  auto back = read_config(json(write_overlay_config(changed)));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, changed);
}

// Every field away from its default, a quote and a non-ASCII letter in the text, the widest
// values of the small and wide integers and a negative position: the exact text overlay.json holds.
TEST(OverlayConfig, WritesEveryFieldInItsKeyAndForm) {
  // The positional order matches the key order: enabled, roster, names, avatarSize, maxPeople,
  // opacity, appearanceVersion, preview, selected, modifiers, key, x, y, previewX, previewY. The
  // writer prints values that validation would refuse, such as maxPeople at the u64 maximum.
  const Config config{false,   false,  false, 40, 18446744073709551615u, 255, 0, true, "tela \"á\"", 7, 222,
                      -100000, 100000, -5,    0};
  EXPECT_EQ(write_overlay_config(config),
            R"({"enabled":false,"roster":false,"names":false,"avatarSize":40,)"
            R"("maxPeople":18446744073709551615,"opacity":255,"appearanceVersion":0,"preview":true,)"
            R"("selected":"tela \"á\"","modifiers":7,"key":222,"x":-100000,"y":100000,"previewX":-5,)"
            R"("previewY":0})");
}

// The array form must have exactly 15 elements; 14 or 16 are refused with the length. Type errors
// name the expected type, such as u8 for an opacity of 256 or -1.
TEST(OverlayConfig, ReaderAcceptsObjectOrFullArrayAndNamesWhatIsWrong) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted; else a part of the message
  } cases[] = {
      {kDefaultText, nullptr},
      {R"([true,true,true,32,8,140,1,false,"",6,79,24,100,24,-1])", nullptr},
      {R"([true,true,true,32,8,140,1,false,"",6,79,24,100,24])", "invalid length 14"},
      {R"([true,true,true,32,8,140,1,false,"",6,79,24,100,24,-1,0])", "invalid length 16"},
      {config_with("extra", "1"), "unknown field `extra`"},
      {config_with("key", ""), "missing field `key`"},
      {"\"text\"", "expected struct Config"},
      {"null", "expected struct Config"},
      {config_with("opacity", "256"), "expected u8"},
      {config_with("opacity", "-1"), "expected u8"},
      {config_with("avatarSize", "32.0"), "floating point"},
      {config_with("x", "2147483648"), "expected i32"},
      {config_with("x", "-2147483648"), nullptr},  // in range for the type; the check refuses it later
      {config_with("maxPeople", "18446744073709551615"), nullptr},
      {config_with("enabled", "1"), "expected a boolean"},
      {config_with("selected", "7"), "expected a string"},
  };
  for (const auto& c : cases) {
    auto config = read_config(json(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(config.ok()) << c.text << ": " << config.message();
    } else {
      ASSERT_FALSE(config.ok()) << c.text;
      EXPECT_NE(config.message().find(c.error), std::string::npos) << config.message();
    }
  }
  // A repeated key never reaches the reader: the strict parser refuses it.
  EXPECT_FALSE(parse_json(R"({"enabled":true,"enabled":false})").ok());
}

// Each case changes one key of the defaults. Reading must succeed, so only validate_overlay_config
// decides, and every refusal gives the same sentence. The cases probe both sides of each bound:
// avatar sizes 24 and 40 but not 33, 1 to 12 people, opacity from 140, the edges of the key-code
// runs 48–90, 186–192 and 219–222, a selection of 100 characters, and positions within ±100000.
TEST(OverlayConfig, CheckAcceptsExactlyTheDocumentedValues) {
  struct Case {
    std::string key;
    std::string value;
    bool valid;
  } cases[] = {
      {"avatarSize", "24", true},
      {"avatarSize", "40", true},
      {"avatarSize", "33", false},
      {"maxPeople", "1", true},
      {"maxPeople", "12", true},
      {"maxPeople", "0", false},
      {"maxPeople", "13", false},
      {"opacity", "140", true},
      {"opacity", "139", false},
      {"appearanceVersion", "0", true},
      {"appearanceVersion", "2", false},
      {"modifiers", "1", true},
      {"modifiers", "3", true},
      {"modifiers", "7", true},
      {"modifiers", "4", false},  // Shift alone
      {"modifiers", "8", false},  // the Windows key
      {"modifiers", "10", false},
      {"modifiers", "0", false},
      {"key", "48", true},
      {"key", "60", true},
      {"key", "90", true},
      {"key", "186", true},
      {"key", "192", true},
      {"key", "219", true},
      {"key", "222", true},
      {"key", "47", false},
      {"key", "91", false},
      {"key", "185", false},
      {"key", "193", false},
      {"key", "223", false},
      {"selected", '"' + std::string(100, 'a') + '"', true},
      {"selected", '"' + std::string(101, 'a') + '"', false},
      {"x", "100000", true},
      {"x", "100001", false},
      {"y", "-100000", true},
      {"y", "-100001", false},
      {"previewX", "-100001", false},
      {"previewY", "100001", false},
  };
  for (const auto& c : cases) {
    auto config = read_config(json(config_with(c.key, c.value)));
    // A reader failure here would mean the case was testing the reader, not the check.
    ASSERT_TRUE(config.ok()) << config.message();
    auto status = validate_overlay_config(*config);
    EXPECT_EQ(status.ok(), c.valid) << c.key << "=" << c.value;
    if (!status.ok()) {
      EXPECT_EQ(status.message(), "Configuração de sobreposição inválida");
    }
  }
}

// With the controls key absent, the reader supplies 1080, 60 fps and not ready. A person in array
// form lists id, name, avatar and then the screen flag.
TEST(OverlayRoom, ReaderFillsDefaultControlsAndRefusesUnknownKeys) {
  auto room = read_room(json(R"({"code":"KILU-AB12CD","people":[["p1","Ana","",true,false]],"sources":[]})"));
  ASSERT_TRUE(room.ok()) << room.message();
  EXPECT_EQ(room->controls.resolution, 1080u);
  EXPECT_EQ(room->controls.fps, 60u);
  EXPECT_FALSE(room->controls.ready);
  ASSERT_EQ(room->people.size(), 1u);
  EXPECT_TRUE(room->people[0].screen);

  // In the array form a room is code, people, sources and an 8-element controls array: ready,
  // screen, camera, resolution, fps, highQuality, highFps, busy, as the dump below confirms.
  auto array = read_room(json(R"(["", [], [{"id":"s","name":"Tela"}],
      [true,true,false,2160,120,false,true,false]])"));
  ASSERT_TRUE(array.ok()) << array.message();
  EXPECT_EQ(array->controls.resolution, 2160u);
  EXPECT_TRUE(array->controls.high_fps);
  EXPECT_EQ(array->sources[0].name, "Tela");
  // The table that reads a room writes it back under the same keys.
  EXPECT_EQ(dump_json(to_json(*array)),
            R"({"code":"","people":[],"sources":[{"id":"s","name":"Tela"}],"controls":{"ready":true,)"
            R"("screen":true,"camera":false,"resolution":2160,"fps":120,"highQuality":false,"highFps":true,)"
            R"("busy":false}})");
  // Reading what to_json wrote gives back an equal room.
  EXPECT_EQ(*read_room(to_json(*room)), *room);

  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"code":"","people":[],"sources":[],"extra":1})", "unknown field `extra`"},
      {R"({"code":"","people":[]})", "missing field `sources`"},
      {R"(["",[]])", "invalid length 2"},
      {R"({"code":"","people":[7],"sources":[]})", "expected struct Person"},
      {R"({"code":"","people":[],"sources":[{"id":"s"}]})", "missing field `name`"},
      {R"({"code":"","people":[],"sources":[],"controls":null})", "expected struct Controls"},
      {R"({"code":"","people":{},"sources":[]})", "expected a sequence"},
      {R"(12)", "expected struct Room"},
  };
  for (const auto& c : bad) {
    auto result = read_room(json(c.text));
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_NE(result.message().find(c.error), std::string::npos) << result.message();
  }
}

// The message is compared whole and names the first failing part: the room fields give "Sala
// inválida", people "Participante inválido" and sources "Transmissão inválida". Since people are
// checked before sources, a room with both wrong reports the person.
TEST(OverlayRoom, CheckGivesTheFirstFailingSentenceInOrder) {
  auto person = [](std::string name, std::string avatar = "") {
    return Person{"id", std::move(name), std::move(avatar), false, false};
  };
  // Forty copies of a two-byte letter make 80 bytes. The accepted case shows that the name limit
  // counts characters, and one more letter is refused.
  std::string accents40;
  for (int i = 0; i < 40; ++i) accents40 += "é";
  std::string avatar = valid_avatar();
  // Encoding one byte too few and padding with '=' to kAvatarBase64Length keeps the length right,
  // so only the decoded content can fail.
  std::string short_avatar = base64_encode(std::string(kAvatarBytes - 1, 'x'));
  short_avatar.resize(kAvatarBase64Length, '=');  // right length, wrong content
  std::string bad_char_avatar = avatar;
  // '-' is outside the standard base64 alphabet.
  bad_char_avatar[10] = '-';

  struct Case {
    const char* what;
    Room room;
    const char* sentence;  // nullptr: accepted
  } cases[] = {
      {"empty", Room{}, nullptr},
      {"2160 at 120 fps", Room{"KILU-AB12CD", {}, {}, {true, false, false, 2160, 120}}, nullptr},
      {"resolution 900", Room{"", {}, {}, {true, false, false, 900, 60}}, "Sala inválida"},
      {"fps 25", Room{"", {}, {}, {true, false, false, 1080, 25}}, "Sala inválida"},
      {"code of 21 bytes", Room{std::string(21, 'K')}, "Sala inválida"},
      {"13 people", Room{"", std::vector<Person>(13, person("a"))}, "Sala inválida"},
      {"13 sources", Room{"", {}, std::vector<Source>(13, Source{"s", "t"})}, "Sala inválida"},
      {"40 two-byte characters", Room{"", {person(accents40)}}, nullptr},
      {"41 characters", Room{"", {person(accents40 + "a")}}, "Participante inválido"},
      {"person id of 101 bytes", Room{"", {Person{std::string(101, 'i'), "n"}}}, "Participante inválido"},
      {"valid avatar", Room{"", {person("a", avatar)}}, nullptr},
      {"avatar of 4095 bytes", Room{"", {person("a", short_avatar)}}, "Participante inválido"},
      {"avatar outside the alphabet", Room{"", {person("a", bad_char_avatar)}}, "Participante inválido"},
      {"avatar one character short", Room{"", {person("a", avatar.substr(1))}}, "Participante inválido"},
      {"people before sources",
       Room{"", {person("a"), person(accents40 + "b")}, {Source{"s", accents40 + "c"}}},
       "Participante inválido"},
      {"source name", Room{"", {person("a")}, {Source{"s", accents40 + "c"}}}, "Transmissão inválida"},
      {"source id", Room{"", {}, {Source{std::string(101, 's'), "t"}}}, "Transmissão inválida"},
  };
  for (const auto& c : cases) {
    auto status = check_overlay_room(c.room);
    if (c.sentence == nullptr) {
      EXPECT_TRUE(status.ok()) << c.what << ": " << status.message();
    } else {
      ASSERT_FALSE(status.ok()) << c.what;
      EXPECT_EQ(status.message(), c.sentence) << c.what;
    }
  }
}

// 384 * 216 * 4 = 331776 bytes encode to 442368 base64 characters, the largest accepted input.
// Limits on text length, size and source refuse with "Prévia inválida" before decoding. A decoded
// length other than width * height * 4 gives "Prévia incompleta".
TEST(OverlayFrame, CheckLimitsThenDecodesThenCountsBytes) {
  std::string full = base64_encode(std::string(384 * 216 * 4, '\x10'));
  ASSERT_EQ(full.size(), kMaxFrameBase64Length);
  auto frame = check_overlay_frame("tela", 384, 216, full);
  ASSERT_TRUE(frame.ok()) << frame.message();
  EXPECT_EQ(frame->rgba.size(), 331776u);

  // Eight bytes are two RGBA pixels: width 3 wants 12 bytes and width 1 wants 4, so both
  // byte-count cases fail after decoding.
  std::string two_pixels = base64_encode(std::string(8, '\x01'));
  struct Case {
    const char* what;
    std::string source;
    std::uint32_t width, height;
    std::string rgba;
    const char* sentence;
  } cases[] = {
      {"one character too long", "s", 384, 216, full + "A", "Prévia inválida"},
      {"width 0", "s", 0, 1, two_pixels, "Prévia inválida"},
      {"width 385", "s", 385, 1, two_pixels, "Prévia inválida"},
      {"height 217", "s", 1, 217, two_pixels, "Prévia inválida"},
      {"source of 101 bytes", std::string(101, 's'), 2, 1, two_pixels, "Prévia inválida"},
      {"not base64", "s", 2, 1, "AAAA*AAAAAA=", "Prévia inválida"},
      {"too few bytes", "s", 3, 1, two_pixels, "Prévia incompleta"},
      {"too many bytes", "s", 1, 1, two_pixels, "Prévia incompleta"},
  };
  for (const auto& c : cases) {
    auto result = check_overlay_frame(c.source, c.width, c.height, c.rgba);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.message(), c.sentence) << c.what;
  }
  // A source name of exactly 100 bytes is within the limit.
  EXPECT_TRUE(check_overlay_frame(std::string(100, 's'), 2, 1, two_pixels).ok());
}

// Each test gets its own folder from mkdtemp, which fills in the X's of the writable pattern in
// place. TearDown removes the folder with whatever the test left in it.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kilu-overlay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "overlay.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode writes the text byte for byte, so a BOM or line ends reach the loader unchanged.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  Config load(const std::string& text) {
    write(text);
    return load_overlay_config(path_);
  }
  fs::path dir_;
  fs::path path_;
};

// The loader never reports an error: any missing, invalid or oversized file yields the default
// Config.
TEST_F(SettingsFile, BadMissingOrOversizedFilesGiveTheDefaults) {
  EXPECT_EQ(load_overlay_config(path_), Config{});  // first start: no file

  std::string custom = config_with("avatarSize", "40");
  // Spaces pad the text to 4095 bytes, the largest file that loads; one more byte gives the
  // defaults.
  std::string padded = custom + std::string(kSettingsFileLimit - custom.size(), ' ');
  ASSERT_EQ(padded.size(), 4095u);
  EXPECT_EQ(load(padded).avatar_size, 40u);
  EXPECT_EQ(load(padded + " "), Config{});  // 4096 bytes

  // Unknown keys, values that validation refuses, wrong array lengths, a BOM, trailing text and an
  // empty file all fall back to the defaults.
  const std::string bad[] = {
      config_with("sixteenth", "1"),
      config_with("opacity", "139"),
      config_with("modifiers", "4"),
      config_with("modifiers", "8"),
      R"([true,false,true,40,8,140,1,false,"",6,79,24,100,24])",
      R"([true,false,true,40,8,140,1,false,"",6,79,24,100,24,-1,1])",
      "\xEF\xBB\xBF" + custom,
      custom + " x",
      custom + "{}",
      "",
  };
  for (const auto& text : bad) EXPECT_EQ(load(text), Config{}) << text;

  fs::remove(path_);
  fs::create_directory(path_);  // a folder where the file should be
  EXPECT_EQ(load_overlay_config(path_), Config{});
}

TEST_F(SettingsFile, ArrayFormAndSurroundingWhiteSpaceLoadLikeTheObject) {
  Config expected;
  expected.roster = false;
  expected.avatar_size = 40;
  EXPECT_EQ(load(R"([true,false,true,40,8,140,1,false,"",6,79,24,100,24,-1])"), expected);
  EXPECT_EQ(load(" \t\r\n" + write_overlay_config(expected) + "\n\r\t "), expected);
}

// A file at appearanceVersion 0 has its opacity reset to 140 and its version raised to 1. At
// version 1, a chosen opacity of 200 is kept.
TEST_F(SettingsFile, AppearanceVersionZeroResetsTheOpacityOnce) {
  Config old = load(R"({"enabled":true,"roster":true,"names":true,"avatarSize":32,"maxPeople":8,)"
                    R"("opacity":200,"appearanceVersion":0,"preview":false,"selected":"","modifiers":6,)"
                    R"("key":79,"x":24,"y":100,"previewX":24,"previewY":-1})");
  EXPECT_EQ(old.opacity, 140);
  EXPECT_EQ(old.appearance_version, 1);
  Config current = load(config_with("opacity", "200"));
  EXPECT_EQ(current.opacity, 200);
  EXPECT_EQ(current.appearance_version, 1);
}

TEST_F(SettingsFile, SaveCreatesTheFolderAndReplacesTheFileWhole) {
  fs::path nested = dir_ / "a" / "b" / "overlay.json";
  Config config;
  config.selected = "tela-2";
  config.x = -5;
  save_overlay_config(nested, config);
  // The file holds exactly the writer's text.
  EXPECT_EQ(*read_file_limited(nested, 4095).bytes, write_overlay_config(config));
  EXPECT_EQ(load_overlay_config(nested), config);

  config.x = 77;
  save_overlay_config(nested, config);
  EXPECT_EQ(load_overlay_config(nested).x, 77);
  // Only the settings file is left in the folder: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1);

  // A folder that cannot be created: the save is silent and nothing appears.
  write("keep");
  // path_ is a plain file here, so its child folder cannot be created. The save reports nothing,
  // and the file keeps its contents.
  save_overlay_config(path_ / "overlay.json", config);
  EXPECT_EQ(*read_file_limited(path_, 100).bytes, "keep");
}

}  // namespace
}  // namespace kilu::overlay
