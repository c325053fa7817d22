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

// The bytes of an even-length text of hexadecimal digit pairs (either case,
// high nibble first); nullopt for an odd length, a non-ASCII byte or any pair
// that is not hexadecimal. The empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace morvane::base
