// The one record reader under each of its rules: the same inputs read as a record that refuses
// unknown keys and names its full length, and as one that skips them and names the range it takes.
#include "base/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace kilu {
namespace {

struct Sample {
  std::string name;
  bool shown = false;
  std::uint32_t size = 7;
  bool operator==(const Sample&) const = default;
};

constexpr std::array<Field<Sample>, 3> kFields = {{
    {"name", [](const Json& v, Sample& s) { return read_json_value(v, s.name); }},
    {"shown", [](const Json& v, Sample& s) { return read_json_value(v, s.shown); }},
    {"size", [](const Json& v, Sample& s) { return read_json_value(v, s.size); }},
}};

const Record<Sample, 3> kStrict{
    .name = "struct Sample", .unknown_keys = UnknownKeys::refuse, .fields = kFields, .required = 1};
const Record<Sample, 3> kLenient{.name = "struct Sample",
                                 .unknown_keys = UnknownKeys::ignore,
                                 .fields = kFields,
                                 .required = 1,
                                 .length_wording = LengthWording::required_range};

TEST(RecordReader, EachRuleGivesItsOwnTexts) {
  struct Case {
    const char* text;
    const char* strict;   // the record, as JSON, or the refusal's text
    const char* lenient;  // the same under the other rules
  };
  const Case cases[] = {
      {R"({"size":3,"name":"a"})", R"(["a",false,3])", R"(["a",false,3])"},
      {R"(["a",true])", R"(["a",true,7])", R"(["a",true,7])"},
      {R"({"name":"a","extra":[1]})", "unknown field `extra`, expected one of `name`, `shown`, `size`",
       R"(["a",false,7])"},
      // An unknown key is refused before a later field is read; skipped, the later field decides.
      {R"({"extra":1,"shown":2})", "unknown field `extra`, expected one of `name`, `shown`, `size`",
       "invalid type: integer `2`, expected a boolean"},
      {R"({"shown":true})", "missing field `name`", "missing field `name`"},
      {R"({"extra":1})", "unknown field `extra`, expected one of `name`, `shown`, `size`",
       "missing field `name`"},
      {"[]", "invalid length 0, expected struct Sample with 3 elements",
       "invalid length 0, expected struct Sample with 1 to 3 elements"},
      {R"(["a",true,1,2])", "invalid length 4, expected struct Sample with 3 elements",
       "invalid length 4, expected struct Sample with 1 to 3 elements"},
      {R"(["a",true,-1])", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32"},
      {R"("a")", R"(invalid type: string "a", expected struct Sample)",
       R"(invalid type: string "a", expected struct Sample)"},
      {"null", "invalid type: null, expected struct Sample", "invalid type: null, expected struct Sample"},
  };
  const auto outcome = [](const Result<Sample>& read) {
    if (!read) return read.message();
    return dump_json(Json::array({read->name, read->shown, read->size}));
  };
  for (const auto& c : cases) {
    const Json value = *parse_json(c.text);
    EXPECT_EQ(outcome(kStrict.read(value)), c.strict) << c.text;
    EXPECT_EQ(outcome(kLenient.read(value)), c.lenient) << c.text;
  }
}

// With every field required the range collapses to the one count.
TEST(RecordReader, AllRequiredNamesOneCount) {
  const Record<Sample, 3> all{.name = "struct Sample",
                              .unknown_keys = UnknownKeys::ignore,
                              .fields = kFields,
                              .length_wording = LengthWording::required_range};
  EXPECT_EQ(all.read(*parse_json(R"(["a"])")).message(),
            "invalid length 1, expected struct Sample with 3 elements");
}

}  // namespace
}  // namespace kilu
