/*
 * Registers two catalog commands that pass the shared program state to list_sources and
 * library_pipelines and return their results unchanged.
 */
#include "morvane/desktop/commands/agent_catalog_commands.h"

#include "morvane/desktop/agent_catalog/library_pipelines.h"
#include "morvane/desktop/agent_catalog/source_list.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

void add_agent_catalog_bodies(CommandBodies& bodies) {
  bodies.set("list_sources", [](CommandCall& call) -> CommandResult { return list_sources(*call.state); });
  bodies.set("library_pipelines", [](CommandCall& call) -> CommandResult { return library_pipelines(*call.state); });
}

}  // namespace morvane::desktop
