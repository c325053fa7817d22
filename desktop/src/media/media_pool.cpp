// The media pool's threads: one queue, named threads, nothing thrown
// leaves a thread.
#include "morvane/desktop/media/media_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace morvane::desktop {

namespace {

// With media_pool_size these bound the pool to between two and eight threads, and to three when
// the processor count is unknown.
constexpr std::size_t kMinThreads = 2;
constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kThreadsWhenUnknown = 3;
// Enough for any machine's affinity mask, grown on EINVAL.
constexpr std::size_t kFirstMaskCpus = 1024;
// Doubling from 1024 up to this cap gives at most eleven sizes to try before giving up.
constexpr std::size_t kLastMaskCpus = 1 << 20;

// For tests: the thread index at which the next start fails, or -1.
std::atomic<long> failing_thread_index{-1};

}  // namespace

namespace media_pool_testing {
// The stored index is used once: start() resets it to -1 as soon as that index fails.
void fail_next_start_at_thread(std::size_t index) { failing_thread_index.store(static_cast<long>(index)); }
}  // namespace media_pool_testing

std::optional<std::size_t> logical_processors() {
  for (std::size_t cpus = kFirstMaskCpus; cpus <= kLastMaskCpus; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int err = errno;
    // The count is taken before CPU_FREE, because the set cannot be read once it is freed.
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    // An empty affinity set counts as unknown rather than as zero processors.
    if (rc == 0) return count > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(count)) : std::nullopt;
    if (err != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// Leaves one processor for the rest of the program. For example, 4 processors give 3 threads, 1
// gives 0 raised to 2, 16 gives 15 capped at 8, and unknown gives 3.
std::size_t media_pool_size(std::optional<std::size_t> processors) {
  if (!processors) return kThreadsWhenUnknown;
  const std::size_t others = *processors > 0 ? *processors - 1 : 0;
  return std::clamp(others, kMinThreads, kMaxThreads);
}

struct MediaPool::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::size_t started = 0;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        // A thread returns only when stopping is set and the queue is empty, so tasks already
        // queued still run before the pool ends.
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      try {
        task();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "media request failed: %s\n", error.what());
      } catch (...) {
        std::fprintf(stderr, "media request failed\n");
      }
    }
  }

  // A second call joins nothing, because the thread list was cleared by the first.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    threads.clear();
  }
};

MediaPool::MediaPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaPool::~MediaPool() { shutdown(); }

// If creating or naming any thread fails, the threads made so far are joined and no pool is
// returned.
std::expected<std::shared_ptr<MediaPool>, std::string> MediaPool::start(std::size_t threads) {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  for (std::size_t index = 0; index < threads; ++index) {
    try {
      if (failing_thread_index.load() == static_cast<long>(index)) {
        failing_thread_index.store(-1);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      // Each thread holds a raw pointer to Impl. The pool's destructor calls shutdown(), which
      // joins them before impl_ is freed.
      raw->threads.emplace_back([raw] { raw->run(); });
      // Named by its creator, so the name is there when start() returns.
      const std::string name = fmt::format("{}{}", kMediaThreadPrefix, index);
      ::pthread_setname_np(raw->threads.back().native_handle(), name.c_str());
    } catch (const std::system_error& error) {
      // The threads must be joined here, before impl is destroyed on return, because they still
      // point into it.
      raw->stop();
      return std::unexpected(fmt::format("cannot start media thread {}{}: {}", kMediaThreadPrefix, index,
                                         error.code().message()));
    }
  }
  // Set only once every thread is running, so thread_count() reports the count that was asked for.
  raw->started = threads;
  return std::shared_ptr<MediaPool>(new MediaPool(std::move(impl)));
}

// Answers false for an empty function or once shutdown has begun. In both cases the task is
// dropped, not run.
bool MediaPool::post(std::function<void()> task) {
  if (!task) return false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return false;
    impl_->queue.push_back(std::move(task));
  }
  impl_->wake.notify_one();
  return true;
}

std::size_t MediaPool::thread_count() const { return impl_->started; }

void MediaPool::shutdown() { impl_->stop(); }

}  // namespace morvane::desktop
