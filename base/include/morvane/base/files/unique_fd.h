// An owned file descriptor, closed when its owner goes away, and the one
// loop that writes a whole buffer to a descriptor.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace morvane::base {

// Move-only owner of one descriptor; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it now.
  int release() noexcept;
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports close's own failure as an errno: on a written
  // file that can be the first sign that the data did not reach the disk.
  // Nothing is held afterwards either way; closing nothing succeeds.
  std::expected<void, int> close() noexcept;

 private:
  int fd_ = -1;
};

// Writes every byte, going on after interrupted and short writes. The error
// is the errno of the write that failed (EAGAIN included: this is for
// blocking descriptors).
std::expected<void, int> write_all(int fd, std::string_view bytes);
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace morvane::base
