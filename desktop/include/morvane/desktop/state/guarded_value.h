// A value behind its own lock, for the working values of the application's
// state. The lock is held only to copy, replace, take out or change the
// value in memory: never while a file, a database, a window or a child
// process is used, and never together with another lock of the state.
#pragma once

#include <mutex>
#include <utility>

namespace morvane::desktop {

template <class T>
class GuardedValue {
 public:
  GuardedValue() = default;
  GuardedValue(const GuardedValue&) = delete;
  GuardedValue& operator=(const GuardedValue&) = delete;

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving an empty one behind.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  void clear() { replace(T{}); }
  // Runs `change(value)` under the lock and answers what it answers. Keep it
  // to work in memory.
  template <class F>
  decltype(auto) update(F&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(change)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace morvane::desktop
