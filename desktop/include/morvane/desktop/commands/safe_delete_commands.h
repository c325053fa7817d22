// The page's view of the safe-delete queue: the copies that a safe delete
// has not removed yet because their reference copy is not verified. The
// page lists them and takes copies off the queue; taking a copy off never
// touches the copy itself.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/desktop/library/safe_delete_queue.h"

namespace morvane::desktop {

class CommandBodies;

// copyId, referenceId, copyName, copyPath, referencePath, size, queuedAt,
// lastAttemptAt (null when none), reason, disposal (its word).
nlohmann::ordered_json pending_safe_delete_json(const PendingSafeDelete& entry);
// An array, empty rather than null for an empty queue.
nlohmann::ordered_json pending_safe_deletes_json(const std::vector<PendingSafeDelete>& entries);

void add_safe_delete_queue_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
