#include "base/json.h"

#include <gtest/gtest.h>

namespace kilu {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":2}])", true},  // the same key in two objects is fine
      {R"({"a":{"a":1}})", true},
      {R"({"a":1} x)", false},  // trailing data
      {R"({"a":1,})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).ok(), c.ok) << c.text;
}

TEST(StrictJson, KeepsDeclaredOrderAndReplacesInvalidUtf8) {
  Json value;
  value["zeta"] = 1;
  value["alpha"] = std::string("a\xff" "b");
  EXPECT_EQ(dump_json(value), "{\"zeta\":1,\"alpha\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(StrictJson, IndentedFormUsesTwoSpacesAndEmptyArrays) {
  Json value;
  value["list"] = Json::array();
  value["n"] = 1;
  EXPECT_EQ(dump_json_indented(value), "{\n  \"list\": [],\n  \"n\": 1\n}");
}

TEST(StrictJson, StringLiteralEscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(json_string_literal("a\"b\\c\n\x01 é </script>"),
            "\"a\\\"b\\\\c\\n\\u0001 é </script>\"");
}

}  // namespace
}  // namespace kilu
