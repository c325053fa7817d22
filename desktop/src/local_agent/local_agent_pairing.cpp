/*
 * Pairs the console with the agent on this computer. The steps run in order: install the service,
 * read the setup printed by local-setup, and wait until the endpoint accepts connections. Then any
 * other managed registration is cleared, and pair_agent is called with the setup values marked as
 * managed. The first failing step ends the call, and earlier steps are not undone.
 */
#include "morvane/desktop/local_agent/local_agent_pairing.h"

#include <optional>
#include <utility>

#include "morvane/desktop/agents/agent_pairing.h"
#include "morvane/desktop/local_agent/agent_program.h"
#include "morvane/desktop/local_agent/managed_agent.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

std::expected<RemoteAgent, std::string> pair_local_agent(AppState& state, const ProbeLimits& probe) {
  const auto data_dir = local_agent_data_dir();
  auto program = agent_program_path();
  if (!program) return std::unexpected(std::move(program.error()));
  if (auto installed = install_agent_service_elevated(*program, data_dir); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  auto setup = parse_agent_setup(*program, data_dir);
  if (!setup) return std::unexpected(std::move(setup.error()));
  // Pairing is attempted only once the endpoint has accepted a connection within the probe limits.
  if (auto listening = probe_agent_endpoint(setup->endpoint, data_dir, probe); !listening) {
    return std::unexpected(std::move(listening.error()));
  }

  // One managed registration at a time: another agent's goes before the
  // pairing; the same agent's row is left for the pairing to update.
  auto managed = managed_agent_id(state);
  if (!managed) return std::unexpected(std::move(managed.error()));
  if (*managed && **managed != setup->agent_id) {
    if (auto deleted = delete_agent_record(state, **managed); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }

  // The console name and connection kind are fixed values. managed = true marks the row that
  // managed_agent_id looks for afterwards.
  PairAgentRequest request;
  request.endpoint = setup->endpoint;
  request.pair_code = setup->pair_code;
  request.fingerprint = setup->fingerprint;
  request.console_name = std::string(kLocalConsoleName);
  request.connection_kind = std::string(kConnectionLocal);
  request.managed = true;
  return pair_agent(state, request);
}

}  // namespace morvane::desktop
