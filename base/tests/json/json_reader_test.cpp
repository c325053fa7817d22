/*
 * Specifies read_json, which parses text into an nlohmann::ordered_json or returns an error whose
 * message names the fault with its line and column. Unsigned, signed and floating numbers must
 * stay separate kinds, widening to floating only beyond the 64-bit ranges. Anything beyond strict
 * JSON is refused, and so are repeated keys unless the options let the last one win. The options
 * also set a nesting limit, 128 by default, and read_json_as picks another JSON type such as the
 * sorted nlohmann::json. Very deep and very long inputs show the reader copes with size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "morvane/base/json/json_reader.h"

using namespace morvane::base;

namespace {

// Unsigned is checked before integer because nlohmann reports an unsigned value as an integer too.
std::string kind_of(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return "u64";
  if (v.is_number_integer()) return "i64";
  if (v.is_number_float()) return "float";
  return v.type_name();
}

}  // namespace

TEST(JsonReader, ReadsValuesAndKeepsNumberKindsApart) {
  // Each case gives the input, the kind the value must have and how dump writes it. The boundary
  // rows show the switch: 2^63 still fits as u64 and 2^64 becomes float, -2^63 stays i64 and one
  // below becomes float.
  const struct {
    std::string text;
    std::string kind;
    std::string dump;
  } cases[] = {
      {"3", "u64", "3"},
      {"-3", "i64", "-3"},
      {"3.0", "float", "3.0"},
      {"1e0", "float", "1.0"},
      {"-0", "i64", "0"},
      {"\"3\"", "string", "\"3\""},
      {"9223372036854775807", "u64", "9223372036854775807"},
      {"9223372036854775808", "u64", "9223372036854775808"},  // 2^63
      {"-9223372036854775808", "i64", "-9223372036854775808"},
      {"18446744073709551615", "u64", "18446744073709551615"},
      {"18446744073709551616", "float", "1.8446744073709552e+19"},  // 2^64
      {"-9223372036854775809", "float", "-9.223372036854776e+18"},
      {"1e-400", "float", "0.0"},
      {" \t\r\n[1, {\"b\": null, \"a\": [true, false]}] \n", "array", "[1,{\"b\":null,\"a\":[true,false]}]"},
      {"\"\\u00e9\\ud83d\\udcf7\\/\\n\"", "string", "\"\xC3\xA9\xF0\x9F\x93\xB7/\\n\""},
      {"\"caf\xC3\xA9\"", "string", "\"caf\xC3\xA9\""},
      {"{}", "object", "{}"},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(kind_of(*v), c.kind) << c.text;
    EXPECT_EQ(v->dump(), c.dump) << c.text;
  }
}

TEST(JsonReader, RefusesWithWhatAndWhere) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "expected a value but found end of text at line 1 column 1"},
      {"3 4", "text after the value: '4' at line 1 column 3"},
      {"{} x", "text after the value: 'x' at line 1 column 4"},
      {"[1,\n 2,\n  ]", "expected a value but found ']' at line 3 column 3"},
      {"{\"\xC3\xA9\xC3\xA9\": tru}", "expected a value but found 't' at line 1 column 8"},
      {"[1 2]", "expected ',' or ']' but found '2' at line 1 column 4"},
      {"{\"a\" 1}", "expected ':' but found '1' at line 1 column 6"},
      {"{\"a\":1,}", "expected a string key but found '}' at line 1 column 8"},
      {"{'a':1}", "expected a string key but found ''' at line 1 column 2"},
      {"01", "text after the value: '1' at line 1 column 2"},
      {"1.", "expected a digit but found end of text at line 1 column 3"},
      {"-", "expected a digit but found end of text at line 1 column 2"},
      {"+1", "expected a value but found '+' at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 1"},
      {"NaN", "expected a value but found 'N' at line 1 column 1"},
      {"\"a\nb\"", "control character 0x0A in a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 2"},
      {"\"\\ud800\"", "unpaired surrogate in \\u escape at line 1 column 2"},
      {"\"\\udc00\"", "unpaired surrogate in \\u escape at line 1 column 2"},
      {"\"\\u12g4\"", "invalid \\u escape at line 1 column 6"},
      {"\"\xFF\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"\"abc", "unterminated string at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected a value but found byte 0xEF at line 1 column 1"},
      {std::string("[1]\0", 4), "text after the value: byte 0x00 at line 1 column 4"},
      {"// c\n1", "expected a value but found '/' at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, NestingLimitAndRepeatedKeysAreTheCallersChoice) {
  // Makes depth opening brackets followed by as many closing ones, so nested(128) is 128 arrays
  // deep.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_json(nested(128)));
  // The error points at the 129th bracket, the first one past the limit.
  auto deep = read_json(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "nesting deeper than 128 at line 1 column 129");
  // Depth counts containers: {"a":{"b":1}} has two, adding [] makes three, and with max_depth 0
  // only a scalar fits.
  EXPECT_TRUE(read_json("{\"a\":{\"b\":1}}", {.max_depth = 2}));
  EXPECT_FALSE(read_json("{\"a\":{\"b\":[]}}", {.max_depth = 2}));
  EXPECT_TRUE(read_json("7", {.max_depth = 0}));
  EXPECT_FALSE(read_json("[]", {.max_depth = 0}));
  // Far deeper than any stack would hold when the reader recursed.
  EXPECT_TRUE(read_json(nested(200000), {.max_depth = 200000}));

  // Key b appears twice, and the second b starts at column 14, where the refusal points.
  const std::string repeated = "{\"b\":1,\"a\":2,\"b\":{\"c\":3}}";
  auto refused = read_json(repeated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "repeated key \"b\" at line 1 column 14");
  // Keys equal only after unescaping are the same key.
  EXPECT_FALSE(read_json("{\"a\":1,\"\\u0061\":2}"));
  // Same key in different objects is no repeat.
  EXPECT_TRUE(read_json("[{\"a\":1},{\"a\":2,\"b\":{\"a\":3}}]"));

  // With last_wins, ordered_json keeps b at its first position with its last value, while
  // nlohmann::json sorts the keys, so a comes first.
  auto ordered = read_json(repeated, {.repeated_keys = RepeatedKeys::last_wins});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), "{\"b\":{\"c\":3},\"a\":2}");
  auto sorted = read_json_as<nlohmann::json>(repeated, {.repeated_keys = RepeatedKeys::last_wins});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->dump(), "{\"a\":2,\"b\":{\"c\":3}}");
  // The refusal is the same whatever JSON type is chosen, and the error also carries the column as
  // a number.
  auto refused_plain = read_json_as<nlohmann::json>(repeated);
  ASSERT_FALSE(refused_plain);
  EXPECT_EQ(refused_plain.error().column, 14u);
}

TEST(JsonReader, LongObjectKeepsEveryKeyInOrder) {
  // Would take minutes if each key were looked up by walking the members.
  std::string text = "{";
  // Keys k0 to k199999, each mapped to its own index; the first key and the last value show that
  // order and content survive.
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  auto v = read_json(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 200000u);
  EXPECT_EQ(v->begin().key(), "k0");
  EXPECT_EQ((*v)["k199999"], 199999);
}
