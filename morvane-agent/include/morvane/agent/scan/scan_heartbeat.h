// The heartbeat of one queued scan: twice a second it measures the rate,
// estimates the time left, lists the files in work and writes all of it
// into the folder's live status details; it keeps the scan's operation
// moving, reports files in work for over a minute and logs a line every
// 30 s. It ends on the first tick that sees a final phase, or when a newer
// scan of the folder owns the folder's activity.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/agent/scan/scanner.h"

namespace morvane::agent {

inline constexpr std::chrono::milliseconds kHeartbeatTick{500};
inline constexpr std::chrono::seconds kHeartbeatEventInterval{30};
inline constexpr std::chrono::seconds kStalledAfter{60};
inline constexpr std::chrono::milliseconds kSlowFileAfter{60000};

// The measured keys of one tick.
struct HeartbeatReading {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t unchanged_ms = 0;
  double files_per_second = 0;
  std::optional<std::uint64_t> eta_seconds;
  std::string eta_reason;
  bool paused = false;
};

// The clocks of the rate and the estimate: the phase clock restarts when the
// phase text changes, the change clock whenever the phase or a counter
// changes.
class HeartbeatMeter {
 public:
  explicit HeartbeatMeter(std::chrono::steady_clock::time_point start)
      : start_(start), phase_started_(start), last_change_(start) {}
  HeartbeatReading observe(const ScanStatus& status, bool paused, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point phase_started_;
  std::chrono::steady_clock::time_point last_change_;
  std::string phase_;
  std::uint64_t found_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

// One scan's heartbeat memory.
struct ScanHeartbeat {
  ScanHeartbeat(std::string folder, catalog::CancelFlag cancel_flag,
                std::shared_ptr<catalog::InFlightFiles> files, std::chrono::steady_clock::time_point start)
      : folder_id(std::move(folder)),
        cancel(std::move(cancel_flag)),
        in_flight(std::move(files)),
        meter(start),
        last_event(start - kHeartbeatEventInterval) {}

  std::string folder_id;
  catalog::CancelFlag cancel;
  std::shared_ptr<catalog::InFlightFiles> in_flight;
  HeartbeatMeter meter;
  std::chrono::steady_clock::time_point last_event;
  std::set<std::string> reported_slow;
};

// One tick's body at the store's steady clock's now; false when the
// heartbeat ends.
bool heartbeat_tick(const Scanner& scanner, ScanHeartbeat& heartbeat);

// Started by enqueue_scan only: a tick every 500 ms on the executor's
// timers, the body on the blocking pool.
void start_scan_heartbeat(const Scanner& scanner, std::string folder_id, catalog::CancelFlag cancel,
                          std::shared_ptr<catalog::InFlightFiles> in_flight);

}  // namespace morvane::agent
