// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::base {

std::string to_base64(std::span<const std::uint8_t> bytes);

// Strict: the length is a multiple of 4, only alphabet characters with at
// most two "=" at the end, no white space, and unused bits of the last
// group are zero (so every byte string has exactly one accepted text).
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text);

}  // namespace morvane::base
