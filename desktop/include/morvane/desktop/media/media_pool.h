// The media thread pool: the threads that serve the page's media requests
// (thumbnails, previews, video), apart from the runtime's own pools.
//
// Its size leaves one logical processor to the rest of the program: the
// processors this process may run on (its affinity mask) minus one, at least
// 2 and at most 8; 3 when the count cannot be read. Threads are named
// "media-proto-0", "media-proto-1", ... (a Linux thread name holds at most
// 15 characters) and run with the default stack size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::desktop {

inline constexpr std::string_view kMediaThreadPrefix = "media-proto-";

// The processors in this process's affinity mask (sched_getaffinity), or
// nothing when the call fails.
std::optional<std::size_t> logical_processors();

// Threads for a processor count (nothing: unknown).
std::size_t media_pool_size(std::optional<std::size_t> processors);

class MediaPool {
 public:
  // Starts `threads` named threads; fails with the system's text when one
  // cannot be created (those already started are stopped).
  static std::expected<std::shared_ptr<MediaPool>, std::string> start(std::size_t threads);
  // Runs the tasks already accepted, then joins.
  ~MediaPool();
  MediaPool(const MediaPool&) = delete;
  MediaPool& operator=(const MediaPool&) = delete;

  // False after shutdown or for an empty task. A task that throws is
  // caught on its thread and the thread goes on.
  bool post(std::function<void()> task);
  std::size_t thread_count() const;
  void shutdown();

  struct Impl;

 private:
  explicit MediaPool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace media_pool_testing {
// Makes the next MediaPool::start fail at thread `index` as the system does
// when it has no room for another thread.
void fail_next_start_at_thread(std::size_t index);
}  // namespace media_pool_testing

}  // namespace morvane::desktop
