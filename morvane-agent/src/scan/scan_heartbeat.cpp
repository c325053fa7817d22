/*
 * Periodically samples one folder scan's status and merges timing, rate, ETA, pause, cancellation
 * and in-flight file fields into that folder's stored status details. start_scan_heartbeat builds
 * a ScanHeartbeat, and schedule_tick arms a timer that posts heartbeat_tick to the blocking pool.
 * It re-arms after each tick that returns true, so the chain ends once the phase is final, the
 * scanner state is gone, or a newer scan owns the folder. HeartbeatMeter keeps the last seen
 * counters to measure stalls and the rate since the phase began. Ticks also warn once per slow
 * file and log throttled heartbeat events.
 */
#include "morvane/agent/scan/scan_heartbeat.h"

#include <cmath>
#include <limits>

#include "morvane/agent/events/event_log.h"

namespace morvane::agent {

namespace {

using Clock = std::chrono::steady_clock;

// Zero or negative durations give 0, so a clock read that went backwards cannot wrap to a huge
// unsigned count.
std::uint64_t whole_ms(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Final phases zero the rate, stop operation progress updates and end the tick chain.
bool is_final_for_heartbeat(std::string_view phase) {
  return phase == "cancelled" || phase == "failed" || phase == "idle" || phase == "done";
}

}  // namespace

HeartbeatReading HeartbeatMeter::observe(const ScanStatus& status, bool paused, Clock::time_point now) {
  // phase_started_ resets only on a phase change, while last_change_ resets on any counter change.
  // A phase that keeps counting is therefore never stalled.
  if (status.phase != phase_) phase_started_ = now;
  if (status.phase != phase_ || status.found != found_ || status.done != done_ || status.total != total_) {
    last_change_ = now;
    phase_ = status.phase;
    found_ = status.found;
    done_ = status.done;
    total_ = status.total;
  }
  const bool final_phase = is_final_for_heartbeat(status.phase);
  // While walking, progress is files found; in later phases it is files done.
  const std::uint64_t count = status.phase == "walking" ? status.found : status.done;
  const double in_phase = now > phase_started_ ? std::chrono::duration<double>(now - phase_started_).count() : 0.0;
  // The rate needs more than half a second in the phase. For example, 120 done 4 s into processing
  // gives 30 files/s; before 0.5 s the rate is 0, so no ETA is given.
  const double rate = in_phase > 0.5 ? static_cast<double>(count) / in_phase : 0.0;
  const Clock::duration unchanged = now > last_change_ ? now - last_change_ : Clock::duration::zero();
  const bool stalled = unchanged >= kStalledAfter;

  HeartbeatReading reading;
  reading.elapsed_ms = whole_ms(now - start_);
  reading.unchanged_ms = whole_ms(unchanged);
  reading.paused = paused;
  reading.files_per_second = final_phase || paused ? 0.0 : rate;
  // Example: total 1000, done 400, rate 30 gives ceil(600 / 30) = 20 s. When stalled, paused,
  // rateless or complete, there is no ETA, except in "done" where it is 0.
  if (status.done < status.total && rate > 0 && !stalled && !paused) {
    const double eta = std::ceil(static_cast<double>(status.total - status.done) / rate);
    // An ETA at or past the uint64 maximum saturates rather than being cast out of range.
    reading.eta_seconds = eta >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(eta);
  } else if (status.phase == "done") {
    reading.eta_seconds = 0;
  }
  // A reason is always set, even alongside an ETA; the first matching case wins: paused, unknown
  // total, stalled, otherwise still collecting a rate.
  if (paused) {
    reading.eta_reason = "Paused";
  } else if (status.total == 0) {
    reading.eta_reason = "Total work is still being determined";
  } else if (stalled) {
    reading.eta_reason = "Waiting for current work to finish";
  } else {
    reading.eta_reason = "Collecting a processing rate";
  }
  return reading;
}

bool heartbeat_tick(const Scanner& scanner, ScanHeartbeat& hb) {
  ScannerState& s = scanner.state();
  // The pause flag is read before the supersession check and is reported even if the phase is
  // final.
  const bool paused = scan_pause_gate(scanner, hb.folder_id)->load();
  {
    std::lock_guard lock(s.activities_mutex);
    // A different cancel flag in the folder's activity marks a newer scan. With no activity entry,
    // the tick still proceeds.
    if (auto found = s.activities.find(hb.folder_id); found != s.activities.end() && found->second.cancel != hb.cancel) {
      return false;  // a newer scan of the folder has its own heartbeat
    }
  }
  auto rows = catalog::in_flight_file_rows(*hb.in_flight);
  catalog::sort_in_flight_rows(rows);
  const ScanStatus status = get_scan_status(scanner, hb.folder_id);
  const bool final_phase = is_final_for_heartbeat(status.phase);
  const Clock::time_point now = s.store.steady_clock().now();
  const HeartbeatReading reading = hb.meter.observe(status, paused, now);

  nlohmann::json keys = nlohmann::json::object();
  keys["updatedAtMs"] = base::unix_ms_of(*s.store.shared->clocks.wall);
  keys["elapsedMs"] = reading.elapsed_ms;
  keys["unchangedMs"] = reading.unchanged_ms;
  keys["filesPerSecond"] = reading.files_per_second;
  keys["etaSeconds"] = reading.eta_seconds ? nlohmann::json(*reading.eta_seconds) : nlohmann::json(nullptr);
  keys["etaReason"] = reading.eta_reason;
  keys["paused"] = reading.paused;
  // Operation progress is pushed only while the scan runs; a total of 0 is sent as unknown.
  if (!final_phase) {
    std::lock_guard lock(s.operations_mutex);
    if (auto found = s.operations.find(hb.folder_id); found != s.operations.end()) {
      const std::uint64_t count = status.phase == "walking" ? status.found : status.done;
      s.registry->update_operation_progress(found->second.id(), status.phase, count,
                                            status.total == 0 ? std::nullopt : std::optional(status.total));
      keys["operationId"] = found->second.id();
    }
  }
  // Cancellation is never reported as requested once the phase is final.
  keys["cancellationRequested"] = hb.cancel->load() && !final_phase;
  nlohmann::json active = nlohmann::json::array();
  for (const auto& row : rows) {
    active.push_back({{"uuid", row.second},
                      {"path", row.path},
                      {"sizeBytes", row.size},
                      {"elapsedMs", row.elapsed_ms},
                      {"stage", row.activity},
                      {"skipping", row.skip_requested}});
  }
  keys["activeFiles"] = active;

  std::optional<nlohmann::json> stored;
  {
    std::lock_guard lock(s.statuses_mutex);
    // Heartbeat keys are merged over the existing details, so keys written by the progress sink
    // survive. Nothing is stored if the folder has no status entry.
    if (auto found = s.statuses.find(hb.folder_id); found != s.statuses.end()) {
      auto details = parse_details(found->second.details_json);
      for (auto& [key, value] : keys.items()) details[key] = value;
      found->second.details_json = details.dump();
      stored = std::move(details);
    }
  }

  // rows and active share an order, so active[i] is the JSON for rows[i].
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].elapsed_ms < static_cast<std::uint64_t>(kSlowFileAfter.count())) continue;
    // reported_slow makes each file's slow warning fire once per heartbeat.
    if (!hb.reported_slow.insert(rows[i].second).second) continue;
    log_event(s.store.events(), "warn", "scan_file_slow",
              {{"folder_id", hb.folder_id},
               {"file", active[i]},
               {"message", "File has taken over one minute; it can be skipped from Progress"}});
  }
  // Heartbeat events are rate limited by last_event, and carry the merged details when they were
  // stored, otherwise only the new keys.
  if (!final_phase && now - hb.last_event >= kHeartbeatEventInterval) {
    log_event(s.store.events(), "info", "scan_heartbeat",
              {{"folder_id", hb.folder_id},
               {"phase", status.phase},
               {"message", status.message},
               {"found", status.found},
               {"done", status.done},
               {"total", status.total},
               {"details", stored ? *stored : keys}});
    hb.last_event = now;
  }
  return !final_phase;
}

namespace {

// Only a weak pointer is held between ticks, so a pending timer does not keep ScannerState alive.
// Each tick re-locks it and stops if it is gone.
void schedule_tick(std::weak_ptr<ScannerState> weak, std::shared_ptr<ScanHeartbeat> hb) {
  auto state = weak.lock();
  if (!state) return;
  base::Executor& executor = *state->executor;
  (void)executor.timers().after(kHeartbeatTick, [weak, hb, &executor] {
    (void)executor.blocking().post([weak, hb] {
      auto alive = weak.lock();
      if (!alive) return;
      // A tick that returns false is not rescheduled, which ends the chain.
      if (heartbeat_tick(Scanner(alive), *hb)) schedule_tick(weak, hb);
    });
  });
}

}  // namespace

void start_scan_heartbeat(const Scanner& scanner, std::string folder_id, catalog::CancelFlag cancel,
                          std::shared_ptr<catalog::InFlightFiles> in_flight) {
  // The heartbeat's start time is the base for elapsed_ms in every reading.
  auto hb = std::make_shared<ScanHeartbeat>(std::move(folder_id), std::move(cancel), std::move(in_flight),
                                            scanner.store().steady_clock().now());
  schedule_tick(scanner.shared(), std::move(hb));
}

}  // namespace morvane::agent
