/*
 * Installs, removes and repairs the local agent. Installing is pairing alone. Removal uninstalls
 * the service when the program is found, then deletes the managed registration. Repair first
 * requires the program, then attempts removal; if removal fails it writes a warning and still
 * deletes the registration before pairing again.
 */
#include "morvane/desktop/local_agent/local_agent_install.h"

#include <utility>

#include "morvane/desktop/agents/agent_pairing.h"
#include "morvane/desktop/local_agent/agent_program.h"
#include "morvane/desktop/local_agent/local_agent_pairing.h"
#include "morvane/desktop/local_agent/managed_agent.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace {

// Drops the managed registration, if any, and its key file.
std::expected<void, std::string> delete_managed_registration(AppState& state) {
  auto managed = managed_agent_id(state);
  if (!managed) return std::unexpected(std::move(managed.error()));
  // Having no managed row counts as success, so removal can be repeated.
  if (!*managed) return {};
  return delete_agent_record(state, **managed);
}

}  // namespace

std::expected<void, std::string> remove_local_agent(AppState& state) {
  const auto data_dir = local_agent_data_dir();
  // Without the program there is no service of ours to remove.
  if (auto program = agent_program_path()) {
    if (auto removed = uninstall_agent_service_elevated(*program, data_dir); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  return delete_managed_registration(state);
}

std::expected<RemoteAgent, std::string> install_local_agent(AppState& state, const ProbeLimits& probe) {
  return pair_local_agent(state, probe);
}

std::expected<RemoteAgent, std::string> repair_local_agent(AppState& state, std::ostream& warnings,
                                                           const ProbeLimits& probe) {
  // The program is checked first, so repair fails before removing anything when pairing could not
  // follow.
  if (auto program = agent_program_path(); !program) return std::unexpected(std::move(program.error()));
  // A failed uninstall returns before remove_local_agent deletes the registration. Repair only
  // warns about it, then drops the registration itself.
  if (auto removed = remove_local_agent(state); !removed) {
    warnings << kRemovalWarningPrefix << removed.error() << '\n' << std::flush;
    if (auto dropped = delete_managed_registration(state); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
  }
  return pair_local_agent(state, probe);
}

}  // namespace morvane::desktop
