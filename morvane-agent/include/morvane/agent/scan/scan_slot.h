// The scanner's single fair slot: one permit, granted to waiters in the
// order in which they began to wait. Waiting holds no thread: a waiter
// leaves a callback, which the grant calls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace morvane::agent {

class FairSlot {
 public:
  using Ticket = std::uint64_t;

  // Queues a waiter and answers its ticket. `granted` runs once the permit
  // is this waiter's: at once on this thread when the slot is free and
  // nobody waits, otherwise on the thread that releases the permit. It must
  // be short (post the real work elsewhere).
  Ticket acquire(std::function<void()> granted);
  // True when the waiter was still waiting: it is removed and will never be
  // granted. False once granted (its callback has run or is running).
  bool withdraw(Ticket ticket);
  // Gives the permit back; the longest waiter gets it.
  void release();

  bool held() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    Ticket ticket;
    std::function<void()> granted;
  };
  mutable std::mutex mutex_;
  bool held_ = false;
  Ticket next_ticket_ = 1;
  std::deque<Waiter> waiters_;
};

}  // namespace morvane::agent
