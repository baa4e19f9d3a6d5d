#include "desktop/dispatch.h"

#include <array>
#include <limits>

#include "desktop/config.h"
#include "desktop/navigation.h"

namespace kilu::desktop {
namespace {

using K = CommandKind;
using G = CommandGuard;

}  // namespace

const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> table = {
      {"desktop_state", K::sync, G::main},
      {"desktop_window", K::sync, G::main},
      {"desktop_material", K::sync, G::main},
      {"desktop_open_web", K::sync, G::main},
      {"desktop_hardware", K::async, G::main},
      {"desktop_overlay", K::sync, G::main},
      {"desktop_overlay_frame", K::sync, G::main},
      {"desktop_update_check", K::async, G::main},
      {"desktop_update_install", K::async, G::main},
      {"desktop_media_pick", K::async, G::main},
      {"desktop_media_answer", K::async, G::main},
      {"desktop_media_candidate", K::async, G::main},
      {"desktop_media_close_peer", K::async, G::main},
      {"desktop_media_stats", K::async, G::main},
      {"desktop_media_visibility", K::async, G::main},
      {"desktop_media_quality", K::async, G::main},
      {"desktop_media_stop", K::async, G::main},
      {"desktop_media_sources", K::sync, G::picker},
      {"desktop_media_thumbnail", K::async, G::picker},
      {"desktop_media_audio_apps", K::async, G::picker},
      {"desktop_media_audio_exclude", K::sync, G::picker},
      {"desktop_media_select", K::async, G::picker},
      {"desktop_media_picker_window", K::sync, G::picker},
  };
  return table;
}

const CommandInfo* find_command(std::string_view name) {
  for (const auto& info : command_table()) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// ---- arguments -----------------------------------------------------------------------------------

Error Args::fail(std::string_view key, std::string_view reason) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + command_ +
               "`: " + std::string(reason));
}

Result<const Json*> Args::lookup(std::string_view key) const {
  if (bytes_) {
    return fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload");
  }
  if (payload_.is_object()) {
    auto it = payload_.find(std::string(key));
    if (it != payload_.end()) return &*it;
  }
  return fail(key, "command " + command_ + " missing required key " + std::string(key));
}

Result<std::string> Args::string(std::string_view key) const {
  auto value = lookup(key);
  if (!value) return value.error();
  if (!(*value)->is_string()) return fail(key, invalid_type_text(**value, "a string"));
  return (*value)->get<std::string>();
}

Result<bool> Args::boolean(std::string_view key) const {
  auto value = lookup(key);
  if (!value) return value.error();
  if (!(*value)->is_boolean()) return fail(key, invalid_type_text(**value, "a boolean"));
  return (*value)->get<bool>();
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
  auto value = lookup(key);
  if (!value) return value.error();
  const Json& v = **value;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return fail(key, "invalid value: integer `" + v.dump() + "`, expected u32");
    }
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) return fail(key, "invalid value: integer `" + v.dump() + "`, expected u32");
  return fail(key, invalid_type_text(v, "u32"));
}

Result<std::vector<std::string>> Args::strings(std::string_view key) const {
  auto value = lookup(key);
  if (!value) return value.error();
  const Json& v = **value;
  if (!v.is_array()) return fail(key, invalid_type_text(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return fail(key, invalid_type_text(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<Json> Args::value(std::string_view key, Shape shape) const {
  auto value = lookup(key);
  if (!value) return value.error();
  const Json& v = **value;
  if (shape == Shape::object && !v.is_object()) return fail(key, invalid_type_text(v, "a map"));
  if (shape == Shape::array && !v.is_array()) return fail(key, invalid_type_text(v, "a sequence"));
  if (shape == Shape::any && v.is_null()) return fail(key, invalid_type_text(v, "a value"));
  return v;
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  if (!bytes_ && (!payload_.is_object() || !payload_.contains(std::string(key)) ||
                  payload_.at(std::string(key)).is_null())) {
    return std::optional<bool>();
  }
  auto value = boolean(key);
  if (!value) return value.error();
  return std::optional<bool>(*value);
}

Result<std::optional<Json>> Args::optional_value(std::string_view key, Shape shape) const {
  if (!bytes_ && (!payload_.is_object() || !payload_.contains(std::string(key)) ||
                  payload_.at(std::string(key)).is_null())) {
    return std::optional<Json>();
  }
  auto v = value(key, shape);
  if (!v) return v.error();
  return std::optional<Json>(std::move(v).value());
}

// ---- guards --------------------------------------------------------------------------------------

Status check_main_origin(std::string_view label, const Result<std::string>& url) {
  const Error refused("Origem não autorizada");
  if (label != kMainWindowLabel) return refused;
  if (!url) return Error("Página indisponível");
  if (is_trusted_origin(*url)) return ok_status();
  if (*url == kOfflinePageUrl) return ok_status();
  return refused;
}

Status check_picker_origin(std::string_view label, const Result<std::string>& url) {
  static const std::string picker_page = std::string(kLocalOrigin) + "/capture.html";
  if (label != kCaptureWindowLabel || !url || *url != picker_page) return Error("Seletor não autorizado");
  return ok_status();
}

}  // namespace kilu::desktop
