// A thread that interrupts a connection while a cancellation flag is set.
//
// The "channel" is a stop flag under a mutex with a condition variable: the
// thread waits up to 25 ms for it, and only on a timeout looks at the
// cancellation flag. Releasing the guard sets the stop flag and joins, so a
// watcher never outlives its guard and never interrupts after it.
#include "morvane/catalog/database/interrupt_watcher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace morvane::catalog {

struct InterruptWatcher::Channel {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

InterruptWatcher::InterruptWatcher(std::shared_ptr<Channel> channel, std::thread thread)
    : channel_(std::move(channel)), thread_(std::move(thread)) {}

InterruptWatcher::InterruptWatcher(InterruptWatcher&& other) noexcept
    : channel_(std::move(other.channel_)), thread_(std::move(other.thread_)) {}

InterruptWatcher::~InterruptWatcher() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->stop = true;
  }
  channel_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

InterruptWatcher spawn_interrupt_watcher(const Database& db, std::shared_ptr<const std::atomic<bool>> cancel) {
  auto channel = std::make_shared<InterruptWatcher::Channel>();
  std::thread thread([channel, cancel = std::move(cancel), handle = db.interrupt_handle()] {
    constexpr auto kPoll = std::chrono::milliseconds(25);
    std::unique_lock lock(channel->mutex);
    while (true) {
      if (channel->wake.wait_for(lock, kPoll, [&] { return channel->stop; })) return;
      if (cancel && cancel->load(std::memory_order_acquire)) handle.interrupt();
    }
  });
  return InterruptWatcher(std::move(channel), std::move(thread));
}

}  // namespace morvane::catalog
