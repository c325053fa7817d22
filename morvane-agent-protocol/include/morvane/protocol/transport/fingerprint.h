// Certificate fingerprints: the SHA-256 of an end-entity certificate's DER
// bytes. Written as 64 lower-case hexadecimal characters; read leniently
// (separators and case do not matter), as people paste them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace morvane::protocol {

using Fingerprint = std::array<std::uint8_t, 32>;

// Keeps only the hexadecimal digits of `text` and decodes them in pairs.
// Fails with "fingerprint must be hexadecimal" on an odd number of digits and
// with "fingerprint must be a SHA-256 value (64 hexadecimal characters)" when
// the digits make other than 32 bytes.
std::expected<Fingerprint, std::string> parse_fingerprint_hex(std::string_view text);

// 64 lower-case hexadecimal characters, no separators.
std::string fingerprint_hex(const Fingerprint& fingerprint);

Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der);

// The fingerprint of the first certificate of a PEM text (what gRPC reports
// as a peer's certificate). Fails when the text holds no certificate.
std::expected<Fingerprint, std::string> certificate_fingerprint_from_pem(std::string_view pem);

}  // namespace morvane::protocol
