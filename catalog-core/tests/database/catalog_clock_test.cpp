/*
 * Checks that unix_time_secs_at truncates to whole seconds and clamps instants before 1970 to 0.
 * For example, epoch + 1999 ms gives 1 and epoch − 1 ms gives 0. It also checks that the live
 * clock reads later than a fixed mark.
 */
#include <gtest/gtest.h>

#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::catalog {
namespace {

using namespace std::chrono;

TEST(CatalogClock, WholeSecondsNeverBefore1970) {
  const system_clock::time_point epoch{};
  const std::pair<system_clock::time_point, std::int64_t> cases[] = {
      {epoch, 0},
      {epoch + 1s, 1},
      {epoch + 1999ms, 1},
      {epoch - 1s, 0},
      {epoch - 1ms, 0},
      {epoch + 1700000000s, 1700000000},
  };
  for (auto [t, secs] : cases) EXPECT_EQ(unix_time_secs_at(t), secs);
  EXPECT_GT(unix_time_secs(), 1700000000);
}

}  // namespace
}  // namespace morvane::catalog
