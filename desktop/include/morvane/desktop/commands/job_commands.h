// Cancels of the three long-running jobs (duplicate search, import,
// reference rules). A cancel only raises the running job's flag: it does
// not wait, does not empty the slot, and answers null also when no job
// runs; the job stops at its next check and empties its slot itself.
#pragma once

namespace morvane::desktop {

class CommandBodies;

void add_job_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
