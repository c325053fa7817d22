// "The catalogue changed": raised by whatever changes the catalogue that
// peers copy (a completed scan, a deletion, applied tracking changes) and
// awaited by the notifier that tells peer agents to pull. A single permit:
// raises before the wait count once, and a raise is never lost, whether it
// comes before a wait, during it or between two waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace morvane::agent {

class CatalogChangeSignal {
 public:
  // Hands the permit to a waiting callback (called on this thread, after the
  // signal's lock is released) or keeps it pending.
  void raise();
  // Takes a pending permit without waiting.
  bool try_take();
  // Takes the permit, waiting up to `timeout`; false on time-out.
  bool wait_for(std::chrono::milliseconds timeout);
  // Without a blocked thread: `on_raised` runs once, at once when a permit is
  // pending (on this thread), else on the thread of the next raise. One
  // waiter at a time: a second call replaces a callback still waiting.
  void take_async(std::function<void()> on_raised);

 private:
  std::mutex mutex_;
  std::condition_variable raised_cv_;
  bool pending_ = false;
  std::function<void()> waiter_;
};

}  // namespace morvane::agent
