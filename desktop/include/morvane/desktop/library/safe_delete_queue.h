// Copies waiting for their reference copy to be verified before a safe
// delete removes them, kept in the current library's catalogue. The copies
// are catalogued by the agent, so each entry carries what the queue shows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvane/base/disposal/disposal.h"
#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/file_records/file_record.h"

namespace morvane::desktop {

struct PendingSafeDelete {
  std::int64_t copy_id = 0;
  std::int64_t reference_id = 0;
  std::string copy_name;
  std::string copy_path;
  std::string reference_path;
  std::int64_t size = 0;
  std::int64_t queued_at = 0;
  std::optional<std::int64_t> last_attempt_at;
  std::string reason;
  base::Disposal disposal = base::Disposal::Delete;

  bool operator==(const PendingSafeDelete&) const = default;
};

// Adds the copy, or refreshes its entry: a copy already waiting keeps when it
// was first queued, its name, path and size, and takes the new reference,
// reason, disposal and attempt time.
catalog::CatalogResult<void> queue_safe_delete(catalog::Database& db, const catalog::FileRecord& copy,
                                               const catalog::FileRecord& reference, const std::string& reason,
                                               base::Disposal disposal);

// Every waiting copy, oldest first (ties by copy id); all or nothing.
catalog::CatalogResult<std::vector<PendingSafeDelete>> list_safe_delete_queue(catalog::Database& db);

// Removes the entries of these copies, one statement each; ids not queued are
// no error, and entries removed before a failure stay removed.
catalog::CatalogResult<void> remove_from_safe_delete_queue(catalog::Database& db,
                                                           std::span<const std::int64_t> copy_ids);

}  // namespace morvane::desktop
