// The bodies that need no application state: notices and licences, the
// menu theme, the export cancel, quitting, revealing a path and the
// self-test commands.
#pragma once

namespace morvane::desktop {

class CommandBodies;

void add_application_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
