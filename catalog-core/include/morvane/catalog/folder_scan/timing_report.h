// The scan-timing log: while a folder scan runs, a reporter thread drains the
// process-wide timing state (scan_timing.h) once per interval, and once more
// when the scan ends, into one JSON line of logs/scan-timing.jsonl in the
// agent's data directory. The file is rotated to scan-timing.1.jsonl when it
// has grown beyond 50 MiB; only those two generations exist.
//
// Timing is best effort: nothing here fails its caller, and nothing is
// drained or written while the timing switch is off. The reporter takes the
// timing mutexes one at a time and only to move data; serialising and file
// access happen outside them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "morvane/base/process/env.h"
#include "morvane/catalog/scan_control/scan_timing.h"

namespace morvane::catalog {

// Rotation happens once the log is larger than this.
inline constexpr std::uint64_t kScanTimingLogLimit = 52'428'800;
inline constexpr std::uint64_t kDefaultTimingIntervalSecs = 30;

struct TimingReporterContext {
  std::filesystem::path data_dir;      // the log goes to data_dir/logs
  std::filesystem::path catalog_path;  // its -wal file's size is reported
  std::string folder_id;               // written as text
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint64_t interval_secs = kDefaultTimingIntervalSecs;
  // The timing state to drain and the clock that measures intervals; the
  // process's own when null (tests bring theirs).
  ScanTiming* timing = nullptr;
  const base::Clock* clock = nullptr;
};

// MORVANE_SCAN_TIMING_SECS: an unsigned decimal with an optional leading "+"
// that fits 64 bits, white space around it ignored; 0 means 1. Missing,
// empty or malformed: 30.
std::uint64_t scan_timing_interval_secs(const base::EnvLookup& env = base::process_env());

// The reporter thread's body: one line per interval while timing is on, one
// last line after `stop` is seen (within about a second of it being set).
void run_timing_reporter(TimingReporterContext context);

// Drains the timing state into one line and appends it to the log, rotating
// first when the log has passed its limit. Every failure is swallowed.
void write_scan_timing_report(const TimingReporterContext& context,
                              std::chrono::steady_clock::time_point interval_start);

// The line itself (without its line feed), draining the timing state; the
// part of write_scan_timing_report that touches no file.
std::string make_scan_timing_line(const TimingReporterContext& context,
                                  std::chrono::steady_clock::time_point interval_start);

// Starts run_timing_reporter on a thread of its own and, when destroyed,
// sets the stop flag and waits for the last line. For the callers that run
// a folder scan themselves (the scan driver, the scan benchmark, tests).
class TimingReporterThread {
 public:
  explicit TimingReporterThread(TimingReporterContext context);
  TimingReporterThread(const TimingReporterThread&) = delete;
  TimingReporterThread& operator=(const TimingReporterThread&) = delete;
  ~TimingReporterThread();
  // Stops and waits now (the destructor then does nothing).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::catalog
