// A bounded multi-producer queue with non-blocking sends, blocking receives
// and receives with a deadline. It closes for receivers when the last sender
// has gone, and for senders when the last receiver has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace morvane::catalog {

enum class SendStatus { Sent, Full, Closed };

template <class T>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t capacity, std::size_t senders, std::size_t receivers)
      : capacity_(capacity == 0 ? 1 : capacity), senders_(senders), receivers_(receivers) {}

  // On Full or Closed the item stays with the caller.
  SendStatus try_send(T& item) {
    {
      std::lock_guard lock(mutex_);
      if (receivers_ == 0) return SendStatus::Closed;
      if (items_.size() >= capacity_) return SendStatus::Full;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return SendStatus::Sent;
  }

  // Waits until an item arrives or every sender has gone (nullopt).
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    return pop_locked();
  }

  struct Received {
    std::optional<T> item;
    bool closed = false;  // no sender left and nothing queued
  };
  Received receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !items_.empty() || senders_ == 0; });
    Received r;
    r.item = pop_locked();
    r.closed = !r.item && senders_ == 0;
    return r;
  }

  void sender_done() {
    {
      std::lock_guard lock(mutex_);
      if (senders_ > 0) --senders_;
    }
    ready_.notify_all();
  }
  void receiver_done() {
    std::lock_guard lock(mutex_);
    if (receivers_ > 0) --receivers_;
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::size_t senders_;
  std::size_t receivers_;
};

}  // namespace morvane::catalog
