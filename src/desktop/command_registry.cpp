/*
 * Builds argument readers for commands and keeps the table of registered command rows. Each arg
 * helper pairs a key with a reader that turns one JSON value into a typed value or an error.
 * find_argument first picks that value out of a call's payload, and invalid_argument words each
 * failure. CommandRegistry::add checks a row before storing it under its name. Each row lives in
 * its own unique_ptr, so the pointers that find and rows hand out do not move when further rows
 * are added.
 */
#include "desktop/command_registry.h"
#include "desktop/sentences.h"
#include "runtime/ready.h"

namespace kilu::desktop {
namespace {

// Shared by object and optional_object, so both reject a non-map with the same wording. The
// accepted value is returned as a copy.
Result<Json> read_object(const Json& value) {
  if (!value.is_object()) return Error(invalid_type_text(value, "a map"));
  return value;
}

}  // namespace

namespace arg {

Arg<std::string> string(std::string key) {
  return {std::move(key), read_json_as<std::string>};
}

Arg<bool> boolean(std::string key) {
  return {std::move(key), read_json_as<bool>};
}

Arg<std::uint32_t> u32(std::string key) {
  return {std::move(key), read_json_as<std::uint32_t>};
}

Arg<std::vector<std::string>> strings(std::string key) {
  // Stops at the first item that is not a string and returns that item's error. For example, ["a",
  // 1] fails on the 1.
  return {std::move(key), [](const Json& value) -> Result<std::vector<std::string>> {
            if (!value.is_array()) return Error(invalid_type_text(value, "a sequence"));
            std::vector<std::string> out;
            out.reserve(value.size());
            for (const auto& item : value) {
              auto text = read_json_as<std::string>(item);
              if (!text) return text.error();
              out.push_back(std::move(text).value());
            }
            return out;
          }};
}

Arg<Json> object(std::string key) {
  return {std::move(key), read_object};
}

Arg<Json> array(std::string key) {
  return {std::move(key), [](const Json& value) -> Result<Json> {
            if (!value.is_array()) return Error(invalid_type_text(value, "a sequence"));
            return value;
          }};
}

Arg<std::optional<bool>> optional_boolean(std::string key) {
  // A value that is present but not a bool fails rather than reading as unset.
  return {std::move(key), [](const Json& value) -> Result<std::optional<bool>> {
            auto read = read_json_as<bool>(value);
            if (!read) return read.error();
            return std::optional<bool>(*read);
          }};
}

Arg<std::optional<Json>> optional_object(std::string key) {
  return {std::move(key), [](const Json& value) -> Result<std::optional<Json>> {
            auto read = read_object(value);
            if (!read) return read.error();
            return std::optional<Json>(std::move(read).value());
          }};
}

}  // namespace arg

AnswerWait::AnswerWait(CommandAnswer answer) : wait_(runtime::ready(std::move(answer))) {}

// For example: "invalid args `id` for command `open`: " followed by the reason.
Error invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return Error(std::move(text));
}

Result<const Json*> find_argument(std::string_view command, std::string_view key, bool optional,
                                  const Json& payload, bool bytes_payload) {
  const std::string name(command);
  const std::string key_text(key);
  // A bytes payload carries no keys, so every keyed argument fails before the payload is looked
  // at.
  if (bytes_payload) {
    return invalid_argument(command, key,
                            "command " + name + " expected a value for key " + key_text +
                                " but the IPC call used a bytes payload");
  }
  const Json* value = nullptr;
  // A payload that is not a map leaves value null, so every key counts as missing.
  if (payload.is_object()) {
    auto found = payload.find(key_text);
    if (found != payload.end()) value = &*found;
  }
  // An absent or JSON-null optional key yields a null pointer rather than an error. A required key
  // holding null is still returned, and its reader then rejects it.
  if (optional && (value == nullptr || value->is_null())) return static_cast<const Json*>(nullptr);
  if (value == nullptr)
    return invalid_argument(command, key, "command " + name + " missing required key " + key_text);
  return value;
}

Status CommandRegistry::add(CommandRow row) {
  const Error invalid(sentences::kCommandInvalid);
  if (row.name.empty()) return invalid;
  // The decoder alternative must match the declared kind and must hold a callable. For example, a
  // sync row with an AsyncDecoder, or with an empty SyncDecoder, is rejected.
  const bool sync = std::holds_alternative<SyncDecoder>(row.decode);
  if (sync != (row.kind == CommandKind::sync)) return invalid;
  if (sync ? !std::get<SyncDecoder>(row.decode) : !std::get<AsyncDecoder>(row.decode)) return invalid;
  for (const auto& argument : row.arguments) {
    if (argument.key.empty()) return invalid;
  }
  // A repeated name gets its own error, and the row registered first keeps the name.
  if (rows_.contains(row.name)) return Error(sentences::kCommandRepeated);
  // The name is copied before the row is moved, because the key can't be read from a moved-from
  // row.
  std::string name = row.name;
  rows_.emplace(std::move(name), std::make_unique<const CommandRow>(std::move(row)));
  return ok_status();
}

const CommandRow* CommandRegistry::find(std::string_view name) const {
  auto found = rows_.find(name);
  return found == rows_.end() ? nullptr : found->second.get();
}

std::vector<const CommandRow*> CommandRegistry::rows() const {
  std::vector<const CommandRow*> out;
  // The rows come out in the order the map iterates its entries.
  for (const auto& [name, row] : rows_) out.push_back(row.get());
  return out;
}

}  // namespace kilu::desktop
