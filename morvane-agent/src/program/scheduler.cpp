/*
 * Periodically queues scans for folders whose scan interval has passed. spawn_scan_scheduler
 * creates a shared SchedulerTask that runs a first pass at once, then re-arms itself on the timers
 * after every pass, so the period is counted from the end of each pass. The task lives only as
 * long as a timer callback holds it. run_scheduler_pass lists the folders, does nothing when
 * change tracking is off, and queues each folder scan_due accepts.
 */
#include "morvane/agent/program/scheduler.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "morvane/agent/events/event_log.h"
#include "morvane/agent/settings/agent_settings.h"

namespace morvane::agent {

namespace {

// A missing or negative time counts as 0, e.g. -5 becomes 0.
std::uint64_t non_negative(const std::optional<std::int64_t>& secs) {
  return secs && *secs > 0 ? static_cast<std::uint64_t>(*secs) : 0;
}

struct SchedulerTask : std::enable_shared_from_this<SchedulerTask> {
  SchedulerTask(AgentStore store_in, Scanner scanner_in, base::Timers& timers_in, SchedulerOptions options_in)
      : store(std::move(store_in)), scanner(std::move(scanner_in)), timers(&timers_in), options(std::move(options_in)) {}

  AgentStore store;
  Scanner scanner;
  // Not owned: the task calls it again after every pass, so the timers must exist while a callback
  // is pending.
  base::Timers* timers;
  SchedulerOptions options;

  void schedule(std::chrono::steady_clock::duration delay) {
    // The timer holds the task; once the timers shut down the pending
    // callback is dropped and the task with it.
    timers->after(delay, [self = shared_from_this()] { self->pass(); });
  }

  void pass() {
    auto queued = run_scheduler_pass(store, scanner);
    if (options.after_pass) options.after_pass(queued);
    // Counted from the end of the pass.
    schedule(options.period);
  }
};

}  // namespace

// After a cancel, a full interval must pass on the steady clock first; a steady_now before
// cancelled_at counts as 0 elapsed. Example: interval 3600, last scan 1000, processed 1500 gives
// due 5100, so now 5000 is not due. A sum that would overflow saturates to the maximum, and an
// interval of 0 is due at once.
bool scan_due(const AgentFolder& folder, std::int64_t now_secs,
              std::optional<std::chrono::steady_clock::time_point> cancelled_at,
              std::chrono::steady_clock::time_point steady_now) {
  const std::uint64_t interval = folder.scan_interval_seconds;
  if (cancelled_at) {
    const auto elapsed = steady_now > *cancelled_at
                             ? std::chrono::duration_cast<std::chrono::seconds>(steady_now - *cancelled_at).count()
                             : 0;
    if (static_cast<std::uint64_t>(elapsed) < interval) return false;
  }
  const std::uint64_t base = std::max(non_negative(folder.source.last_scanned_at), non_negative(folder.processed_at));
  const std::uint64_t due =
      base > std::numeric_limits<std::uint64_t>::max() - interval ? std::numeric_limits<std::uint64_t>::max()
                                                                   : base + interval;
  const std::uint64_t now = now_secs > 0 ? static_cast<std::uint64_t>(now_secs) : 0;
  return due <= now;
}

std::vector<std::string> run_scheduler_pass(const AgentStore& store, const Scanner& scanner) {
  auto folders = list_agent_folders(store);
  if (!folders) {
    // The error's text stays out of the event: it may name paths.
    log_event(store.events(), "warn", "scheduler_catalog_unavailable", {{"operation", "list_folders"}});
    return {};
  }
  const auto settings = load_processing_settings(store.agent_path);
  // When the settings cannot be loaded, change tracking counts as on.
  const bool change_tracking = settings ? settings->change_tracking : true;
  const std::int64_t now = store.now_secs();
  if (!change_tracking) return {};

  std::vector<std::string> queued;
  for (const AgentFolder& folder : *folders) {
    // The steady clock is read again for each folder, so a long list is judged against current
    // times.
    const auto cancelled = last_cancelled_at(scanner, folder.folder_id);
    if (!scan_due(folder, now, cancelled, store.steady_clock().now())) continue;
    // queue_scan leaves a folder whose scan is queued or running alone.
    (void)queue_scan(scanner, folder.folder_id, kScheduledTrigger);
    queued.push_back(folder.folder_id);
  }
  return queued;
}

void spawn_scan_scheduler(AgentStore store, Scanner scanner, base::Timers& timers, SchedulerOptions options) {
  auto task = std::make_shared<SchedulerTask>(std::move(store), std::move(scanner), timers, std::move(options));
  task->schedule(std::chrono::steady_clock::duration::zero());
}

}  // namespace morvane::agent
