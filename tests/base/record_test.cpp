// The one record table under each of its rules: the same inputs read as a record that refuses
// unknown keys and names its full length, and as one that skips them and names the range it takes;
// and the same table writing the record back, with the values a field may hold beyond plain ones.
#include "base/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kilu {
namespace {

struct Sample {
  std::string name;
  bool shown = false;
  std::uint32_t size = 7;
  bool operator==(const Sample&) const = default;
};

constexpr std::array<Field<Sample>, 3> kFields = {{
    KILU_RECORD_FIELD(Sample, name),
    KILU_RECORD_FIELD(Sample, shown),
    KILU_RECORD_FIELD(Sample, size),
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

Json to_json(const Sample& sample) {
  return kStrict.write(sample);
}

// A record only written, holding an optional value, a list, and records of its own.
struct Shelf {
  std::optional<std::string> label;
  std::vector<std::uint8_t> counts;
  std::optional<Sample> pick;
  std::vector<Sample> samples;
  std::int32_t offset = 0;
};

const std::array<Field<Shelf>, 5> kShelf{{
    KILU_WRITTEN_FIELD(Shelf, label),
    KILU_WRITTEN_FIELD(Shelf, counts),
    KILU_WRITTEN_FIELD(Shelf, pick),
    KILU_WRITTEN_FIELD(Shelf, samples),
    KILU_WRITTEN_FIELD_KEYED(Shelf, "offsetX", offset),
}};

TEST(RecordWriter, WritesEachFieldUnderItsKeyInDeclaredOrderAndReadsBack) {
  const Sample samples[] = {{}, {"a \"b\" \u00e1", true, 4294967295u}};
  const char* texts[] = {R"({"name":"","shown":false,"size":7})",
                         R"({"name":"a \"b\" á","shown":true,"size":4294967295})"};
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    EXPECT_EQ(dump_json(kStrict.write(samples[i])), texts[i]);
    EXPECT_EQ(*kStrict.read(kStrict.write(samples[i])), samples[i]) << texts[i];
    EXPECT_EQ(*kLenient.read(kLenient.write(samples[i])), samples[i]) << texts[i];
  }

  EXPECT_EQ(dump_json(write_fields(kShelf, Shelf{})),
            R"({"label":null,"counts":[],"pick":null,"samples":[],"offsetX":0})");
  const Shelf full{"x", {0, 255}, Sample{"p", true, 1}, {{"a", false, 2}, {"b", true, 3}}, -5};
  EXPECT_EQ(dump_json(write_fields(kShelf, full)),
            R"({"label":"x","counts":[0,255],"pick":{"name":"p","shown":true,"size":1},)"
            R"("samples":[{"name":"a","shown":false,"size":2},{"name":"b","shown":true,"size":3}],)"
            R"("offsetX":-5})");
}

// A null reads as an absent optional, anything else as the value's own read.
TEST(RecordReader, OptionalValueIsNullWhenAbsent) {
  std::optional<std::uint32_t> value = 3;
  EXPECT_TRUE(read_json_value(Json(nullptr), value));
  EXPECT_EQ(value, std::nullopt);
  EXPECT_TRUE(read_json_value(Json(9), value));
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(read_json_value(Json(-1), value).message(), "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace kilu
