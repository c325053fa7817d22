/*
 * Checks that each integrity state word parses to the enumerator at its listed position, prints
 * back as the same word and carries the expected finding flag, and that only verified has an empty
 * message. Parsing must be exact: other letter case, leading spaces and the empty string are
 * refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "morvane/base/integrity/integrity_state.h"

using namespace morvane::base;

TEST(IntegrityStateWords, RoundTripInStoredOrderAndMarkFindings) {
  const std::vector<std::pair<std::string, bool>> words = {{"verified", false}, {"missing", true},
                                                           {"offline", false},  {"modified", true},
                                                           {"corrupted", true}, {"unreadable", true},
                                                           {"unhashed", false}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto state = parse_integrity_state(words[i].first);
    ASSERT_TRUE(state.has_value()) << words[i].first;
    // The list order must match the enumeration's numeric values, so a reordered enumeration fails
    // here.
    EXPECT_EQ(static_cast<std::size_t>(*state), i);
    EXPECT_EQ(integrity_state_text(*state), words[i].first);
    EXPECT_EQ(integrity_state_is_finding(*state), words[i].second) << words[i].first;
    EXPECT_EQ(integrity_state_message(*state).empty(), i == 0) << words[i].first;
  }
  for (const char* other : {"unknown", "Verified", " missing", ""}) {
    EXPECT_FALSE(parse_integrity_state(other).has_value()) << other;
  }
  // A value outside the enumeration reads as unreadable rather than past the table.
  EXPECT_EQ(integrity_state_text(static_cast<IntegrityState>(200)), "unreadable");
}
