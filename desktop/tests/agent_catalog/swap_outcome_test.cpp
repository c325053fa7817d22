// The "swap" answer read from the link's parsed text: both forms, the
// defaulted previous id and the exact failure messages.
#include "morvane/desktop/agent_catalog/swap_outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "morvane/desktop/local_link/local_link.h"

namespace morvane::desktop {
namespace {

// Parses the raw answer text with read_local_answer. On a parse failure it records a non-fatal
// failure naming the text and the parser's error, then returns a null json, so the decode below
// still runs and the case fails on its own assertions too.
nlohmann::json answer(const std::string& text) {
  auto parsed = read_local_answer(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : nlohmann::json();
}

// The same kind of record in both accepted forms. kPromoted is an object keyed by name. kDemoted
// is a six-element array in the order id, previousId, sourceId, relPath, fullPath, name.
// kPromotedRecord and kDemotedRecord are what each must decode to.
const std::string kPromoted =
    R"({"id":11,"previousId":7,"sourceId":1,"relPath":"a/x.jpg","fullPath":"/ref/a/x.jpg","name":"x.jpg"})";
const std::string kDemoted = R"([12,0,2,"b/x.jpg","/aux/b/x.jpg","x.jpg"])";
const Relocated kPromotedRecord{11, 7, 1, "a/x.jpg", "/ref/a/x.jpg", "x.jpg"};
const Relocated kDemotedRecord{12, 0, 2, "b/x.jpg", "/aux/b/x.jpg", "x.jpg"};

}  // namespace

// A case with an outcome must decode to exactly that value; a case without one must fail with
// exactly that error text. The success cases show that unknown keys are ignored ("note", and
// "Promoted" because keys match case-sensitively), that the outcome may be a two-element array,
// and that key order is free. An object without previousId decodes with 0 there.
// 9223372036854775808 is 2^63, one past the largest i64.
TEST(AgentCatalogSwapOutcome, AnswersAndTheirMessages) {
  const struct {
    std::string text;
    std::optional<SwapOutcome> outcome;
    const char* message;
  } cases[] = {
      {R"({"promoted":)" + kPromoted + R"(,"demoted":)" + kDemoted + R"(,"note":{"any":[1,null]},"Promoted":3})",
       SwapOutcome{kPromotedRecord, kDemotedRecord}, ""},
      {"[" + kPromoted + "," + kDemoted + "]", SwapOutcome{kPromotedRecord, kDemotedRecord}, ""},
      {R"({"demoted":{"id":12,"sourceId":2,"relPath":"b/x.jpg","fullPath":"/aux/b/x.jpg","name":"x.jpg"},)"
       R"("promoted":)" + kPromoted + "}",
       SwapOutcome{kPromotedRecord, kDemotedRecord}, ""},
      {R"({"promoted":)" + kPromoted + R"(,"demoted":{"id":12,"relPath":"r","fullPath":"f","name":"n"}})", std::nullopt,
       "missing field `sourceId`"},
      {R"({"demoted":)" + kDemoted + "}", std::nullopt, "missing field `promoted`"},
      {R"({"promoted":{"id":1.5},"demoted":)" + kDemoted + "}", std::nullopt,
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"promoted":{"id":1,"name":5},"demoted":)" + kDemoted + "}", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"({"promoted":{"id":9223372036854775808},"demoted":)" + kDemoted + "}", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"promoted":"moved","demoted":)" + kDemoted + "}", std::nullopt,
       "invalid type: string \"moved\", expected struct Relocated"},
      {R"({"promoted":[11],"demoted":)" + kDemoted + "}", std::nullopt,
       "invalid length 2, expected struct Relocated with 6 elements"},
      {R"({"promoted":[11,7,1,"r","f","n",0],"demoted":)" + kDemoted + "}", std::nullopt,
       "invalid length 7, expected fewer elements in array"},
      {"[" + kPromoted + "]", std::nullopt, "invalid length 1, expected struct SwapOutcome with 2 elements"},
      {"[" + kPromoted + "," + kDemoted + "," + kDemoted + "]", std::nullopt,
       "invalid length 3, expected fewer elements in array"},
      {"null", std::nullopt, "invalid type: null, expected struct SwapOutcome"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct SwapOutcome"},
  };
  // Each failure message carries the case text, so a broken row in the table is easy to identify.
  for (const auto& c : cases) {
    const auto got = decode_swap_outcome(answer(c.text));
    if (c.outcome) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.outcome) << c.text;
    } else {
      // ASSERT leaves the whole test at the first case whose outcome kind is wrong, so the later
      // cases are not reported.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.message) << c.text;
    }
  }
}

TEST(AgentCatalogSwapOutcome, ARelocatedRecordAlone) {
  // A six-element array is read by position into id, previousId, sourceId, relPath, fullPath,
  // name.
  const auto two_values = decode_relocated(answer(R"([5,6,7,"r","f","n"])"));
  ASSERT_TRUE(two_values) << two_values.error();
  EXPECT_EQ(*two_values, (Relocated{5, 6, 7, "r", "f", "n"}));
  // A key that the text repeats has kept its last value.
  const auto repeated =
      decode_relocated(answer(R"({"id":"x","sourceId":3,"relPath":"r","fullPath":"f","name":"n","id":4})"));
  ASSERT_TRUE(repeated) << repeated.error();
  // id is 4 from the second "id". The earlier string "x" is never reported as a type error.
  // previousId is absent, so it is 0.
  EXPECT_EQ(*repeated, (Relocated{4, 0, 3, "r", "f", "n"}));
}

}  // namespace morvane::desktop
