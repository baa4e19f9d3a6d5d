#include "desktop/command_registry.h"

#include <limits>

namespace kilu::desktop {
namespace {

using Reader = std::function<Result<std::any>(const Json&)>;

CommandArgument required(std::string key, Reader read) {
  return {std::move(key), std::move(read), {}};
}

Result<std::any> read_string(const Json& value) {
  if (!value.is_string()) return Error(invalid_type_text(value, "a string"));
  return std::any(value.get<std::string>());
}

Result<std::any> read_boolean(const Json& value) {
  if (!value.is_boolean()) return Error(invalid_type_text(value, "a boolean"));
  return std::any(value.get<bool>());
}

Result<std::any> read_object(const Json& value) {
  if (!value.is_object()) return Error(invalid_type_text(value, "a map"));
  return std::any(value);
}

}  // namespace

namespace arg {

CommandArgument string(std::string key) {
  return required(std::move(key), read_string);
}

CommandArgument boolean(std::string key) {
  return required(std::move(key), read_boolean);
}

CommandArgument u32(std::string key) {
  return required(std::move(key), [](const Json& value) -> Result<std::any> {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      return std::any(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    }
    if (value.is_number_integer())
      return Error("invalid value: integer `" + value.dump() + "`, expected u32");
    return Error(invalid_type_text(value, "u32"));
  });
}

CommandArgument strings(std::string key) {
  return required(std::move(key), [](const Json& value) -> Result<std::any> {
    if (!value.is_array()) return Error(invalid_type_text(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      if (!item.is_string()) return Error(invalid_type_text(item, "a string"));
      out.push_back(item.get<std::string>());
    }
    return std::any(std::move(out));
  });
}

CommandArgument object(std::string key) {
  return required(std::move(key), read_object);
}

CommandArgument array(std::string key) {
  return required(std::move(key), [](const Json& value) -> Result<std::any> {
    if (!value.is_array()) return Error(invalid_type_text(value, "a sequence"));
    return std::any(value);
  });
}

CommandArgument optional_boolean(std::string key) {
  return {std::move(key),
          [](const Json& value) -> Result<std::any> {
            auto read = read_boolean(value);
            if (!read) return read.error();
            return std::any(std::optional<bool>(value.get<bool>()));
          },
          std::any(std::optional<bool>())};
}

CommandArgument optional_object(std::string key) {
  return {std::move(key),
          [](const Json& value) -> Result<std::any> {
            auto read = read_object(value);
            if (!read) return read.error();
            return std::any(std::optional<Json>(value));
          },
          std::any(std::optional<Json>())};
}

}  // namespace arg

Result<CommandArgs> decode_arguments(std::string_view command, const std::vector<CommandArgument>& arguments,
                                     const Json& payload, bool bytes_payload) {
  const std::string name(command);
  CommandArgs args;
  for (const auto& argument : arguments) {
    const std::string& key = argument.key;
    auto fail = [&](const std::string& reason) {
      return Error("invalid args `" + key + "` for command `" + name + "`: " + reason);
    };
    if (bytes_payload) {
      return fail("command " + name + " expected a value for key " + key +
                  " but the IPC call used a bytes payload");
    }
    const Json* value = nullptr;
    if (payload.is_object()) {
      auto found = payload.find(key);
      if (found != payload.end()) value = &*found;
    }
    if (argument.optional() && (value == nullptr || value->is_null())) {
      args.add(key, argument.none);
      continue;
    }
    if (value == nullptr) return fail("command " + name + " missing required key " + key);
    auto read = argument.read(*value);
    if (!read) return fail(read.message());
    args.add(key, std::move(read).value());
  }
  return args;
}

Status CommandRegistry::add(CommandRow row) {
  const Error invalid("Comando inválido");
  if (row.name.empty()) return invalid;
  const bool sync = std::holds_alternative<SyncRun>(row.run);
  if (sync != (row.kind == CommandKind::sync)) return invalid;
  if (sync ? !std::get<SyncRun>(row.run) : !std::get<AsyncRun>(row.run)) return invalid;
  for (const auto& argument : row.arguments) {
    if (argument.key.empty() || !argument.read) return invalid;
  }
  if (rows_.contains(row.name)) return Error("Comando repetido");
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
