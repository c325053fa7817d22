// UTF-8 checks and conversions. File names on Linux are bytes; text columns
// and protocol fields are UTF-8, so every crossing goes through here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::base {

// Strict: rejects overlong forms, surrogates and code points above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ASCII-only lower case; other bytes are left as they are.
std::string ascii_lower(std::string_view text);

// Appends one code point (a scalar value; callers check the range) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// Removes white space (Unicode's White_Space code points, ASCII's among
// them) from both ends of UTF-8 text. Only well-formed sequences count, so
// an overlong or broken sequence is kept as it is.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace morvane::base
