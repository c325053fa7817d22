/*
 * Keyed 64-bit hash over bytes. The key is mixed with four fixed constants into the state words v0
 * to v3. Each whole 8-byte block is read little-endian and compressed with one round, and a final
 * block carries the tail bytes and the length. After v2 is flipped, three more rounds finish the
 * hash, which is the XOR of the four words.
 */
#include "morvane/base/crypto/siphash.h"

#include <bit>

namespace morvane::base {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Starting from p[7] leaves p[0] in the lowest byte, so the value is little-endian whatever the
  // host's byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> data, SipHashKey key) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  // Length rounded down to a multiple of 8. For 13 bytes, whole is 8 and 5 tail bytes remain.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) s.compress(load_le64(data.data() + at));

  // The last block: the remaining bytes, with the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  // Tail bytes fill the low positions. For 13 bytes, bytes 8 to 12 go to shifts 0 to 32, and 13
  // sits in the top byte. Only size & 0xff counts, so lengths 13 and 269 put the same top byte.
  for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  s.compress(last);

  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The characters are hashed as raw bytes, with no encoding check or conversion.
std::uint64_t siphash13(std::string_view data, SipHashKey key) {
  return siphash13(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), key);
}

}  // namespace morvane::base
