/*
 * Drives the periodic polling of paired agents through an AgentPolling bundle: data folder,
 * library folder, check function, after-check hook and wall clock. poll_due_agents finds the
 * agents whose next poll time has come, checks each, runs the hook and returns the reread list, or
 * nothing when none was due. The refresh functions check all agents, or one, on demand. Each
 * database read opens its own connection and closes it before any check runs.
 */
#include "morvane/desktop/agents/agent_polling.h"

#include <utility>

#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/agent_sync.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {
namespace {

// An agent is due once next_poll_at is at or before now. The earliest is checked first, and
// agent_id settles ties, so checks run in a fixed order.
constexpr std::string_view kSelectDue =
    "SELECT agent_id FROM agents WHERE next_poll_at<=?1 ORDER BY next_poll_at,agent_id";

// Every record, on a connection of its own that closes before answering.
std::expected<std::vector<RemoteAgent>, std::string> read_agents(const AgentPolling& polling) {
  auto db = open_controller_db(polling.data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  return list_agents(*db, polling.library_dir());
}

// Where a poll would give the queued safe deletions another try, since a
// reference copy out of reach before may be reachable now. Safe deletion
// does not exist yet, so there is nothing to rerun.
void rerun_queued_safe_deletions() {}

void check_each(const AgentPolling& polling, const std::vector<std::string>& ids) {
  // A failed check is in the agent's row; it stops nothing here.
  for (const std::string& id : ids) (void)polling.check(id);
}

}  // namespace

// An id that fails to read is returned as an error from the callback, and the whole call fails
// with its text.
std::expected<std::vector<std::string>, std::string> due_agent_ids(catalog::Database& db, std::int64_t now) {
  auto stmt = db.prepare(kSelectDue);
  if (!stmt) return std::unexpected(database_text(stmt.error()));
  stmt->bind(1, now);
  std::vector<std::string> ids;
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) -> catalog::CatalogResult<void> {
    auto id = row.get<std::string>(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
    return {};
  });
  if (!read) return std::unexpected(database_text(read.error()));
  return ids;
}

std::expected<std::optional<std::vector<RemoteAgent>>, std::string> poll_due_agents(const AgentPolling& polling) {
  std::vector<std::string> due;
  {
    // The block closes this connection before any check begins.
    auto db = open_controller_db(polling.data_folder);
    if (!db) return std::unexpected(std::move(db.error()));
    auto ids = due_agent_ids(*db, base::unix_secs_of(*polling.clock));
    if (!ids) return std::unexpected(std::move(ids.error()));
    due = std::move(*ids);
  }
  // An empty optional, rather than an empty list, tells the caller that nothing was due and no
  // list was reread.
  if (due.empty()) return std::optional<std::vector<RemoteAgent>>();

  check_each(polling, due);
  // after_checks may be empty, so it is tested before the call.
  if (polling.after_checks) polling.after_checks();

  auto agents = read_agents(polling);
  if (!agents) return std::unexpected(std::move(agents.error()));
  return std::optional(std::move(*agents));
}

// Ids come from a full list rather than due_agent_ids, so every agent is checked whatever its
// next_poll_at. That first list is dropped and read again after the checks.
std::expected<std::vector<RemoteAgent>, std::string> refresh_all_agents(const AgentPolling& polling) {
  std::vector<std::string> ids;
  {
    auto agents = read_agents(polling);
    if (!agents) return std::unexpected(std::move(agents.error()));
    for (const RemoteAgent& agent : *agents) ids.push_back(agent.id);
  }
  check_each(polling, ids);
  return read_agents(polling);
}

std::expected<RemoteAgent, std::string> refresh_one_agent(const AgentPolling& polling, std::string_view agent_id) {
  // Unlike the batch paths, a failed check here is returned to the caller.
  if (auto checked = polling.check(agent_id); !checked) return std::unexpected(std::move(checked.error()));
  auto agents = read_agents(polling);
  if (!agents) return std::unexpected(std::move(agents.error()));
  for (RemoteAgent& agent : *agents) {
    if (agent.id == agent_id) return std::move(agent);
  }
  return std::unexpected(std::string(kAgentNotFound));
}

// The lambdas capture state by reference, and clock keeps the address of the caller's clocks.wall,
// so the returned AgentPolling must not outlive either. library_dir is read from state on each
// call, so a changed library folder takes effect on the next poll.
AgentPolling app_agent_polling(AppState& state, const CheckClocks& clocks) {
  AgentPolling polling;
  polling.data_folder = state.data_dir;
  polling.library_dir = [&state] { return path_text(read_library_paths(state).folder); };
  polling.check = [&state, clocks](std::string_view agent_id) { return check_paired_agent(state, agent_id, clocks); };
  polling.after_checks = rerun_queued_safe_deletions;
  polling.clock = &clocks.wall;
  return polling;
}

}  // namespace morvane::desktop
