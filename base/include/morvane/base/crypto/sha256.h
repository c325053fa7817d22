// SHA-256 through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace morvane::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The 32-byte digest of raw bytes.
Sha256Digest sha256(std::span<const std::uint8_t> data);
// The same digest, taken over the string's bytes.
Sha256Digest sha256(std::string_view data);
// The digest written as hex text, two characters per byte.
std::string sha256_hex(std::string_view data);

}  // namespace morvane::base
