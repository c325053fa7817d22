// Small pieces the processing engine's readers and workers use on every
// file: the memory budget of bytes held in memory, the read buffers they pass
// round, the file-system test of a
// photo's thumbnail, and the check that turns a thumbnail key (from a peer or
// a catalogue row) into a path inside the thumbnail folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::catalog {

// Bytes that readers may hold in memory at once. A reservation is at most
// the capacity, so a file larger than the budget waits until nothing else
// is held; every reservation is given back once.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity), available_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t available() const;

  // Waits, in rounds of at most 100 ms, until min(amount, capacity) is
  // available, then takes it and returns the amount taken. Returns nullopt
  // without taking anything once `cancel` is set or `stopping` answers true
  // (checked before each round).
  std::optional<std::uint64_t> reserve(std::uint64_t amount, const std::atomic<bool>& cancel,
                                       const std::function<bool()>& stopping = {});

 private:
  friend void release_memory_budget(MemoryBudget& budget, std::uint64_t bytes);
  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::uint64_t available_;
};

// Adds min(bytes, capacity) back (never beyond the capacity) and wakes every
// waiting reader.
void release_memory_budget(MemoryBudget& budget, std::uint64_t bytes);

// Buffers for whole-file reads: given back once a file's bytes are no
// longer needed and taken again for a later file. Memory used before costs
// nothing more on its next use, while fresh memory costs a page fault for
// every page on first touch, a large part of reading a file. At most
// max_buffers buffers and max_bytes of capacity wait here; others are freed.
class ReadBuffers {
 public:
  ReadBuffers(std::size_t max_buffers, std::size_t max_bytes) : max_buffers_(max_buffers), max_bytes_(max_bytes) {}
  ReadBuffers(const ReadBuffers&) = delete;
  ReadBuffers& operator=(const ReadBuffers&) = delete;

  // A buffer of exactly `size` bytes, whose contents are left from an
  // earlier use: the smallest waiting one that holds `size` bytes, or a new
  // one.
  std::vector<std::uint8_t> take(std::size_t size);
  void give_back(std::vector<std::uint8_t> buffer);
  std::size_t waiting() const;

 private:
  const std::size_t max_buffers_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> idle_;
  std::size_t idle_bytes_ = 0;
};

// What the thumbnail test needs of a file.
struct ThumbnailTarget {
  std::string uuid;
  std::string availability;  // "local" or "cloud_only"
  std::int64_t mtime_ms = 0;
};

// Whether a photo's thumbnail must be made, judged from the store alone: no
// when an existing thumbnail (WebP, else JPEG) is current (the file is not
// local, or the image is not older than the file), no when the configured
// format's failure marker is a regular file, yes otherwise. Never fails.
// The processing engine does not use it to skip planned work: the
// catalogue's record decides there.
bool thumbnail_needs_refresh(const std::filesystem::path& base, ThumbnailFormat format,
                             const ThumbnailTarget& target);

// The modification time of a file in ms since 1970; 0 when it cannot be
// read or lies before 1970.
std::int64_t file_mtime_ms_or_zero(const std::filesystem::path& path);

// folder/key when the key is a relative path of plain names ("/" separated;
// empty and "." components after the first are passed over) whose file name
// ends in ".webp" or ".jpg" exactly; nothing for an empty key, a leading "/"
// or ".", a ".." anywhere, a NUL byte, or any other extension. Touches no file.
std::optional<std::filesystem::path> thumbnail_blob_path(const std::filesystem::path& folder, std::string_view key);

}  // namespace morvane::catalog
