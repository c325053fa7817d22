// SetProcessing: a console turns the agent's five processing switches on or
// off. The merged switches are stored first and then applied to the running
// agent: the processing pause, the scan timing and fast-mode switches, and
// change tracking through the switch it installs once it runs.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <functional>
#include <optional>

#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/base/process/env.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

// Starts or stops change tracking; installed once change tracking runs, and
// empty before (only the stored value changes then).
using ChangeTrackingSwitch = std::function<AgentResult<void>(bool on)>;

// Each switch as the request gives it; none keeps the stored value.
struct RequestedSwitches {
  std::optional<bool> paused;
  std::optional<bool> dino_enabled;
  std::optional<bool> timing_logs;
  std::optional<bool> fast_mode;
  std::optional<bool> change_tracking;
};

// What the switches act on in the running agent.
struct LiveSwitches {
  // Its pause flag and the operations' global pause; none where no scans run.
  const Scanner* scanner = nullptr;
  ChangeTrackingSwitch change_tracking;
  // Read for MORVANE_SCAN_TIMING; the process's own when null.
  const base::EnvLookup* env = nullptr;
};

inline constexpr std::string_view kChangeTrackingSwitchFailed = "change_tracking_switch_failed";

// Merges the request into the stored switches. When any differs, stores all
// five, switches change tracking when its value changed and logs
// processing_settings_changed; a failing change-tracking switch keeps the
// stored value and the success, and is told on standard error and as the
// error event kChangeTrackingSwitchFailed with its causes. In every case the
// pause, scan timing and fast mode are applied again. Calls in this process
// run one at a time, so no request overwrites another's switches with stale
// values. A failed read or write changes nothing live.
AgentResult<ProcessingSettings> apply_processing_request(const AgentStore& store, const LiveSwitches& live,
                                                         const RequestedSwitches& requested);

// The switches as consoles see them.
protocol::pb::ProcessingState processing_state(const ProcessingSettings& settings);

// After the gate: the merged switches; failures are Internal with their own
// message.
std::expected<protocol::pb::ProcessingState, grpc::Status> set_processing_body(
    const ControlService& service, const GateCall& call, const ChangeTrackingSwitch& change_tracking,
    const protocol::pb::ProcessingRequest& request);

}  // namespace morvane::agent
