// UTF-8 checks and conversions. File names on Linux are bytes; text columns
// and protocol fields are UTF-8, so every crossing goes through here.
#pragma once

#include <string>
#include <string_view>

namespace morvane::base {

// Strict: rejects overlong forms, surrogates and code points above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ASCII-only lower case; other bytes are left as they are.
std::string ascii_lower(std::string_view text);

}  // namespace morvane::base
