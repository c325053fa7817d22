// The scan scheduler: keeps every published folder rescanned at its own
// interval. A pass runs at once when the scheduler starts and then 30
// seconds after the end of each pass (not on a fixed beat), and queues with
// the trigger "scheduled" each folder whose interval has run out since the
// later of its last full listing and its last finished processing. With
// change tracking switched off it queues nothing; a folder whose scan ended
// cancelled is held back for one interval from that moment.
//
// It keeps nothing between passes; every failure stays inside its pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/base/executor/executor.h"

namespace morvane::agent {

inline constexpr std::chrono::seconds kSchedulerPeriod{30};
inline constexpr std::string_view kScheduledTrigger = "scheduled";

// Whether the folder is due now. `now_secs` is whole Unix seconds (0 before
// 1970); `cancelled_at` is when a scan of it last ended cancelled, on the
// same steady clock as `steady_now`.
bool scan_due(const AgentFolder& folder, std::int64_t now_secs,
              std::optional<std::chrono::steady_clock::time_point> cancelled_at,
              std::chrono::steady_clock::time_point steady_now);

// One pass: answers the folders it queued or found already queued (every
// due folder handed to queue_scan), in folder id order.
std::vector<std::string> run_scheduler_pass(const AgentStore& store, const Scanner& scanner);

struct SchedulerOptions {
  std::chrono::steady_clock::duration period = kSchedulerPeriod;
  // Called after each pass with what it handed to queue_scan; for tests.
  std::function<void(const std::vector<std::string>&)> after_pass;
};

// Starts the scheduler on `timers`: each pass runs where the timers run
// their callbacks (the executor's task pool). Nothing waits for it or stops
// it; it ends when the timers shut down. `timers` must outlive that.
void spawn_scan_scheduler(AgentStore store, Scanner scanner, base::Timers& timers, SchedulerOptions options = {});

}  // namespace morvane::agent
