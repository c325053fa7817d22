// How a running scan is paused and throttled: the pause gate, the work-slot
// gate that limits the files in work, and the process-wide fast-mode switch.
// Flags are single-byte atomics read without locks; every wait is bounded
// (250 ms pause steps, 100 ms slot waits) so cancellation is always noticed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {

// Owned by the agent's operations registry; true while processing is paused.
using PauseFlag = std::shared_ptr<std::atomic<bool>>;

// Fast mode: the engine admits more files at once. Set when the scanner
// starts and whenever the processing settings change.
void set_fast_mode(bool on);
bool fast_mode();
// The inverse of fast mode, as the calling thread last copied it at a pause
// check (wait_while_paused copies it on every call).
bool thread_normal_mode();

// Returns once the scan is not paused: while `pause` is set and neither
// `cancel` nor the calling thread's scan context asks to stop, sleeps 250 ms
// and looks again. The wait is timed as the stage "paused". Never fails; the
// caller notices a cancellation at its next check.
void wait_while_paused(const std::atomic<bool>& pause, const std::atomic<bool>& cancel);
void wait_while_paused(const PauseFlag& pause, const CancelFlag& cancel);

class WorkSlot;
class WorkSlots;
std::optional<WorkSlot> acquire_work_slot(WorkSlots& gate, const std::atomic<bool>& cancel);
void release_work_slot(WorkSlots& gate);

// Limits the files in work. The limits are fixed at creation; the fast-mode
// limit applies while fast mode is on.
class WorkSlots {
 public:
  WorkSlots(std::uint32_t normal_limit, std::uint32_t fast_limit) : normal_limit_(normal_limit), fast_limit_(fast_limit) {}
  std::uint32_t in_work() const;

 private:
  friend class WorkSlot;
  friend std::optional<WorkSlot> acquire_work_slot(WorkSlots& gate, const std::atomic<bool>& cancel);
  friend void release_work_slot(WorkSlots& gate);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t in_work_ = 0;
  const std::uint32_t normal_limit_;
  const std::uint32_t fast_limit_;
};

// One taken slot; releasing it (release() or destruction) gives it back once.
class WorkSlot {
 public:
  WorkSlot(WorkSlot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  WorkSlot& operator=(WorkSlot&& other) noexcept;
  WorkSlot(const WorkSlot&) = delete;
  WorkSlot& operator=(const WorkSlot&) = delete;
  ~WorkSlot() { release(); }
  void release();

 private:
  friend std::optional<WorkSlot> acquire_work_slot(WorkSlots& gate, const std::atomic<bool>& cancel);
  explicit WorkSlot(WorkSlots* gate) : gate_(gate) {}
  WorkSlots* gate_;
};

// Waits (in rounds of at most 100 ms, re-reading the mode each round) until a
// file may start; nullopt when `cancel` is set first.
std::optional<WorkSlot> acquire_work_slot(WorkSlots& gate, const std::atomic<bool>& cancel);
// Gives one slot back and wakes the waiters. WorkSlot calls it for you.
void release_work_slot(WorkSlots& gate);

}  // namespace morvane::catalog
