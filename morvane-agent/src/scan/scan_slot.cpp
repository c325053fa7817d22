/*
 * A single permit handed out in ticket order. acquire either takes a free permit and runs its
 * callback at once, or queues the callback behind earlier waiters. release either passes the
 * permit to the front waiter's callback or frees it when no one waits. Callbacks always run
 * outside the mutex, so they may call back into the slot.
 */
#include "morvane/agent/scan/scan_slot.h"

#include <algorithm>
#include <utility>

namespace morvane::agent {

FairSlot::Ticket FairSlot::acquire(std::function<void()> granted) {
  Ticket ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    // A free permit is still queued for while others wait, so a new arrival never jumps the queue.
    if (held_ || !waiters_.empty()) {
      waiters_.push_back(Waiter{ticket, std::move(granted)});
      return ticket;
    }
    held_ = true;
  }
  if (granted) granted();
  return ticket;
}

bool FairSlot::withdraw(Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
  // False means the ticket was already granted or was never queued.
  if (found == waiters_.end()) return false;
  waiters_.erase(found);
  return true;
}

void FairSlot::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front().granted);
    waiters_.pop_front();
  }
  // The permit passes straight to the next waiter: it is never free in
  // between, so no later arrival can overtake.
  if (next) next();
}

bool FairSlot::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t FairSlot::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace morvane::agent
