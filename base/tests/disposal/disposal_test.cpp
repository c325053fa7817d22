#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "morvane/base/disposal/disposal.h"

using namespace morvane::base;

TEST(Disposal, WordsReadBackAndNothingElseIsADisposal) {
  for (Disposal d : {Disposal::Delete, Disposal::Bin, Disposal::Stage}) {
    EXPECT_EQ(parse_disposal(disposal_word(d)), d);
  }
  const struct {
    std::string word;
    std::optional<Disposal> expected;
  } cases[] = {
      {"delete", Disposal::Delete}, {"bin", Disposal::Bin}, {"stage", Disposal::Stage},
      {"Delete", std::nullopt},     {"bin ", std::nullopt}, {"", std::nullopt},
      {"trash", std::nullopt},      {std::string("bin\0", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_disposal(c.word), c.expected) << c.word;
}
