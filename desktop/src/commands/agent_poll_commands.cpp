/*
 * Registers the remote-agent command bodies: listing agents, paging an agent's diagnostic events,
 * mapping a remote folder, polling due agents, refreshing one or all agents, and paging integrity
 * findings. Listing and diagnostics open the controller database from the state's data directory
 * on each call. Polling and refreshing go through app_agent_polling on the same AppState. Every
 * body turns its std::expected result into a CommandResult and forwards error text unchanged, so
 * the page sees the lower layer's message.
 */
#include "morvane/desktop/commands/agent_poll_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/agent_diagnostics.h"
#include "morvane/desktop/agents/agent_list.h"
#include "morvane/desktop/agents/agent_polling.h"
#include "morvane/desktop/agents/agent_records_json.h"
#include "morvane/desktop/agents/integrity_findings.h"
#include "morvane/desktop/agents/remote_folder_mapping.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {
namespace {

// Copies an optional string argument into a std::optional, empty when the argument pointer comes
// back null.
std::optional<std::string> optional_text(const CommandCall& call, std::string_view key) {
  const auto* text = call.args.get<std::string>(key);
  return text ? std::optional(*text) : std::nullopt;
}

// The dispatcher has held these to 0..4294967295.
std::optional<std::uint32_t> optional_u32(const CommandCall& call, std::string_view key) {
  // The decoder stores Unsigned32 rows as 64-bit values, so the body narrows here; an absent or
  // null key gives nullopt, which the callee can treat as its own default offset or limit.
  const auto* value = call.args.get<std::uint64_t>(key);
  return value ? std::optional(static_cast<std::uint32_t>(*value)) : std::nullopt;
}

// Shared answer for the commands that yield the whole agent list: list_remote_agents,
// set_remote_folder_mapping and refresh_remote_agents.
CommandResult agents_answer(std::expected<std::vector<RemoteAgent>, std::string> agents) {
  if (!agents) return std::unexpected(std::move(agents.error()));
  return remote_agents_json(*agents);
}

}  // namespace

void add_agent_poll_bodies(CommandBodies& bodies) {
  bodies.set("list_remote_agents", [](CommandCall& call) -> CommandResult {
    // A failure to open the database becomes the command's error before any listing is tried.
    auto db = open_controller_db(call.state->data_dir);
    if (!db) return std::unexpected(std::move(db.error()));
    // The agent list is built with the current library folder's path text, read from the state's
    // library paths.
    return agents_answer(list_agents(*db, path_text(read_library_paths(*call.state).folder)));
  });

  bodies.set("remote_agent_diagnostics", [](CommandCall& call) -> CommandResult {
    auto db = open_controller_db(call.state->data_dir);
    if (!db) return std::unexpected(std::move(db.error()));
    // agentId is required by its table row; offset and limit are optional, so either may reach
    // agent_event_page as nullopt.
    auto page = agent_event_page(*db, *call.args.get<std::string>("agentId"), optional_u32(call, "offset"),
                                 optional_u32(call, "limit"));
    if (!page) return std::unexpected(std::move(page.error()));
    return agent_event_page_json(*page);
  });

  bodies.set("set_remote_folder_mapping", [](CommandCall& call) -> CommandResult {
    // The mapping call answers with the full agent list rather than just the changed agent, in the
    // same shape as list_remote_agents.
    return agents_answer(set_remote_folder_mapping(*call.state, *call.args.get<std::string>("agentId"),
                                                   *call.args.get<std::string>("folderId"),
                                                   optional_text(call, "accessRoot")));
  });

  bodies.set("poll_due_remote_agents", [](CommandCall& call) -> CommandResult {
    // poll_due_agents yields three outcomes: an error, an empty optional when no agent was due, or
    // the refreshed agent list.
    auto polled = poll_due_agents(app_agent_polling(*call.state));
    if (!polled) return std::unexpected(std::move(polled.error()));
    if (!*polled) return nullptr;  // nothing was due
    return remote_agents_json(**polled);
  });

  bodies.set("refresh_remote_agents", [](CommandCall& call) -> CommandResult {
    return agents_answer(refresh_all_agents(app_agent_polling(*call.state)));
  });

  bodies.set("refresh_remote_agent", [](CommandCall& call) -> CommandResult {
    // Unlike refresh_remote_agents, this answers with the single refreshed agent's JSON instead of
    // the list.
    auto agent = refresh_one_agent(app_agent_polling(*call.state), *call.args.get<std::string>("agentId"));
    if (!agent) return std::unexpected(std::move(agent.error()));
    return remote_agent_json(*agent);
  });

  bodies.set("integrity_findings", [](CommandCall& call) -> CommandResult {
    // All five filters are optional in the table row, so any of them may be empty here; the field
    // order must match IntegrityQuery's member order because it is initialised positionally.
    const IntegrityQuery query{optional_text(call, "agentId"), optional_text(call, "folderId"),
                               optional_text(call, "issue"), optional_u32(call, "offset"),
                               optional_u32(call, "limit")};
    auto page = collect_integrity_findings(*call.state, query);
    if (!page) return std::unexpected(std::move(page.error()));
    return integrity_page_json(*page);
  });
}

}  // namespace morvane::desktop
