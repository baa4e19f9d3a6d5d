// The one table of a JSON record's fields, read and written: a record comes as an object keyed by
// its fields' names or as an array of its fields' values in declared order, and is written as the
// object, keys in declared order. Each record says how it treats a key it does not know and how a
// refused array names the length it expected; the texts are the ones the page and the stored files
// already rely on. The strict parser (parse_json) has bounded the depth and refused repeated keys
// before a value gets here, and the reader makes one pass over the value. A record the program only
// writes keeps its table as the fields alone (write_fields).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kilu {

// What an object key that names no field does: fails the record ("unknown field `k`, expected one
// of `a`, `b`"), or is skipped.
enum class UnknownKeys { refuse, ignore };

// How an array of the wrong length names what was expected: "with N elements", N being the count
// of fields, or "with R to N elements" when only the first R are required (R equal to N gives "N").
enum class LengthWording { field_count, required_range };

// One field: its key, the read of its value into the record and the write of it out of the record.
// The fields of a record that is only written leave `read` empty.
template <class T>
struct Field {
  std::string_view key;
  Status (*read)(const Json& value, T& record);
  Json (*write)(const T& record);
};

// The record as an object: each field's value under its key, in declared order.
template <class T, std::size_t N>
Json write_fields(const std::array<Field<T>, N>& fields, const T& record) {
  Json out = Json::object();
  for (const auto& field : fields) out[std::string(field.key)] = field.write(record);
  return out;
}

// The values a field holds beyond the plain ones of base/json.h. A record inside a record is
// written by its own to_json, found beside its type.
template <class V>
concept WrittenRecord = requires(const V& value) {
  { to_json(value) } -> std::same_as<Json>;
};
template <WrittenRecord V>
Json write_json_value(const V& record) {
  return to_json(record);
}

// An optional value is null when absent, and a null value reads as absent.
template <class V>
Status read_json_value(const Json& value, std::optional<V>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  V item{};
  KILU_TRY(read_json_value(value, item));
  out = std::move(item);
  return {};
}
template <class V>
Json write_json_value(const std::optional<V>& value) {
  return value ? write_json_value(*value) : Json(nullptr);
}

// A list is an array of its values.
template <class V>
Json write_json_value(const std::vector<V>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(write_json_value(value));
  return out;
}

template <class T, std::size_t N>
struct Record {
  std::string_view name;  // as the texts name it: "struct Theme"
  UnknownKeys unknown_keys;
  std::array<Field<T>, N> fields;
  // The first `required` fields must be present; the others keep the record's defaults when absent.
  std::size_t required = N;
  LengthWording length_wording = LengthWording::field_count;

  // The record, or the first reason it was refused: a value that is neither object nor array
  // (invalid_type_text with the name), an array of fewer than `required` or more than N values, an
  // unknown key under UnknownKeys::refuse, a field's own read, or a missing required field.
  Result<T> read(const Json& value) const {
    T record{};
    if (value.is_array()) {
      if (value.size() < required || value.size() > N) return length_error(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) KILU_TRY(fields[i].read(value[i], record));
      return record;
    }
    if (!value.is_object()) return Error(invalid_type_text(value, name));
    std::array<bool, N> seen{};
    for (const auto& [key, item] : value.items()) {
      std::size_t index = 0;
      while (index < N && fields[index].key != key) ++index;
      if (index == N) {
        if (unknown_keys == UnknownKeys::ignore) continue;
        return unknown_key_error(key);
      }
      seen[index] = true;
      KILU_TRY(fields[index].read(item, record));
    }
    for (std::size_t i = 0; i < required; ++i) {
      if (!seen[i]) return Error("missing field `" + std::string(fields[i].key) + "`");
    }
    return record;
  }

  Json write(const T& record) const { return write_fields(fields, record); }

 private:
  Error length_error(std::size_t size) const {
    std::string count = std::to_string(N);
    if (length_wording == LengthWording::required_range && required != N)
      count = std::to_string(required) + " to " + count;
    return Error("invalid length " + std::to_string(size) + ", expected " + std::string(name) + " with " +
                 count + " elements");
  }
  Error unknown_key_error(const std::string& key) const {
    std::string expected;
    for (const auto& field : fields) {
      expected += expected.empty() ? "`" : ", `";
      expected += field.key;
      expected += "`";
    }
    return Error("unknown field `" + key + "`, expected one of " + expected);
  }
};

}  // namespace kilu

// A field read with read_json_value and written with write_json_value, into and out of the member
// of the same name, and one whose key is spelled apart (the files and the page keep their camelCase
// keys). Unqualified, both are looked up where the field is written, so a record's own reads and
// writes of its own types are found. The _WRITTEN forms are the fields of a record only written.
#define KILU_RECORD_FIELD_KEYED(T, key, member)                                    \
  ::kilu::Field<T> {                                                               \
    key, [](const ::kilu::Json& v, T& r) { return read_json_value(v, r.member); }, \
        [](const T& r) { return ::kilu::Json(write_json_value(r.member)); }        \
  }
#define KILU_RECORD_FIELD(T, member) KILU_RECORD_FIELD_KEYED(T, #member, member)
#define KILU_WRITTEN_FIELD_KEYED(T, key, member)                                      \
  ::kilu::Field<T> {                                                                  \
    key, nullptr, [](const T& r) { return ::kilu::Json(write_json_value(r.member)); } \
  }
#define KILU_WRITTEN_FIELD(T, member) KILU_WRITTEN_FIELD_KEYED(T, #member, member)
