// The overlay's records: its settings (`Config`, kept in overlay.json), the room data the page
// pushes (`Room` with `Person`, `Source` and `Controls`) and the pinned screen's frame
// (`PreviewFrame`), with their JSON forms and every limit that applies to them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kilu::overlay {

struct Config {
  bool enabled = true;
  bool roster = true;  // participants panel shown
  bool names = true;   // names beside the avatars
  std::uint32_t avatar_size = 32;
  std::uint64_t max_people = 8;
  std::uint8_t opacity = 140;
  std::uint8_t appearance_version = 1;
  bool preview = false;         // pinned-screen panel shown
  std::string selected;         // id of the pinned source, empty for none
  std::uint32_t modifiers = 6;  // hot-key modifiers: Alt 1, Ctrl 2, Shift 4
  std::uint32_t key = 79;       // hot-key virtual-key code
  std::int32_t x = 24;          // participants panel, physical pixels
  std::int32_t y = 100;
  std::int32_t preview_x = 24;  // pinned-screen panel, physical pixels
  std::int32_t preview_y = -1;  // -1: placed near the bottom of the work area at the next drawing

  bool operator==(const Config&) const = default;
};

struct Person {
  std::string id;
  std::string name;
  std::string avatar;     // empty, or base64 of a 32 x 32 RGBA image
  bool screen = false;    // shares a screen
  bool watching = false;  // watches a screen
  bool operator==(const Person&) const = default;
};

struct Source {
  std::string id;
  std::string name;
  bool operator==(const Source&) const = default;
};

struct Controls {
  bool ready = false;
  bool screen = false;
  bool camera = false;
  std::uint32_t resolution = 1080;
  std::uint32_t fps = 60;
  bool high_quality = false;
  bool high_fps = false;
  bool busy = false;
  bool operator==(const Controls&) const = default;
};

// The empty room (no code, people or sources, default controls) is the default value.
struct Room {
  std::string code;
  std::vector<Person> people;
  std::vector<Source> sources;
  Controls controls;
  bool operator==(const Room&) const = default;
};

// One frame of the pinned screen: width x height pixels, rows top to bottom, R G B A.
struct PreviewFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
  bool operator==(const PreviewFrame&) const = default;
};

inline constexpr std::size_t kMaxIdBytes = 100;
inline constexpr std::size_t kMaxCodeBytes = 20;
inline constexpr std::size_t kMaxNameChars = 40;
inline constexpr std::size_t kMaxRoomEntries = 12;
inline constexpr std::size_t kAvatarBase64Length = 5464;
inline constexpr std::size_t kAvatarBytes = 32 * 32 * 4;
inline constexpr std::uint32_t kMaxFrameWidth = 384;
inline constexpr std::uint32_t kMaxFrameHeight = 216;
inline constexpr std::size_t kMaxFrameBase64Length = 442368;  // base64 of 384 x 216 x 4 bytes
inline constexpr std::size_t kSettingsFileLimit = 4095;       // a larger overlay.json is ignored

// Readers. Each accepts a JSON object with exactly the record's keys (none unknown, repeated or
// missing; `controls` of a room may be absent) or an array of the values in key order. The error
// text is the reader's technical reason (missing, unknown or duplicate field, invalid type or
// value, invalid length).
Result<Config> read_config(const Json& value);
Result<Room> read_room(const Json& value);
Result<Person> read_person(const Json& value);
Result<Source> read_source(const Json& value);
Result<Controls> read_controls(const Json& value);

// Writers: each record as one JSON object with its keys in the readers' order (the settings' fifteen
// keys, a room's four).
Json to_json(const Config& config);
Json to_json(const Room& room);
Json to_json(const Person& person);
Json to_json(const Source& source);
Json to_json(const Controls& controls);
// The same object as compact text: the contents of overlay.json.
std::string write_overlay_config(const Config& config);

// The checks. Each changes nothing and accepts the record or gives one sentence.
Status validate_overlay_config(const Config& config);  // sentences::kInvalidConfig
Status check_overlay_room(const Room& room);  // sentences::kInvalidRoom, kInvalidPerson, kInvalidBroadcast
// Checks the arguments of a pinned-screen frame and decodes its pixels (sentences::kInvalidPreview,
// kIncompletePreview).
Result<PreviewFrame> check_overlay_frame(std::string_view source, std::uint32_t width, std::uint32_t height,
                                         std::string_view rgba);

// The 4096 bytes of a valid avatar, or nothing when the text is not one.
std::optional<std::string> decode_avatar(std::string_view avatar);

// Reads overlay.json; a missing, oversized, malformed or invalid file gives the defaults, and a
// stored appearance version 0 is migrated (opacity back to 140). Never fails.
Config load_overlay_config(const std::filesystem::path& path);
// Writes overlay.json atomically, creating its folder when missing. Failures are silent: the old
// file then stays as it was.
void save_overlay_config(const std::filesystem::path& path, const Config& config);

// Number of Unicode code points in UTF-8 text.
std::size_t count_code_points(std::string_view text);

}  // namespace kilu::overlay
