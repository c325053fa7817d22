/*
 * Checks that dinohash_env_enabled is on only when MORVANE_DINOHASH is exactly "1". "true", "0",
 * padded or empty values and an unset variable all leave it off, and each row reads a fixed
 * environment built from a fresh map.
 */
#include "morvane/agent/scan/scan_run.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace morvane::agent {
namespace {

TEST(DinoHashSwitch, OnlyTheExactOneTurnsItOn) {
  const std::vector<std::pair<std::optional<std::string>, bool>> table = {
      {"1", true}, {"true", false}, {" 1", false}, {"1 ", false}, {"", false}, {"0", false}, {std::nullopt, false},
  };
  for (const auto& [value, on] : table) {
    std::map<std::string, std::string, std::less<>> vars;
    if (value) vars["MORVANE_DINOHASH"] = *value;
    EXPECT_EQ(dinohash_env_enabled(base::fixed_env(vars)), on) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace morvane::agent
