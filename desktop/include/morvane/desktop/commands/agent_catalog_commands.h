// The page's commands answered from the agent on this computer's
// catalogue: the library's folders with the agent's figures
// (`list_sources`) and each folder's pipeline progress
// (`library_pipelines`). Both run as tasks on the blocking pool, since the
// local link blocks its thread.
#pragma once

namespace morvane::desktop {

class CommandBodies;

void add_agent_catalog_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
