/*
 * A one-shot change flag that can be taken by polling (try_take), by blocking with a timeout
 * (wait_for), or by one stored callback (take_async). When a callback is stored, raise hands the
 * raise to it instead of setting pending_, and it always wakes one blocked waiter.
 */
#include "morvane/agent/scan/catalog_change_signal.h"

#include <utility>

namespace morvane::agent {

void CatalogChangeSignal::raise() {
  std::function<void()> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiter_) {
      waiter = std::exchange(waiter_, nullptr);
    } else {
      pending_ = true;
    }
  }
  raised_cv_.notify_one();
  // The callback runs after the lock is released, so it may call back into this signal.
  if (waiter) waiter();
}

bool CatalogChangeSignal::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

bool CatalogChangeSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!raised_cv_.wait_for(lock, timeout, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

void CatalogChangeSignal::take_async(std::function<void()> on_raised) {
  if (!on_raised) return;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) {
      // Only one callback is kept: a second take_async before a raise replaces the first.
      waiter_ = std::move(on_raised);
      return;
    }
    pending_ = false;
  }
  on_raised();
}

}  // namespace morvane::agent
