/*
 * Builds one cancel command for each of three job slots in `AppState`, using a pointer to the
 * member slot. Each command calls `cancel()` on that slot and answers JSON null.
 */
#include "morvane/desktop/commands/job_commands.h"

#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace {

// The member pointer is captured by value, so this one factory serves every slot and each body
// reaches its own slot on whatever state the call carries.
CommandBody cancel_of(JobSlot AppState::*slot) {
  return [slot](CommandCall& call) -> CommandResult {
    ((*call.state).*slot).cancel();
    return nullptr;
  };
}

}  // namespace

void add_job_bodies(CommandBodies& bodies) {
  bodies.set("cancel_duplicate_scan", cancel_of(&AppState::duplicate_job));
  bodies.set("cancel_import_job", cancel_of(&AppState::import_job));
  bodies.set("cancel_reference_rules", cancel_of(&AppState::rules_job));
}

}  // namespace morvane::desktop
