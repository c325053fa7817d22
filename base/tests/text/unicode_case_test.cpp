#include <gtest/gtest.h>

#include "morvane/base/text/unicode_case.h"

using morvane::base::unicode_lower;

TEST(UnicodeLower, FullLowerCasing) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"IMG_0001.JPG", "img_0001.jpg"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                      // ÉTÉ → été
      {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},  // МОСКВА
      {"\xC4\xB0", "i\xCC\x87"},                                      // İ → i + combining dot
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ → οδος, final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                        // ΣΑ → σα
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                        // Deseret 𐐀 → 𐐨
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},                               // invalid byte → U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}
