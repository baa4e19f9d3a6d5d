#include "desktop/command_registry.h"
#include "desktop/sentences.h"

#include <limits>

namespace kilu::desktop {
namespace {

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return Error(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_boolean(const Json& value) {
  if (!value.is_boolean()) return Error(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

Result<Json> read_object(const Json& value) {
  if (!value.is_object()) return Error(invalid_type_text(value, "a map"));
  return value;
}

}  // namespace

namespace arg {

Arg<std::string> string(std::string key) {
  return {std::move(key), read_string};
}

Arg<bool> boolean(std::string key) {
  return {std::move(key), read_boolean};
}

Arg<std::uint32_t> u32(std::string key) {
  return {std::move(key), [](const Json& value) -> Result<std::uint32_t> {
            if (value.is_number_unsigned() &&
                value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
              return static_cast<std::uint32_t>(value.get<std::uint64_t>());
            }
            if (value.is_number_integer())
              return Error("invalid value: integer `" + value.dump() + "`, expected u32");
            return Error(invalid_type_text(value, "u32"));
          }};
}

Arg<std::vector<std::string>> strings(std::string key) {
  return {std::move(key), [](const Json& value) -> Result<std::vector<std::string>> {
            if (!value.is_array()) return Error(invalid_type_text(value, "a sequence"));
            std::vector<std::string> out;
            out.reserve(value.size());
            for (const auto& item : value) {
              if (!item.is_string()) return Error(invalid_type_text(item, "a string"));
              out.push_back(item.get<std::string>());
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
  return {std::move(key), [](const Json& value) -> Result<std::optional<bool>> {
            auto read = read_boolean(value);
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

namespace {

boost::asio::awaitable<CommandAnswer> answered(CommandAnswer answer) {
  co_return answer;
}

}  // namespace

AnswerWait::AnswerWait(CommandAnswer answer) : wait_(answered(std::move(answer))) {}

Error invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return Error(std::move(text));
}

Result<const Json*> find_argument(std::string_view command, std::string_view key, bool optional,
                                  const Json& payload, bool bytes_payload) {
  const std::string name(command);
  const std::string key_text(key);
  if (bytes_payload) {
    return invalid_argument(command, key,
                            "command " + name + " expected a value for key " + key_text +
                                " but the IPC call used a bytes payload");
  }
  const Json* value = nullptr;
  if (payload.is_object()) {
    auto found = payload.find(key_text);
    if (found != payload.end()) value = &*found;
  }
  if (optional && (value == nullptr || value->is_null())) return static_cast<const Json*>(nullptr);
  if (value == nullptr)
    return invalid_argument(command, key, "command " + name + " missing required key " + key_text);
  return value;
}

Status CommandRegistry::add(CommandRow row) {
  const Error invalid(sentences::kCommandInvalid);
  if (row.name.empty()) return invalid;
  const bool sync = std::holds_alternative<SyncDecoder>(row.decode);
  if (sync != (row.kind == CommandKind::sync)) return invalid;
  if (sync ? !std::get<SyncDecoder>(row.decode) : !std::get<AsyncDecoder>(row.decode)) return invalid;
  for (const auto& argument : row.arguments) {
    if (argument.key.empty()) return invalid;
  }
  if (rows_.contains(row.name)) return Error(sentences::kCommandRepeated);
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
  for (const auto& [name, row] : rows_) out.push_back(row.get());
  return out;
}

}  // namespace kilu::desktop
