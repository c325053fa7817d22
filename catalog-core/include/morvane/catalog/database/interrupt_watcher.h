// Binds a connection to a cancellation flag: a watcher thread looks at the
// flag every 25 ms and, while it is set, interrupts the statement running on
// the connection (which then fails with SQLite's interrupt error). The
// watcher ends when its guard is released and never touches anything but
// the connection's interrupt handle.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "morvane/catalog/database/database.h"

namespace morvane::catalog {

class InterruptWatcher {
 public:
  InterruptWatcher(InterruptWatcher&& other) noexcept;
  InterruptWatcher& operator=(InterruptWatcher&&) = delete;
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  // Stops the watcher and waits for its thread.
  ~InterruptWatcher();

 private:
  friend InterruptWatcher spawn_interrupt_watcher(const Database& db, std::shared_ptr<const std::atomic<bool>> cancel);
  struct Channel;
  InterruptWatcher(std::shared_ptr<Channel> channel, std::thread thread);
  std::shared_ptr<Channel> channel_;
  std::thread thread_;
};

[[nodiscard]] InterruptWatcher spawn_interrupt_watcher(const Database& db,
                                                       std::shared_ptr<const std::atomic<bool>> cancel);

}  // namespace morvane::catalog
