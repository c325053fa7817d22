#include "morvane/desktop/commands/application_commands.h"

#include "morvane/desktop/commands/dispatcher.h"

namespace morvane::desktop {

void add_application_bodies(CommandBodies& bodies) { (void)bodies; }

}  // namespace morvane::desktop
