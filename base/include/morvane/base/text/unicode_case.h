// Full Unicode lower-casing of UTF-8 text, for comparisons that ignore case
// the way people read names ("IMG_0001.JPG" and "img_0001.heic").
#pragma once

#include <string>
#include <string_view>

namespace morvane::base {

// Lower-cases every code point by the Unicode data the C library carries,
// plus the two mappings that are not one code point to one: U+0130 (capital
// I with dot) becomes "i" + U+0307, and a capital sigma that ends a word
// becomes the final form U+03C2. Invalid UTF-8 is first replaced by U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace morvane::base
