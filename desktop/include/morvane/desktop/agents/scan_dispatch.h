// Delivery of queued scan commands to one agent. A scan command is the
// console's durable request that an agent rescan one of its published
// folders in a refresh mode: an `agent_commands` row of kind 'scan' that
// stays 'pending' until the agent answers it. The remote scan commands try a
// pass right after queueing one, the agent refresh after every successful
// refresh, so a command queued while the agent was away goes out once it
// answers again.
//
// A pass sends the agent's pending commands one at a time, oldest first
// (ties by command id), with the command id as the request id so that the
// agent recognises a command it receives twice. Each receipt settles its
// command ('completed' or 'failed'), adds one "scan_request" event and the
// call's message sizes to the agent's traffic. A call status of the kind
// that will fail again settles the command as 'failed'; any other status
// ends the pass and leaves the command and every later one pending, in
// order, for the next pass.
//
// A command the user cancels while its TriggerScan is on the way (the
// cancel marks it 'failed' with "cancelled by user") is followed by a
// CancelScan of its folder, and nothing else is recorded for it.
//
// controller.sqlite is opened anew for each step and closed before the next
// call, so no connection is held while the agent is waited for. Passes for
// the same agent may overlap: each re-checks a command just before sending
// it. Everything here blocks: run it where blocking is allowed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "morvane/base/time/clock.h"
#include "morvane/desktop/agents/agent_control_client.h"

namespace morvane::desktop {

inline constexpr std::string_view kCancelledByUser = "cancelled by user";

// Whether a failed TriggerScan settles its command as 'failed' (the same
// request would fail again): InvalidArgument, NotFound, AlreadyExists,
// PermissionDenied, FailedPrecondition, OutOfRange, Unimplemented,
// Unauthenticated. Every other code leaves it pending.
bool status_settles_scan_command(grpc::StatusCode code);

// How an event names a command's refresh mode: "scan", "thumbnail refresh",
// "metadata refresh", "fingerprint refresh", "full refresh"; "scan" for a
// word the refresh mode reader refuses.
std::string_view scan_mode_event_text(std::string_view mode);

// CancelScan on the client's connection: the agent's receipt or the call's
// status (Unknown "Service was not ready: ..." when the connection is gone).
AgentAnswer<pb::CommandReceipt> send_cancel_scan(AgentControlClient& client, const pb::ScanRequest& request);

struct DispatchClocks {
  const base::WallClock& wall = base::system_wall_clock();
  const base::Clock& steady = base::steady_clock();
};

// One pass over the pending scan commands of `agent_id`, sent under
// `console_id` on `client` (a connection to that agent opened by the
// caller). Fails, ending the pass, with: a database text (SQLite's words;
// "Query returned no rows" when a command's row vanished meanwhile); the
// status text of a call that leaves its command pending or of a failed
// CancelScan follow-up; "agent returned receipt <id> for command <id>" when
// the receipt answers another request. Commands already handled keep their
// outcome.
std::expected<void, std::string> dispatch_scan_commands(const std::filesystem::path& data_folder,
                                                        std::string_view agent_id, std::string_view console_id,
                                                        AgentControlClient& client, const DispatchClocks& clocks = {});

}  // namespace morvane::desktop
