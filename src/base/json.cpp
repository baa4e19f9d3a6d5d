#include "base/json.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace kilu {
namespace {

// Builds the value while the parser reads the text. nlohmann's parser itself keeps its open
// containers on the heap, so a deep text cannot exhaust the stack while it is read; the builder
// refuses nesting past kMaxJsonDepth so that nothing recursive (copies, comparisons, writing) ever
// meets a deep value later. Keys go straight to the end of their object, and one ordered set per
// open object finds repeats, so an object of n keys costs O(n log n) whatever the keys are.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool value) override { return place(Json(value)); }
  bool number_integer(number_integer_t value) override { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return place(Json(value)); }
  bool string(string_t& value) override { return place(Json(std::move(value))); }
  bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) override {
    if (!open_container(Json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!keys_.back().insert(name).second) return fail("duplicate field `" + name + "`");
    // Appended without the map's own look-up, which scans every key already there.
    Json::object_t::Container& members = open_.back()->get_ref<Json::object_t&>();
    members.emplace_back(std::move(name), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) override { return open_container(Json::array()); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) override {
    return fail(error.what());
  }

 private:
  // Puts a finished value where the text has it: the root, the end of the open array, or the
  // member of the open object whose key came last.
  Json* put(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      auto& items = container.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool place(Json&& value) {
    put(std::move(value));
    return true;
  }
  bool open_container(Json&& empty) {
    if (open_.size() >= kMaxJsonDepth) return fail("recursion limit exceeded");
    open_.push_back(put(std::move(empty)));
    return true;
  }
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  Json root_;
  std::vector<Json*> open_;
  std::vector<std::set<std::string, std::less<>>> keys_;
  Json* slot_ = nullptr;
  std::string error_;
};

template <class T>
Status read_integer(const Json& value, T& out, std::string_view type_name) {
  const auto out_of_range = [&] {
    return Error("invalid value: " + describe_json_value(value) + ", expected " + std::string(type_name));
  };
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
    out = static_cast<T>(n);
    return {};
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n >= 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return out_of_range();
    out = static_cast<T>(n);
    return {};
  }
  return Error(invalid_type_text(value, type_name));
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  StrictBuilder builder;
  bool complete = false;
  try {
    complete = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  if (!complete) return Error(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.take();
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

std::string dump_json_indented(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string json_string_literal(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + dump_json(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + dump_json(value) + "`";
    case Json::value_t::string:
      return "string " + dump_json(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

Status read_json_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return Error(invalid_type_text(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Status read_json_value(const Json& value, std::string& out) {
  if (!value.is_string()) return Error(invalid_type_text(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Status read_json_value(const Json& value, std::uint8_t& out) {
  return read_integer(value, out, "u8");
}
Status read_json_value(const Json& value, std::uint32_t& out) {
  return read_integer(value, out, "u32");
}
Status read_json_value(const Json& value, std::uint64_t& out) {
  return read_integer(value, out, "u64");
}
Status read_json_value(const Json& value, std::int32_t& out) {
  return read_integer(value, out, "i32");
}

}  // namespace kilu
