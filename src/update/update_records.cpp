#include "update/update_records.h"
#include "update/sentences.h"

#include <span>
#include <vector>

namespace kilu::update {
namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Parses one JSON value that is an object with exactly `names` as members, or an array of
// exactly that many values; returns the values in declared order.
Result<std::vector<Json>> read_record(std::string_view text, std::span<const std::string_view> names) {
  // Only white space may come before the value; the JSON reader would skip a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("byte-order mark before the value");
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error();
  std::vector<Json> values;
  if (parsed->is_object()) {
    if (parsed->size() != names.size()) return Error("unexpected member count");
    for (std::string_view name : names) {
      auto it = parsed->find(std::string(name));
      if (it == parsed->end()) return Error("missing member " + std::string(name));
      values.push_back(*it);
    }
  } else if (parsed->is_array()) {
    if (parsed->size() != names.size()) return Error("unexpected value count");
    for (auto& value : *parsed) values.push_back(value);
  } else {
    return Error("not an object or array");
  }
  return values;
}

Result<std::string> string_of(const Json& value) {
  if (!value.is_string()) return Error("not a string");
  return value.get<std::string>();
}

template <std::size_t N>
Result<std::array<std::string, N>> read_strings(std::string_view text,
                                                const std::array<std::string_view, N>& names) {
  auto values = read_record(text, names);
  if (!values) return values.error();
  std::array<std::string, N> strings;
  for (std::size_t i = 0; i < N; ++i) {
    auto s = string_of((*values)[i]);
    if (!s) return s.error();
    strings[i] = std::move(*s);
  }
  return strings;
}

}  // namespace

Result<Envelope> read_envelope(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames{"payload", "signature"};
  auto strings = read_strings(text, kNames);
  if (!strings) return strings.error();
  return Envelope{std::move((*strings)[0]), std::move((*strings)[1])};
}

std::string write_envelope(const Envelope& envelope) {
  Json json = Json::object();
  json["payload"] = envelope.payload;
  json["signature"] = envelope.signature;
  return dump_json(json);
}

Result<Release> read_release(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kNames{"version", "target", "url",
                                                          "size",    "sha256", "notes"};
  auto values = read_record(text, kNames);
  if (!values) return values.error();
  Release release;
  std::string* strings[] = {&release.version, &release.target, &release.url,
                            nullptr,          &release.sha256, &release.notes};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const Json& value = (*values)[i];
    if (strings[i] == nullptr) {
      // nlohmann reads every non-negative integer as unsigned; floats and negatives are refused.
      if (!value.is_number_unsigned()) return Error("size is not a non-negative integer");
      release.size = value.get<std::uint64_t>();
      continue;
    }
    auto s = string_of(value);
    if (!s) return s.error();
    *strings[i] = std::move(*s);
  }
  return release;
}

Result<Startup> read_startup(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kNames{"destination", "version", "new_hash", "old_hash",
                                                          "nonce"};
  auto strings = read_strings(text, kNames);
  if (!strings) return strings.error();
  auto& s = *strings;
  return Startup{std::move(s[0]), std::move(s[1]), std::move(s[2]), std::move(s[3]), std::move(s[4])};
}

std::string write_startup(const Startup& startup) {
  Json json = Json::object();
  json["destination"] = startup.destination;
  json["version"] = startup.version;
  json["new_hash"] = startup.new_hash;
  json["old_hash"] = startup.old_hash;
  json["nonce"] = startup.nonce;
  return dump_json(json);
}

Result<UpdateKey> load_update_key(std::string_view text) {
  while (!text.empty() && (is_json_space(text.front()) || text.front() == '\v' || text.front() == '\f'))
    text.remove_prefix(1);
  while (!text.empty() && (is_json_space(text.back()) || text.back() == '\v' || text.back() == '\f'))
    text.remove_suffix(1);
  const Error invalid(sentences::kUpdateKeyInvalid);
  if (text.size() != 64) return invalid;
  auto bytes = from_hex(text);
  if (!bytes) return invalid;
  UpdateKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>((*bytes)[i]);
  return key;
}

std::string hex_digest(const Sha256Digest& digest) {
  return to_hex(digest);
}

Json to_json(const UpdateCheck& check) {
  Json json = Json::object();
  json["available"] = check.available;
  json["published"] = check.published;
  json["recovered"] = check.recovered;
  json["version"] = check.version;
  json["notes"] = check.notes;
  return json;
}

Json to_json(const UpdateProgress& progress) {
  Json json = Json::object();
  json["stage"] = progress.stage;
  json["received"] = progress.received;
  json["total"] = progress.total;
  return json;
}

}  // namespace kilu::update
