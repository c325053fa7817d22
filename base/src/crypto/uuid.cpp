/*
 * Random bytes from the kernel's getrandom, version-4 UUID text built from 16 of them, and a shape
 * check for UUID text. secure_random_bytes loops until the whole buffer is filled and returns
 * nothing, so it never hands back fewer bytes than asked.
 */
#include "morvane/base/crypto/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "morvane/base/text/hex.h"

namespace morvane::base {

void secure_random_bytes(void* out, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      // An interrupted call is retried. Any other failure ends the process rather than return
      // predictable bytes.
      if (errno == EINTR) continue;
      std::abort();
    }
    // getrandom may fill less than asked, so the pointer and remaining count move on by what it
    // returned.
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  secure_random_bytes(b.data(), b.size());
  // The high nibble of byte 6 becomes 4, the version digit, which shows as the first character of
  // the third group.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = to_hex(b);
  // The 32 hex digits split 8-4-4-4-12 with hyphens, giving 36 characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Checks only the shape: hyphens at 8, 13, 18 and 23 and hex digits of either case elsewhere.
// Version and variant digits are not checked.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace morvane::base
