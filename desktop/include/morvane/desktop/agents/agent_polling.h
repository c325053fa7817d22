// Bringing the desktop's picture of its paired agents up to date: the poll
// that checks the agents whose next check has come, and the refreshes that
// check every agent, or one, at the user's request. Each answers the agent
// records read afresh after its checks.
//
// The schedule is the `next_poll_at` column of `agents` and nothing else:
// every check moves it (300 s after a success, a growing back-off after a
// failure), start-up sets it to 0, and the poll only reads it. No timer and
// no flag lives in memory, so overlapping calls may check one agent twice;
// the later outcome stands.
//
// A failed check of one agent never fails a poll or a refresh of all: its
// outcome is in the agent's row, which the answered list shows. Checks run
// one after another, and no database connection is held during a check.
//
// Everything here blocks (checks reach agents over the network, SQLite
// waits up to its busy timeout): run it where blocking is allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/base/time/clock.h"
#include "morvane/catalog/database/database.h"
#include "morvane/desktop/agents/agent_check.h"
#include "morvane/desktop/agents/agent_list.h"

namespace morvane::desktop {

struct AppState;

inline constexpr std::string_view kAgentNotFound = "agent not found";

// One check of one agent: success, or the text of a failure of the check's
// own bookkeeping.
using AgentCheck = std::function<std::expected<void, std::string>(std::string_view agent_id)>;

struct AgentPolling {
  std::filesystem::path data_folder;  // where controller.sqlite lives
  // The current library's folder as attachments store it (path_text), read
  // afresh for each list.
  std::function<std::string()> library_dir;
  AgentCheck check;
  // Runs after a poll that checked at least one agent, whatever the checks'
  // outcomes; it reports nothing. May be empty.
  std::function<void()> after_checks;
  // "Now" of the due test, in whole Unix seconds (0 before 1970).
  const base::WallClock* clock = &base::system_wall_clock();
};

// The agents due at `now` (next_poll_at <= now), by next_poll_at then by
// agent_id in byte order. Fails with the database's text.
std::expected<std::vector<std::string>, std::string> due_agent_ids(catalog::Database& db, std::int64_t now);

// Checks every due agent, in the due order read once before the first
// check. Nothing due: no check, no hook, and the answer is nullopt.
// Otherwise the hook runs and the answer is every paired agent's record.
std::expected<std::optional<std::vector<RemoteAgent>>, std::string> poll_due_agents(const AgentPolling& polling);

// Checks every paired agent in list order, whatever its schedule or status,
// and answers every record afterwards.
std::expected<std::vector<RemoteAgent>, std::string> refresh_all_agents(const AgentPolling& polling);

// Checks one agent and answers its record; unlike the list commands, the
// check's failure is the answer, and an id with no record after the check
// answers "agent not found".
std::expected<RemoteAgent, std::string> refresh_one_agent(const AgentPolling& polling, std::string_view agent_id);

// The program's polling: controller.sqlite in the state's data folder, the
// current library's folder, the program's check of a paired agent, and the
// clocks given. After a poll's checks, queued safe deletions would get
// another try; until safe deletion exists the hook does nothing.
AgentPolling app_agent_polling(AppState& state, const CheckClocks& clocks = {});

}  // namespace morvane::desktop
