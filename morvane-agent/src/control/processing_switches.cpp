/*
 * Applies a console's processing switches to the stored settings and to the running agent. Under
 * one process-wide mutex, apply_processing_request loads the stored settings and overlays only the
 * switches the request names. When the result differs from what is stored, it saves and logs it.
 * It then pushes the result into the live scanner, scan timing and fast mode. set_processing_body
 * turns the protobuf's optional fields into RequestedSwitches behind the request gate and answers
 * with the resulting state. The change-tracking callback runs only when that switch actually
 * flips, and its failure is logged rather than returned.
 */
#include "morvane/agent/control/processing_switches.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/settings/processing_switches.h"
#include "morvane/catalog/scan_control/scan_control.h"
#include "morvane/catalog/scan_control/scan_timing.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// The console's requests and the web console's share this, so a change
// made between another call's read and write is never overwritten.
std::mutex& switches_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A switch the request leaves unset keeps its stored value. For example, a request giving only
// fast_mode=true against stored paused=true, fast_mode=false yields paused=true, fast_mode=true.
ProcessingSettings merged(ProcessingSettings stored, const RequestedSwitches& requested) {
  stored.processing_paused = requested.paused.value_or(stored.processing_paused);
  stored.dino_enabled = requested.dino_enabled.value_or(stored.dino_enabled);
  stored.timing_logs = requested.timing_logs.value_or(stored.timing_logs);
  stored.fast_mode = requested.fast_mode.value_or(stored.fast_mode);
  stored.change_tracking = requested.change_tracking.value_or(stored.change_tracking);
  return stored;
}

// The switch failing leaves the stored value as the intent that change
// tracking applies on its next round, so the request still succeeds; the
// failure is told where an operator looks.
void switch_change_tracking(const AgentStore& store, const ChangeTrackingSwitch& change_tracking, bool on) {
  // An empty callback is skipped, so only the stored value changes.
  if (!change_tracking) return;
  auto switched = change_tracking(on);
  if (switched) return;
  const std::string cause = switched.error().full_text();
  fmt::print(stderr, "change tracking could not switch: {}\n", cause);
  log_event(store.events(), "error", kChangeTrackingSwitchFailed, {{"change_tracking", on}, {"error", cause}});
}

}  // namespace

AgentResult<ProcessingSettings> apply_processing_request(const AgentStore& store, const LiveSwitches& live,
                                                         const RequestedSwitches& requested) {
  // The lock covers load, save and live application. Two concurrent requests therefore apply one
  // after the other, and the live state follows the last save.
  std::lock_guard lock(switches_mutex());
  auto stored = load_processing_settings(store.agent_path);
  // A failed load returns before anything is saved or applied.
  if (!stored) return std::unexpected(std::move(stored.error()));
  const ProcessingSettings next = merged(*stored, requested);

  // Only a real change is saved and logged, so repeating the same request writes nothing.
  if (next != *stored) {
    if (auto saved = save_processing_settings(store, next); !saved) return std::unexpected(std::move(saved.error()));
    // The live switch runs only when change tracking flips, and only after the save has succeeded,
    // so the stored intent is already in place if the switch fails.
    if (next.change_tracking != stored->change_tracking)
      switch_change_tracking(store, live.change_tracking, next.change_tracking);
    log_event(store.events(), "info", "processing_settings_changed",
              {{"paused", next.processing_paused},
               {"dino_enabled", next.dino_enabled},
               {"timing_logs", next.timing_logs},
               {"fast_mode", next.fast_mode}});
  }

  // Applied on every request, so an unchanged request still repairs the
  // live state from the stored switches.
  if (live.scanner != nullptr) set_processing_paused(*live.scanner, next.processing_paused);
  // Whether timing logs are on is decided by scan_timing_wanted from the switch and the
  // environment. A caller-given env takes the place of the process environment.
  catalog::set_scan_timing_enabled(
      catalog::scan_timing_wanted(next.timing_logs, live.env != nullptr ? *live.env : base::process_env()));
  catalog::set_fast_mode(next.fast_mode);
  return next;
}

// Copies all five switches, change tracking included, into the reply message.
pb::ProcessingState processing_state(const ProcessingSettings& settings) {
  pb::ProcessingState state;
  state.set_paused(settings.processing_paused);
  state.set_dino_enabled(settings.dino_enabled);
  state.set_timing_logs(settings.timing_logs);
  state.set_fast_mode(settings.fast_mode);
  state.set_change_tracking(settings.change_tracking);
  return state;
}

std::expected<pb::ProcessingState, grpc::Status> set_processing_body(const ControlService& service,
                                                                      const GateCall& call,
                                                                      const ChangeTrackingSwitch& change_tracking,
                                                                      const pb::ProcessingRequest& request) {
  return run_gated(service, call, request,
                   [&](const ConsoleTraffic&) -> std::expected<pb::ProcessingState, grpc::Status> {
                     // A field absent from the request becomes nullopt, so merged keeps the stored
                     // value. A present false is a real request to turn that switch off.
                     const auto given = [](bool has, bool value) { return has ? std::optional(value) : std::nullopt; };
                     const RequestedSwitches requested{
                         .paused = given(request.has_paused(), request.paused()),
                         .dino_enabled = given(request.has_dino_enabled(), request.dino_enabled()),
                         .timing_logs = given(request.has_timing_logs(), request.timing_logs()),
                         .fast_mode = given(request.has_fast_mode(), request.fast_mode()),
                         .change_tracking = given(request.has_change_tracking(), request.change_tracking()),
                     };
                     // env is left null here, so scan timing is judged against the process
                     // environment.
                     const LiveSwitches live{.scanner = service.scanner.get(), .change_tracking = change_tracking};
                     auto applied = apply_processing_request(service.store, live, requested);
                     // Any load or save failure reaches the console as INTERNAL with the error's
                     // message.
                     if (!applied) return std::unexpected(internal_status(applied.error()));
                     return processing_state(*applied);
                   });
}

}  // namespace morvane::agent
