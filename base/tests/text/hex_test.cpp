#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "morvane/base/text/hex.h"

using namespace morvane::base;

TEST(Hex, LowerCaseText) {
  const std::vector<std::uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "007fabff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(Hex, DecodesStrictPairsOfEitherCase) {
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    const char* text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"00ff", Bytes{0x00, 0xff}},
      {"00FF", Bytes{0x00, 0xff}},
      {"A1b2", Bytes{0xa1, 0xb2}},
      {"007FABff", Bytes{0x00, 0x7f, 0xab, 0xff}},
      {"", Bytes{}},
      {"0", std::nullopt},                   // odd length
      {"abc", std::nullopt},                 // odd length
      {"zz", std::nullopt},                  // not hexadecimal
      {"0g", std::nullopt},                  // one bad digit spoils the pair
      {" 0", std::nullopt},                  // no white space allowed
      {"\xc3\xa4\xc3\xa4", std::nullopt},    // non-ASCII bytes
  };
  for (const auto& c : cases) EXPECT_EQ(from_hex(c.text), c.bytes) << c.text;
}
