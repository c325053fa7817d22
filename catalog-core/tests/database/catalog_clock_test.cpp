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

TEST(DecodeHex, StrictPairs) {
  EXPECT_EQ(decode_hex("00ff"), (Blob{0x00, 0xff}));
  EXPECT_EQ(decode_hex("00FF"), (Blob{0x00, 0xff}));
  EXPECT_EQ(decode_hex("A1b2"), (Blob{0xa1, 0xb2}));
  EXPECT_EQ(decode_hex(""), Blob{});
  for (const char* bad : {"0", "zz", "0g", "abc", "\xc3\xa4\xc3\xa4", " 0"}) EXPECT_FALSE(decode_hex(bad)) << bad;
}

}  // namespace
}  // namespace morvane::catalog
