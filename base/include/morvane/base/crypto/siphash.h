// SipHash with one compression round and three finalisation rounds
// (SipHash-1-3), the keyed hash behind Python's and Rust's hash tables. Used
// where a spread must be a pure, reproducible function of its input: the
// same bytes and key always give the same 64 bits.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morvane::base {

struct SipHashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

std::uint64_t siphash13(std::span<const std::uint8_t> data, SipHashKey key = {});
std::uint64_t siphash13(std::string_view data, SipHashKey key = {});

}  // namespace morvane::base
