// The outside programs behind the service operations (systemctl, useradd),
// shared by installation, removal and the state query.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/program/service.h"

namespace morvane::agent {

struct ToolRun {
  bool timed_out = false;
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
  std::string program;  // as the host names it, for messages
};

// Runs `program` (a path, or a name found in the host's search path) with
// `words`; an error only when it cannot be started or waited for.
AgentResult<ToolRun> run_tool(const ServiceHost& host, const std::string& program, std::vector<std::string> words,
                              std::optional<std::chrono::milliseconds> time_limit);

// `what` failed, with the first line of the tool's error output as the cause.
AgentError tool_failure(std::string what, const ToolRun& run);

// systemctl [--user] words...; with `check`, a non-zero exit is an error.
AgentResult<ToolRun> run_systemctl(const ServiceHost& host, bool user, std::vector<std::string> words,
                                   std::optional<std::chrono::milliseconds> time_limit, bool check = true);

// The unit's ActiveState as `systemctl is-active` prints it.
AgentResult<std::string> service_active_state(const ServiceHost& host, bool user);
bool is_stopped_state(std::string_view active_state);

// Stops the service when it runs and waits until it has stopped, at most
// host.stop_wait: systemd kills it after TimeoutStopSec.
AgentResult<void> wait_for_service_stop(const ServiceHost& host, bool user);
// The same for a service known to run: no first look at its state.
AgentResult<void> stop_running_service(const ServiceHost& host, bool user);

}  // namespace morvane::agent
