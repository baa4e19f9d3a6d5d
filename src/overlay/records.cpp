/*
 * Reads, writes and checks the overlay's JSON records and its settings file. Each record type has
 * one Record descriptor listing its fields and JSON keys, and the public read_* and to_json
 * functions only forward to it. The local read_json_value overloads let those descriptors read
 * list and Controls fields. Value ranges and size limits are applied separately by
 * validate_overlay_config, check_overlay_room and check_overlay_frame. load_overlay_config chains
 * reading, parsing, validating and migrating, falling back to a default Config on any failure, and
 * save_overlay_config writes the serialised config back.
 */
#include "overlay/records.h"

#include <limits>
#include <span>

#include "base/crypto.h"
#include "base/files.h"
#include "base/record.h"
#include "overlay/sentences.h"

namespace kilu::overlay {
namespace {

// The record fields' reads: the plain values' from the strict JSON helpers, and the overlay's own
// lists and controls beside them. Their writes are the helpers' alone: a list is an array, and a
// record inside a record is written by its to_json.
using kilu::read_json_value;

// A non-array fails before anything is cleared. Otherwise `out` is cleared first, so a failed read
// leaves only the items before the first bad one, and that item's error is returned as is.
template <class T>
Status get_list(const Json& value, std::vector<T>& out, Result<T> (*read)(const Json&)) {
  if (!value.is_array()) return Error(invalid_type_text(value, "a sequence"));
  out.clear();
  for (const auto& item : value) {
    auto entry = read(item);
    if (!entry) return entry.error();
    out.push_back(std::move(entry).value());
  }
  return {};
}

Status read_json_value(const Json& value, std::vector<Person>& out) {
  return get_list(value, out, &read_person);
}
Status read_json_value(const Json& value, std::vector<Source>& out) {
  return get_list(value, out, &read_source);
}
// On failure `out` keeps its previous value, because it is assigned only after the read succeeds.
Status read_json_value(const Json& value, Controls& out) {
  auto controls = read_controls(value);
  if (!controls) return controls.error();
  out = std::move(controls).value();
  return {};
}

// The overlay's records take exactly their keys: an unknown one fails the record.
constexpr auto kUnknown = UnknownKeys::refuse;

// Keys are the member names except where a camelCase key is given, as "avatarSize" for
// avatar_size. Loading and saving both go through this table, so a key change alters the saved
// file.
const Record<Config, 15> kConfig{.name = "struct Config",
                                 .unknown_keys = kUnknown,
                                 .fields = {
                                     KILU_RECORD_FIELD(Config, enabled),
                                     KILU_RECORD_FIELD(Config, roster),
                                     KILU_RECORD_FIELD(Config, names),
                                     KILU_RECORD_FIELD_KEYED(Config, "avatarSize", avatar_size),
                                     KILU_RECORD_FIELD_KEYED(Config, "maxPeople", max_people),
                                     KILU_RECORD_FIELD(Config, opacity),
                                     KILU_RECORD_FIELD_KEYED(Config, "appearanceVersion", appearance_version),
                                     KILU_RECORD_FIELD(Config, preview),
                                     KILU_RECORD_FIELD(Config, selected),
                                     KILU_RECORD_FIELD(Config, modifiers),
                                     KILU_RECORD_FIELD(Config, key),
                                     KILU_RECORD_FIELD(Config, x),
                                     KILU_RECORD_FIELD(Config, y),
                                     KILU_RECORD_FIELD_KEYED(Config, "previewX", preview_x),
                                     KILU_RECORD_FIELD_KEYED(Config, "previewY", preview_y),
                                 }};

// The only descriptor here that sets .required, with 3 of its 4 fields.
const Record<Room, 4> kRoom{.name = "struct Room",
                            .unknown_keys = kUnknown,
                            .fields =
                                {
                                    KILU_RECORD_FIELD(Room, code),
                                    KILU_RECORD_FIELD(Room, people),
                                    KILU_RECORD_FIELD(Room, sources),
                                    KILU_RECORD_FIELD(Room, controls),
                                },
                            .required = 3};

const Record<Person, 5> kPerson{.name = "struct Person",
                                .unknown_keys = kUnknown,
                                .fields = {
                                    KILU_RECORD_FIELD(Person, id),
                                    KILU_RECORD_FIELD(Person, name),
                                    KILU_RECORD_FIELD(Person, avatar),
                                    KILU_RECORD_FIELD(Person, screen),
                                    KILU_RECORD_FIELD(Person, watching),
                                }};

const Record<Source, 2> kSource{.name = "struct Source",
                                .unknown_keys = kUnknown,
                                .fields = {
                                    KILU_RECORD_FIELD(Source, id),
                                    KILU_RECORD_FIELD(Source, name),
                                }};

const Record<Controls, 8> kControls{.name = "struct Controls",
                                    .unknown_keys = kUnknown,
                                    .fields = {
                                        KILU_RECORD_FIELD(Controls, ready),
                                        KILU_RECORD_FIELD(Controls, screen),
                                        KILU_RECORD_FIELD(Controls, camera),
                                        KILU_RECORD_FIELD(Controls, resolution),
                                        KILU_RECORD_FIELD(Controls, fps),
                                        KILU_RECORD_FIELD_KEYED(Controls, "highQuality", high_quality),
                                        KILU_RECORD_FIELD_KEYED(Controls, "highFps", high_fps),
                                        KILU_RECORD_FIELD(Controls, busy),
                                    }};

// Accepts 48 through 90 and the eleven codes listed below; anything else, 0 included, fails
// validation. For example, 65 passes and 100 does not.
bool is_accepted_key(std::uint32_t key) {
  if (key >= 48 && key <= 90) return true;
  switch (key) {
    case 186:
    case 187:
    case 188:
    case 189:
    case 190:
    case 191:
    case 192:
    case 219:
    case 220:
    case 221:
    case 222:
      return true;
    default:
      return false;
  }
}

// Inclusive bounds: -100000 and 100000 pass, 100001 fails.
bool is_position(std::int32_t value) {
  return value >= -100000 && value <= 100000;
}

}  // namespace

// Thin forwarders: the field lists and the unknown-key rule live in the descriptors above.
Result<Config> read_config(const Json& value) {
  return kConfig.read(value);
}
Result<Room> read_room(const Json& value) {
  return kRoom.read(value);
}
Result<Person> read_person(const Json& value) {
  return kPerson.read(value);
}
Result<Source> read_source(const Json& value) {
  return kSource.read(value);
}
Result<Controls> read_controls(const Json& value) {
  return kControls.read(value);
}

Json to_json(const Config& config) {
  return kConfig.write(config);
}
Json to_json(const Room& room) {
  return kRoom.write(room);
}
Json to_json(const Person& person) {
  return kPerson.write(person);
}
Json to_json(const Source& source) {
  return kSource.write(source);
}
Json to_json(const Controls& controls) {
  return kControls.write(controls);
}

// The text that save_overlay_config writes to disk.
std::string write_overlay_config(const Config& config) {
  return dump_json(to_json(config));
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" is 0xC3
// 0xA9, and only 0xC3 counts, giving 1.
std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// All checks fold into one flag, so any failure gives the same kInvalidConfig error. modifiers
// must be below 8 and have bit 0 or bit 1 set: 4 fails, 5 passes. selected is limited in bytes,
// not characters.
Status validate_overlay_config(const Config& c) {
  bool valid = (c.avatar_size == 24 || c.avatar_size == 32 || c.avatar_size == 40) &&
               (c.max_people >= 1 && c.max_people <= 12) && c.opacity >= 140 && c.appearance_version <= 1 &&
               c.modifiers < 8 && (c.modifiers & 3) != 0 && is_accepted_key(c.key) &&
               c.selected.size() <= kMaxIdBytes && is_position(c.x) && is_position(c.y) &&
               is_position(c.preview_x) && is_position(c.preview_y);
  if (!valid) return Error(sentences::kInvalidConfig);
  return {};
}

// The encoded length is checked before decoding, and the decoded size must also equal
// kAvatarBytes; either mismatch or a bad encoding gives nullopt.
std::optional<std::string> decode_avatar(std::string_view avatar) {
  if (avatar.size() != kAvatarBase64Length) return std::nullopt;
  auto bytes = base64_decode(avatar);
  if (!bytes || bytes->size() != kAvatarBytes) return std::nullopt;
  return std::move(bytes).value();
}

// Room-wide limits are checked first, then each person, then each source, so the error names the
// first failing level. Ids are limited in bytes and names in code points. An empty avatar is
// allowed; any other must decode.
Status check_overlay_room(const Room& room) {
  const Controls& controls = room.controls;
  bool resolution_ok = controls.resolution == 720 || controls.resolution == 1080 ||
                       controls.resolution == 1440 || controls.resolution == 2160;
  bool fps_ok = controls.fps == 15 || controls.fps == 30 || controls.fps == 60 || controls.fps == 120;
  if (room.code.size() > kMaxCodeBytes || room.people.size() > kMaxRoomEntries ||
      room.sources.size() > kMaxRoomEntries || !resolution_ok || !fps_ok) {
    return Error(sentences::kInvalidRoom);
  }
  for (const Person& person : room.people) {
    if (person.id.size() > kMaxIdBytes || count_code_points(person.name) > kMaxNameChars ||
        (!person.avatar.empty() && !decode_avatar(person.avatar))) {
      return Error(sentences::kInvalidPerson);
    }
  }
  for (const Source& source : room.sources) {
    if (source.id.size() > kMaxIdBytes || count_code_points(source.name) > kMaxNameChars) {
      return Error(sentences::kInvalidBroadcast);
    }
  }
  return {};
}

// Sizes are checked before decoding, so oversized input is never decoded. The expected byte count
// is computed in size_t rather than uint32_t: a 2 x 3 frame needs exactly 24 bytes. A bad encoding
// reports kInvalidPreview and a wrong count reports kIncompletePreview.
Result<PreviewFrame> check_overlay_frame(std::string_view source, std::uint32_t width, std::uint32_t height,
                                         std::string_view rgba) {
  if (source.size() > kMaxIdBytes || width < 1 || width > kMaxFrameWidth || height < 1 ||
      height > kMaxFrameHeight || rgba.size() > kMaxFrameBase64Length) {
    return Error(sentences::kInvalidPreview);
  }
  auto pixels = base64_decode(rgba);
  if (!pixels) return Error(sentences::kInvalidPreview);
  if (pixels->size() != static_cast<std::size_t>(width) * height * 4)
    return Error(sentences::kIncompletePreview);
  return PreviewFrame{width, height, std::move(pixels).value()};
}

Config load_overlay_config(const std::filesystem::path& path) {
  auto read = read_file_limited(path, kSettingsFileLimit);
  // Every failure below returns a default Config, never a partly read one.
  if (!read.ok()) return Config{};
  std::string_view text = *read.bytes;
  // The JSON reader would skip a byte-order mark; the settings file must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return Config{};
  auto parsed = parse_json(text);
  if (!parsed) return Config{};
  auto config = read_config(*parsed);
  if (!config || !validate_overlay_config(*config)) return Config{};
  // A version-0 file is migrated in memory: its opacity becomes 140 and its version 1, the highest
  // that validate_overlay_config accepts.
  if (config->appearance_version == 0) {
    config->opacity = 140;
    config->appearance_version = 1;
  }
  return std::move(config).value();
}

// Parent directories are created only when the path has a parent. Both results are discarded, so
// the caller is never told that a save failed.
void save_overlay_config(const std::filesystem::path& path, const Config& config) {
  if (path.has_parent_path()) (void)create_private_dirs(path.parent_path());
  (void)write_file_atomic(path, write_overlay_config(config));
}

}  // namespace kilu::overlay
