// An unbounded first-in first-out queue of output lines between one
// reader thread (the sender) and one receiver, with a timed receive.
//
// The channel counts as disconnected for the receiver once the sender has
// finished and every queued line has been taken. The receiver marks itself
// gone when it stops listening, so the sender can end early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace morvane::catalog::exiftool_detail {

class LineChannel {
 public:
  enum class Status { Line, Timeout, Disconnected };

  // False when the receiver is gone; the line is then dropped.
  bool send(std::string line) {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    lines_.push_back(std::move(line));
    cv_.notify_one();
    return true;
  }

  void close_sender() {
    std::lock_guard lock(mu_);
    sender_done_ = true;
    cv_.notify_all();
  }

  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    lines_.clear();
  }

  Status receive(std::string& out, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || sender_done_; });
    if (!lines_.empty()) {
      out = std::move(lines_.front());
      lines_.pop_front();
      return Status::Line;
    }
    return sender_done_ ? Status::Disconnected : Status::Timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
};

}  // namespace morvane::catalog::exiftool_detail
