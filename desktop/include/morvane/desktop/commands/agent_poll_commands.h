// The page's commands over the paired agents' records: the list, one
// agent's recent activity, the access root of an attached agent folder, the
// poll and the refreshes, and the integrity findings of the agents'
// archive verifications.
#pragma once

namespace morvane::desktop {

class CommandBodies;

void add_agent_poll_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
