#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "morvane/catalog/processing/hash_rows.h"

using namespace morvane::catalog;

TEST(HashRows, MergeAddsCountsAndKeepsTheFixedOrder) {
  struct Case {
    std::vector<HashRow> earlier, next, merged;
  } cases[] = {
      // Nothing earlier: the new rows, ranked.
      {{}, {{"vdino", 1, 0, 0}, {"blake3", 2, 1, 0}}, {{"blake3", 2, 1, 0}, {"vdino", 1, 0, 0}}},
      // Nothing new: the total at least covers what was reached.
      {{{"pdq", 3, 4, 1}}, {}, {{"pdq", 5, 4, 1}}},
      {{{"pdq", 10, 4, 1}}, {{"pdq", 8, 2, 0}}, {{"pdq", 13, 6, 1}}},
      // Unranked names after the ranked ones; a repeated name counts once.
      {{{"vdino", 1, 0, 0}, {"x", 1, 1, 0}}, {{"blake3", 1, 0, 0}, {"x", 5, 0, 0}, {"x", 9, 9, 9}},
       {{"blake3", 1, 0, 0}, {"vdino", 1, 0, 0}, {"x", 6, 1, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_hash_rows(c.earlier, c.next), c.merged);
}

TEST(HashRows, JsonUsesTheFourKeys) {
  const nlohmann::json j = HashRow{"sscd", 3, 2, 1};
  EXPECT_EQ(j, nlohmann::json::parse(R"({"name":"sscd","total":3,"done":2,"failed":1})"));
  EXPECT_EQ(j.get<HashRow>(), (HashRow{"sscd", 3, 2, 1}));
}
