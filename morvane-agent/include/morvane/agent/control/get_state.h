// GetState: who the agent is, how it is set up and how far its databases
// have come, in one AgentState answer.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <string>
#include <string_view>

#include "morvane/agent/consoles/consoles.h"
#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/agent/program/agent_version.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

class Scanner;

inline constexpr std::string_view kAgentOs = "linux";

// What the computer says of itself: the processor architecture as uname
// names it ("x86_64") and the host name as gethostname gives it (invalid
// UTF-8 replaced); either is "" when it cannot be read.
struct HostFacts {
  std::string architecture;
  std::string hostname;
};
HostFacts read_host_facts();

// Every field of the answer, read afresh: identity, thumbnail settings and
// catalogue version, the published folders and the first one scanning
// ("idle" without a scanner), both databases' migration summaries, the
// switches, the Bin folders (the agent's own Bin: "custom", the stored
// folders, and `default_bin_path` as the default), the synchronised tables
// and the caller's own traffic counters. The first failing read is the
// failure; an unreadable host name is not one. Only reads; takes no lock.
AgentResult<protocol::pb::AgentState> collect_agent_state(const AgentStore& store, const Scanner* scanner,
                                                          const ConsoleTraffic& counters,
                                                          std::string_view default_bin_path);

// The gate, then collect_agent_state with the counters the gate read; a
// failure is Internal with its text. known_data_version is not read: every
// caller gets the whole answer.
std::expected<protocol::pb::AgentState, grpc::Status> get_state_body(const ControlService& service,
                                                                     const GateCall& call,
                                                                     const protocol::pb::StateRequest& request);

}  // namespace morvane::agent
