// The pause gate, the work-slot gate and the fast-mode switch.
#include "morvane/catalog/scan_control/scan_control.h"

#include <chrono>
#include <thread>

#include "morvane/catalog/scan_control/scan_timing.h"

namespace morvane::catalog {

namespace {
// Process-wide switch, read at every gate check. Relaxed ordering is enough because it only picks
// which limit applies.
std::atomic<bool> g_fast_mode{false};
// This thread's snapshot of the switch, taken at its latest pause check, so the thread keeps one
// mode between checks.
thread_local bool t_normal_mode = true;
}  // namespace

void set_fast_mode(bool on) { g_fast_mode.store(on, std::memory_order_relaxed); }
bool fast_mode() { return g_fast_mode.load(std::memory_order_relaxed); }
bool thread_normal_mode() { return t_normal_mode; }

// The mode snapshot is refreshed before the pause test, so it updates even when not paused. While
// paused it polls every 250 ms, stops early on either cancel flag or on the thread's scan cancel,
// and records the wait as a Paused span.
void wait_while_paused(const std::atomic<bool>& pause, const std::atomic<bool>& cancel) {
  t_normal_mode = !fast_mode();
  if (!pause.load(std::memory_order_relaxed)) return;
  TimingSpan span = start_timing_span(TimingStage::Paused);
  while (pause.load(std::memory_order_relaxed) && !cancel.load(std::memory_order_relaxed)) {
    if (scan_cancel_requested()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  span.end();
}

// A null flag reads as a static false atomic, so a missing pause flag never blocks and a missing
// cancel flag never cancels.
void wait_while_paused(const PauseFlag& pause, const CancelFlag& cancel) {
  static const std::atomic<bool> kClear{false};
  wait_while_paused(pause ? *pause : kClear, cancel ? *cancel : kClear);
}

std::uint32_t WorkSlots::in_work() const {
  std::lock_guard lock(mutex_);
  return in_work_;
}

// The limit is re-read on every pass, and the 100 ms timed wait notices a mode switch or a cancel
// even without a notify. Cancel returns nullopt even when a slot is free.
std::optional<WorkSlot> acquire_work_slot(WorkSlots& gate, const std::atomic<bool>& cancel) {
  std::unique_lock lock(gate.mutex_);
  for (;;) {
    std::uint32_t limit = fast_mode() ? gate.fast_limit_ : gate.normal_limit_;
    if (gate.in_work_ < limit || cancel.load(std::memory_order_relaxed)) break;
    gate.changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
  gate.in_work_ += 1;
  return WorkSlot(&gate);
}

// The count never drops below zero. The notify comes after unlocking, so woken waiters can take
// the mutex at once.
void release_work_slot(WorkSlots& gate) {
  {
    std::lock_guard lock(gate.mutex_);
    if (gate.in_work_ > 0) gate.in_work_ -= 1;
  }
  gate.changed_.notify_all();
}

// Releases the slot this one holds before taking the other's, and leaves the other empty, so each
// slot is released exactly once.
WorkSlot& WorkSlot::operator=(WorkSlot&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void WorkSlot::release() {
  if (gate_ != nullptr) release_work_slot(*std::exchange(gate_, nullptr));
}

}  // namespace morvane::catalog
