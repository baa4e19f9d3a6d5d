// Strict JSON: objects with a repeated key are refused, and the writer replaces invalid UTF-8
// instead of failing. Page-facing records keep their declared key order (Json); records whose keys
// are sorted use SortedJson.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace kilu {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// How deeply arrays and objects may nest in a parsed text.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses text as one JSON value. A repeated key in any object, trailing data, a syntax error or
// nesting deeper than kMaxJsonDepth ("recursion limit exceeded") gives an error whose text is the
// parser's technical detail. The stack use does not grow with the text, and the time grows with
// its length times the logarithm of the largest object's key count.
Result<Json> parse_json(std::string_view text);

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump_json(const Json& value);
std::string dump_json(const SortedJson& value);

// Indented by `indent` spaces per level, ": " between key and value, "[]" for an empty array.
std::string dump_json_indented(const Json& value, int indent = 2);

// A string written as a JSON string literal: enclosed in double quotes, with double quote,
// backslash and control characters escaped and every other character kept as it is (UTF-8).
std::string json_string_literal(std::string_view text);

// How the record readers name a value they did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe_json_value(const Json& value);

// "invalid type: " + the value's description + ", expected " + what was expected.
std::string invalid_type_text(const Json& value, std::string_view expected);

// Typed reads of one value for the record readers, with the texts above: a boolean, a string, or
// an integer (a fraction, a negative number for an unsigned type or a number outside the type's
// range is refused; the text names the type as "u8", "u32", "u64" or "i32").
Status read_json_value(const Json& value, bool& out);
Status read_json_value(const Json& value, std::string& out);
Status read_json_value(const Json& value, std::uint8_t& out);
Status read_json_value(const Json& value, std::uint32_t& out);
Status read_json_value(const Json& value, std::uint64_t& out);
Status read_json_value(const Json& value, std::int32_t& out);

// The writes those reads answer, for the record writers: a boolean, a string or a number as itself.
template <class V>
concept PlainJsonValue = std::is_arithmetic_v<V> || std::is_same_v<V, std::string>;
template <PlainJsonValue V>
Json write_json_value(const V& value) {
  return Json(value);
}

// The same reads handing back the value, for readers that take no record to fill.
template <class T>
Result<T> read_json_as(const Json& value) {
  T out{};
  if (Status read = read_json_value(value, out); !read) return read.error();
  return out;
}

}  // namespace kilu
