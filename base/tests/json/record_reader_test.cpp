/*
 * Specifies the record reader, which fills a C++ struct from an already parsed nlohmann::json
 * using a table of JsonField entries. Each entry gives a key, a presence rule and a function that
 * reads that key's value into the struct. Values come from an object, matched by exact key, or
 * from an array, matched by position in table order. read_json_field reads one scalar or list and
 * words failures as "invalid type" or "invalid value" with what was expected. read_json_records
 * applies a record reader to each array element and stops at the first error, and
 * shortest_float_text gives the float spelling the messages use.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/base/json/json_reader.h"
#include "morvane/base/json/record_reader.h"

using namespace morvane::base;

namespace {

// Parses with last_wins so input with a repeated key still reaches the record reader. A parse
// failure is flagged and yields null, so later checks fail with a readable message.
nlohmann::json parse(const std::string& text) {
  auto value = read_json_as<nlohmann::json>(text, {.repeated_keys = RepeatedKeys::last_wins});
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

// A small record with one field of each presence.
struct Probe {
  std::int64_t id = 0;
  // Kept when the defaulted tag is absent.
  std::string tag = "untagged";
  // Left empty when weight is absent or null.
  std::optional<double> weight;
  std::vector<std::uint64_t> counts;

  bool operator==(const Probe&) const = default;
};

// Table order is also the array order: id, tag, weight, counts. Required fields must appear, the
// defaulted one keeps the struct's initial value, and the optional one accepts null.
constexpr std::array<JsonField<Probe>, 4> kProbeFields{{
    {"id", FieldPresence::required, [](const nlohmann::json& v, Probe& r) { return read_json_field(v, r.id); }},
    {"tag", FieldPresence::defaulted, [](const nlohmann::json& v, Probe& r) { return read_json_field(v, r.tag); }},
    {"weight", FieldPresence::optional,
     [](const nlohmann::json& v, Probe& r) { return read_json_field(v, r.weight); }},
    {"counts", FieldPresence::required,
     [](const nlohmann::json& v, Probe& r) { return read_json_field(v, r.counts); }},
}};

// "Probe" is the name placed in length and type messages, as in "expected struct Probe".
std::expected<Probe, std::string> read_probe(const std::string& text) {
  return read_json_record<Probe>(parse(text), "Probe", kProbeFields);
}

}  // namespace

TEST(JsonRecordReader, FloatsInShortestDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},           {1.5, "1.5"},         {-2.25, "-2.25"},       {0.0, "0.0"},
      {0.001, "0.001"},       {0.00001, "0.00001"},  {0.000001, "1e-6"},    {1e15, "1000000000000000.0"},
      {1e16, "1e16"},         {1e20, "1e20"},       {1.8446744073709552e19, "1.8446744073709552e19"},
      {-9.223372036854776e18, "-9.223372036854776e18"}, {123456.789, "123456.789"}, {2.5e-7, "2.5e-7"},
  };
  // Floats print in the fewest digits that read back to the same double, always with a fraction or
  // an exponent. Plain decimals run from 0.00001 up to 1e15; outside that, exponent form is used,
  // so 0.000001 prints as 1e-6 and 1e16 as 1e16.
  for (const auto& c : cases) EXPECT_EQ(shortest_float_text(c.value), c.text) << c.value;
}

TEST(JsonRecordReader, FieldReadersAcceptTheirKindAndWordFailures) {
  // The messages show the rules. i64 refuses an integer above its range as an invalid value, while
  // numbers beyond u64 or below i64 were already floats after parsing and fail as an invalid type.
  // f64 takes any number, and nothing converts from strings or booleans. Strings in messages are
  // quoted and escaped.
  const struct {
    const char* text;
    const char* as;
    std::string answer;  // the value read, dumped, or the message
  } cases[] = {
      {"-5", "i64", "-5"},
      {"9223372036854775807", "i64", "9223372036854775807"},
      {"-9223372036854775808", "i64", "-9223372036854775808"},
      {"9223372036854775808", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809", "i64", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"5.0", "i64", "invalid type: floating point `5.0`, expected i64"},
      {"1e2", "i64", "invalid type: floating point `100.0`, expected i64"},
      {"\"7\"", "i64", "invalid type: string \"7\", expected i64"},
      {"null", "i64", "invalid type: null, expected i64"},
      {"true", "i64", "invalid type: boolean `true`, expected i64"},
      {"[1]", "i64", "invalid type: sequence, expected i64"},
      {"{}", "i64", "invalid type: map, expected i64"},
      {"18446744073709551615", "u64", "18446744073709551615"},
      {"-1", "u64", "invalid value: integer `-1`, expected u64"},
      {"2.5", "u64", "invalid type: floating point `2.5`, expected u64"},
      {"18446744073709551616", "u64", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"12", "f64", "12.0"},
      {"-3", "f64", "-3.0"},
      {"0.5", "f64", "0.5"},
      {"\"0.5\"", "f64", "invalid type: string \"0.5\", expected f64"},
      {"\"a\\\"b\\n\\u0001\"", "string", "a\"b\n\x01"},
      {"false", "string", "invalid type: boolean `false`, expected a string"},
      {"1", "bool", "invalid type: integer `1`, expected a boolean"},
      {"true", "bool", "true"},
      {"\"a\\\"b\\n\\u0001\"", "bool", "invalid type: string \"a\\\"b\\n\\u{1}\", expected a boolean"},
  };
  for (const auto& c : cases) {
    const nlohmann::json value = parse(c.text);
    std::string got;
    // Records either the value read, unwrapped when it is a string and dumped otherwise, or the
    // failure message, so one answer column covers both outcomes.
    const auto keep = [&](const FieldRead& read, const nlohmann::json& out) {
      got = read ? (out.is_string() ? out.get<std::string>() : out.dump()) : read.error();
    };
    const std::string as = c.as;
    if (as == "i64") {
      std::int64_t out = 0;
      const auto read = read_json_field(value, out);
      keep(read, out);
    } else if (as == "u64") {
      std::uint64_t out = 0;
      const auto read = read_json_field(value, out);
      keep(read, out);
    } else if (as == "f64") {
      double out = 0;
      const auto read = read_json_field(value, out);
      // Doubles go through shortest_float_text, so 12 shows as 12.0, the spelling the messages
      // use.
      keep(read, shortest_float_text(out));
    } else if (as == "string") {
      std::string out;
      const auto read = read_json_field(value, out);
      keep(read, out);
    } else {
      bool out = false;
      const auto read = read_json_field(value, out);
      keep(read, out);
    }
    EXPECT_EQ(got, c.answer) << c.text << " as " << c.as;
  }
}

TEST(JsonRecordReader, RecordsFromObjectsAndArrays) {
  // Objects ignore unknown keys and keys in other letter case, and a repeated id keeps the later
  // value because parse kept the last. In arrays the length in a message counts the table entries
  // satisfied before the first absent entry that is not defaulted: [5] reads id, defaults tag and
  // fails at weight, so it reports 2. An extra element, or null where counts is required, fails
  // too. Anything other than an object or array fails as an invalid type naming struct Probe.
  const struct {
    const char* text;
    std::optional<Probe> record;
    std::string message;
  } cases[] = {
      {R"({"id":1,"counts":[]})", Probe{1, "untagged", std::nullopt, {}}, ""},
      {R"({"counts":[2,3],"weight":null,"tag":"t","id":-4,"other":{"deep":[1]}})", Probe{-4, "t", std::nullopt, {2, 3}},
       ""},
      {R"({"id":1,"weight":7,"counts":[],"ID":"x"})", Probe{1, "untagged", 7.0, {}}, ""},
      {R"({"id":1,"id":2,"counts":[]})", Probe{2, "untagged", std::nullopt, {}}, ""},
      {R"({"Id":1,"counts":[]})", std::nullopt, "missing field `id`"},
      {R"({})", std::nullopt, "missing field `id`"},
      {R"({"id":1})", std::nullopt, "missing field `counts`"},
      // A wrong value is met before the missing keys are looked for.
      {R"({"weight":"heavy"})", std::nullopt, "invalid type: string \"heavy\", expected f64"},
      {R"({"id":1,"counts":[1,-2]})", std::nullopt, "invalid value: integer `-2`, expected u64"},
      {R"({"id":1,"counts":{}})", std::nullopt, "invalid type: map, expected a sequence"},
      {R"([5,"t",null,[9]])", Probe{5, "t", std::nullopt, {9}}, ""},
      {R"([5,"t",1.5,[]])", Probe{5, "t", 1.5, {}}, ""},
      {R"([])", std::nullopt, "invalid length 0, expected struct Probe with 4 elements"},
      // The defaulted second field may be missing; the next one may not.
      {R"([5])", std::nullopt, "invalid length 2, expected struct Probe with 4 elements"},
      {R"([5,"t",null])", std::nullopt, "invalid length 3, expected struct Probe with 4 elements"},
      {R"([5,"t",null,[],0])", std::nullopt, "invalid length 5, expected fewer elements in array"},
      {R"([5,"t",null,null,0])", std::nullopt, "invalid type: null, expected a sequence"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct Probe"},
      {R"("probe")", std::nullopt, "invalid type: string \"probe\", expected struct Probe"},
      {R"(2.0)", std::nullopt, "invalid type: floating point `2.0`, expected struct Probe"},
  };
  for (const auto& c : cases) {
    const auto got = read_probe(c.text);
    if (c.record) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.record) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.message) << c.text;
    }
  }
}

TEST(JsonRecordReader, ListsOfRecordsStopAtTheFirstFailure) {
  // read_json_records takes any callable that turns one element into a record or a message, so
  // array and object elements may be mixed in one list.
  const auto read_one = [](const nlohmann::json& v) { return read_json_record<Probe>(v, "Probe", kProbeFields); };
  const auto two = read_json_records<Probe>(parse(R"([[1,"a",null,[]],{"id":2,"counts":[4]}])"), read_one);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (std::vector<Probe>{{1, "a", std::nullopt, {}}, {2, "untagged", std::nullopt, {4}}}));
  const auto failed = read_json_records<Probe>(parse(R"([{"id":1,"counts":[]},{"id":true}])"), read_one);
  ASSERT_FALSE(failed);
  // The failing element's message is passed on unchanged, with nothing added to say which element
  // it was.
  EXPECT_EQ(failed.error(), "invalid type: boolean `true`, expected i64");
  const auto not_array = read_json_records<Probe>(parse(R"({"id":1,"counts":[]})"), read_one);
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error(), "invalid type: map, expected a sequence");
}
