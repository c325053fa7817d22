// Lower-case hexadecimal text for byte strings, and its strict inverse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::base {

std::string to_hex(std::span<const std::uint8_t> bytes);

// Accepts upper and lower case; fails on an odd length or any non-hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace morvane::base
