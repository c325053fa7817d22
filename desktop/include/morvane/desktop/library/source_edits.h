// The user's edits of a library's sources: where this computer reaches a
// remote folder's files (access root), the folder's role, its logical name,
// label and category, and the volume its files lie on. Each edit answers the
// source as it is afterwards. Optional texts are trimmed of Unicode white
// space, and one that is empty afterwards is stored as NULL. Every operation
// works on the caller's connection and takes no lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/sources/source.h"

namespace morvane::desktop {

// Sets the access root of a remote source. A local source is left as it is
// and answered unchanged; an unknown id fails with "no such source: <id>".
catalog::CatalogResult<catalog::Source> update_source_access_root(catalog::Database& db, std::int64_t source_id,
                                                                  const std::optional<std::string>& access_root);

// Sets the role: exactly "reference" or "auxiliary", otherwise
// "unknown folder type: <role>" and nothing is written.
catalog::CatalogResult<catalog::Source> update_source_role(catalog::Database& db, std::int64_t source_id,
                                                           std::string_view role);

// Writes all three columns; an absent or blank value clears its column.
catalog::CatalogResult<catalog::Source> update_source_details(catalog::Database& db, std::int64_t source_id,
                                                              const std::optional<std::string>& logical_name,
                                                              const std::optional<std::string>& user_label,
                                                              const std::optional<std::string>& category);

// Records the volume (by uuid) as seen now and points the source at it. A
// known volume takes the new kind and time, keeps its label when none is
// given, and keeps its agent and creation time. The two writes are separate
// statements: a failure in the second leaves the volume row written.
catalog::CatalogResult<void> register_volume(catalog::Database& db, std::string_view volume_uuid,
                                             std::string_view kind, const std::optional<std::string>& label,
                                             std::string_view agent_uuid, std::int64_t source_id);

}  // namespace morvane::desktop
