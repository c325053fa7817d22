/*
 * Reports on and manages the local agent, and registers its commands. `local_agent_status` gathers
 * whether the agent program can be found, the managed agent id and the management console address
 * into one JSON object. The other commands install or repair the agent, open the management
 * console, or add a folder with a role. Each turns a failed `std::expected` into an error result.
 */
#include "morvane/desktop/commands/local_agent_commands.h"

#include <iostream>
#include <optional>
#include <utility>

#include "morvane/desktop/agents/agent_records_json.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/local_agent/agent_program.h"
#include "morvane/desktop/local_agent/local_agent_folder.h"
#include "morvane/desktop/local_agent/local_agent_install.h"
#include "morvane/desktop/local_agent/managed_agent.h"
#include "morvane/desktop/local_agent/management_console.h"
#include "morvane/desktop/program/app_handle.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> local_agent_status(const AppState& state) {
  std::optional<std::string> problem;
  // A missing agent program is not an error: it sets "available" to false and puts its message in
  // "problem".
  if (auto program = agent_program_path(); !program) problem = std::move(program.error());
  auto agent_id = managed_agent_id(state);
  // Failing to read the managed agent id fails the whole status.
  if (!agent_id) return std::unexpected(std::move(agent_id.error()));
  std::optional<std::string> address;
  // The console address is shown without its query part; with no URL, the field is null.
  if (auto url = management_console_url()) address = address_without_query(*url);

  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["available"] = !problem.has_value();
  status["problem"] = text_or_null(problem);
  // The id is optional and becomes null when the state has no managed agent.
  status["agentId"] = text_or_null(*agent_id);
  status["managementAddress"] = text_or_null(address);
  return status;
}

void add_local_agent_bodies(CommandBodies& bodies) {
  bodies.set("local_agent_status", [](CommandCall& call) -> CommandResult { return local_agent_status(*call.state); });
  bodies.set("open_local_agent_console", [](CommandCall& call) -> CommandResult {
    // The console is opened with the app's data folder, not the library's.
    if (auto opened = open_management_console(management_console_url(), call.app.data_dir()); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    return nullptr;
  });
  bodies.set("install_local_agent", [](CommandCall& call) -> CommandResult {
    auto agent = install_local_agent(*call.state);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return remote_agent_json(*agent);
  });
  bodies.set("repair_local_agent", [](CommandCall& call) -> CommandResult {
    // Repair is given `std::cerr` as its output stream.
    auto agent = repair_local_agent(*call.state, std::cerr);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return remote_agent_json(*agent);
  });
  bodies.set("add_local_agent_folder", [](CommandCall& call) -> CommandResult {
    // The path and role arguments are dereferenced unchecked and must be present; the answer is
    // the added source as serialized by the catalog.
    auto source = add_local_agent_folder(*call.state, *call.args.get<std::string>("path"),
                                         *call.args.get<std::string>("role"));
    if (!source) return std::unexpected(std::move(source.error()));
    return catalog::serialize_source(*source);
  });
}

}  // namespace morvane::desktop
