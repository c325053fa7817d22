// Memory budget, thumbnail test and thumbnail-key check (see the header).
// Waits are bounded so a cancelled scan is noticed within 100 ms.
#include "morvane/catalog/processing/work_guards.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace morvane::catalog {

std::uint64_t MemoryBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

// Grants min(amount, capacity), so a request larger than the whole budget still succeeds once
// everything is free. It waits in 100 ms steps, checking cancel and stopping each time, and
// returns nullopt without taking anything if either fires. The granted value is the amount to
// release later.
std::optional<std::uint64_t> MemoryBudget::reserve(std::uint64_t amount, const std::atomic<bool>& cancel,
                                                   const std::function<bool()>& stopping) {
  const std::uint64_t want = std::min(amount, capacity_);
  std::unique_lock lock(mutex_);
  while (true) {
    if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
    if (stopping && stopping()) return std::nullopt;
    if (available_ >= want) break;
    returned_.wait_for(lock, std::chrono::milliseconds(100));
  }
  available_ -= want;
  return want;
}

// Adds back at most the capacity and never lets the free amount exceed it, so an oversized or
// repeated release cannot inflate the budget. Waiters are woken after the lock is dropped.
void release_memory_budget(MemoryBudget& budget, std::uint64_t bytes) {
  {
    std::lock_guard lock(budget.mutex_);
    budget.available_ = std::min(budget.capacity_, budget.available_ + std::min(bytes, budget.capacity_));
  }
  budget.returned_.notify_all();
}

// Takes the idle buffer with the smallest capacity that fits, or else starts from an empty vector.
// The resize happens outside the lock.
std::vector<std::uint8_t> ReadBuffers::take(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(mutex_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->capacity() >= size && (best == idle_.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != idle_.end()) {
      idle_bytes_ -= best->capacity();
      buffer = std::move(*best);
      idle_.erase(best);
    }
  }
  buffer.resize(size);
  return buffer;
}

void ReadBuffers::give_back(std::vector<std::uint8_t> buffer) {
  const std::size_t capacity = buffer.capacity();
  if (capacity == 0) return;
  std::lock_guard lock(mutex_);
  // Drops the buffer when the pool already holds max_buffers_ or when keeping it would pass
  // max_bytes_. The min stops the subtraction from wrapping: with a 64 MiB limit and 60 MiB idle
  // there is room for 4 MiB, so an 8 MiB buffer is freed instead.
  if (idle_.size() >= max_buffers_ || capacity > max_bytes_ - std::min(idle_bytes_, max_bytes_)) return;
  idle_bytes_ += capacity;
  idle_.push_back(std::move(buffer));
}

std::size_t ReadBuffers::waiting() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

// Follows links through stat: 1 s and 250,000,000 ns give 1250 ms. A failed stat or a negative
// time gives 0.
std::int64_t file_mtime_ms_or_zero(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return ms < 0 ? 0 : ms;
}

// An existing thumbnail needs nothing when the file is not local or when the thumbnail is at least
// as new as the source. Otherwise a regular failure marker also blocks a retry, and a uuid with no
// key reports true.
bool thumbnail_needs_refresh(const std::filesystem::path& base, ThumbnailFormat format,
                             const ThumbnailTarget& target) {
  if (auto existing = thumbnail_file_exists(base, target.uuid)) {
    if (target.availability != "local") return false;
    if (file_mtime_ms_or_zero(*existing) >= target.mtime_ms) return false;
  }
  auto key = thumbnail_blob_key(base, target.uuid, CacheImageKind::Thumbnail, format);
  if (!key) return true;
  struct stat st {};
  const auto marker = thumbnail_fail_marker_path(*key);
  if (::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return false;
  return true;
}

// Rejects empty keys, absolute keys, NUL bytes, any ".." part and a leading "." part. Empty parts
// from repeated slashes are skipped. The last name needs a dot that is not its first character and
// a webp or jpg extension: "ab/x.webp" passes, but ".webp" and "ab/" do not.
std::optional<std::filesystem::path> thumbnail_blob_path(const std::filesystem::path& folder, std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= key.size()) {
    const std::size_t slash = std::min(key.find('/', pos), key.size());
    const std::string_view part = key.substr(pos, slash - pos);
    if (part == ".") {
      if (first) return std::nullopt;
    } else if (part == "..") {
      return std::nullopt;
    } else if (!part.empty()) {
      names.push_back(part);
    }
    first = false;
    pos = slash + 1;
  }
  if (names.empty()) return std::nullopt;
  const std::string_view name = names.back();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext != "webp" && ext != "jpg") return std::nullopt;
  return folder / std::filesystem::path(std::string(key));
}

}  // namespace morvane::catalog
