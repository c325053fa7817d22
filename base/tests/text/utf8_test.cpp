#include <gtest/gtest.h>

#include <string>

#include "morvane/base/text/utf8.h"

using namespace morvane::base;

TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x93\xB7", true, "\xF0\x9F\x93\xB7"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                       // truncated: one maximal subpart
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  Canon EOS  \n", "Canon EOS"},
      {"a  b", "a  b"},                                                      // inner space stays
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xAF\xC2\x85", "x"},                    // NBSP, ideographic, narrow NBSP, NEL
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ay\xE2\x80\xA8\xE2\x80\xA9\xE2\x81\x9F", "y"},  // ogham, en quad..hair, separators
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},           // zero-width space is not White_Space
      {"\xC0\xA0" "a", "\xC0\xA0" "a"},                                      // an overlong space is no space
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"\xFF ", "\xFF"},                                                     // a broken byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Utf8, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(ascii_lower("IMG_0001.JPG \xC3\x89"), "img_0001.jpg \xC3\x89");
}
