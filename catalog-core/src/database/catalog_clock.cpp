// The catalogue clock and hexadecimal text reader.
#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::catalog {

std::int64_t unix_time_secs_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) return 0;
  return duration_cast<seconds>(since_epoch).count();
}

std::int64_t unix_time_secs() { return unix_time_secs_at(std::chrono::system_clock::now()); }

namespace {
int nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Blob> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Blob bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(static_cast<unsigned char>(text[i]));
    const int low = nibble(static_cast<unsigned char>(text[i + 1]));
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace morvane::catalog
