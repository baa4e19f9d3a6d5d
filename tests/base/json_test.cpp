#include "base/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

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

// Runs `body` on a thread with a small stack, as a pool thread of the runtime might have.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
}

std::string nested(std::size_t depth, char open, char close, const std::string& inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  text += inner;
  text.append(depth, close);
  return text;
}

TEST(StrictJson, RefusesDeepNestingWithoutExhaustingTheStack) {
  // Deep values where a command would ignore them or read them as options.
  const std::string deep_array = nested(200000, '[', ']');
  const std::string deep_object = nested(200000, '{', '}');
  const std::string in_ignored_key = R"({"ignored":)" + deep_array + R"(,"kind":"x"})";
  const std::string unclosed = std::string(200000, '[');
  for (const std::string* text : {&deep_array, &deep_object, &in_ignored_key, &unclosed}) {
    auto parsed = parse_json(*text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.message(), "recursion limit exceeded");
  }
  on_small_stack([&] {
    EXPECT_EQ(parse_json(deep_array).message(), "recursion limit exceeded");
    EXPECT_EQ(parse_json(in_ignored_key).message(), "recursion limit exceeded");
  });

  // Up to the limit the value is read whole; one level more is refused.
  auto deepest = parse_json(nested(kMaxJsonDepth, '[', ']'));
  ASSERT_TRUE(deepest.ok()) << deepest.message();
  const Json* inner = &*deepest;
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) inner = &inner->at(0);
  EXPECT_EQ(*inner, 1);
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, '[', ']')).ok());
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth - 1, '{', '}', "[]")).ok());
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth, '{', '}', "[]")).ok());
}

TEST(StrictJson, ReadsManyKeysInOrderAndFindsTheLateRepeat) {
  // 200,000 keys: read in their order; the same object with its first key repeated at the end
  // is refused. (The time these take is measured by the JSON benchmark.)
  constexpr int kKeys = 200000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  auto parsed = parse_json(text + "}");
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  ASSERT_EQ(parsed->size(), static_cast<std::size_t>(kKeys));
  int expected = 0;
  for (const auto& [key, value] : parsed->items()) {
    ASSERT_EQ(key, std::to_string(expected));
    ASSERT_EQ(value, expected);
    ++expected;
  }
  EXPECT_EQ(parse_json(text + ",\"0\":1}").message(), "duplicate field `0`");
}

TEST(StrictJson, KeepsTheValuesOfEveryKind) {
  auto parsed = parse_json(R"( {"n":null,"t":true,"i":-5,"u":18446744073709551615,"f":1.5,"s":"\u00e9",)"
                           R"("a":[[],{}],"o":{"x":[1,{"y":2}]}} )");
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_EQ(dump_json(*parsed),
            R"({"n":null,"t":true,"i":-5,"u":18446744073709551615,"f":1.5,"s":"é","a":[[],{}],)"
            R"("o":{"x":[1,{"y":2}]}})");
  EXPECT_TRUE(parsed->at("u").is_number_unsigned());
  EXPECT_TRUE(parsed->at("i").is_number_integer());
  // A syntax error keeps the parser's own detail.
  EXPECT_NE(parse_json("[1,]").message().find("syntax error"), std::string::npos);
  EXPECT_NE(parse_json("1e999").message().find("number overflow"), std::string::npos);
}

TEST(StrictJson, KeepsDeclaredOrderAndReplacesInvalidUtf8) {
  Json value;
  value["zeta"] = 1;
  value["alpha"] = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(dump_json(value),
            "{\"zeta\":1,\"alpha\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(StrictJson, IndentedFormUsesTwoSpacesAndEmptyArrays) {
  Json value;
  value["list"] = Json::array();
  value["n"] = 1;
  EXPECT_EQ(dump_json_indented(value), "{\n  \"list\": [],\n  \"n\": 1\n}");
}

TEST(StrictJson, StringLiteralEscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(json_string_literal("a\"b\\c\n\x01 é </script>"), "\"a\\\"b\\\\c\\n\\u0001 é </script>\"");
}

}  // namespace
}  // namespace kilu
