// The page's command that attaches a folder a paired agent publishes to the
// current library: `attach_remote_folder` hands its four arguments to the
// attachment unchanged and answers the library source that now stands for
// the folder.
#pragma once

namespace morvane::desktop {

class CommandBodies;

void add_agent_folder_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
