#include "morvane/base/files/unique_fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace morvane::base {

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // close(2) is never retried on Linux: the descriptor is gone even when it
  // reports EINTR, and a retry could close one another thread just opened.
  if (old >= 0 && old != fd) ::close(old);
}

std::expected<void, int> UniqueFd::close() noexcept {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A write of a non-empty buffer that takes nothing would loop for ever.
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace morvane::base
