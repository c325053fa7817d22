// The console database `controller.sqlite` in the desktop data folder: the
// agents this console is paired with, attachments, queued commands, events,
// the library registry and the usage counters. Older installations called it
// `agents.sqlite`; the opener renames it (never over an existing file).
#pragma once

#include <filesystem>
#include <span>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/database/migrations.h"

namespace morvane::desktop {

inline constexpr const char* kConsoleDatabaseName = "controller.sqlite";
inline constexpr const char* kLegacyConsoleDatabaseName = "agents.sqlite";

// The six console migrations, in order.
std::span<const catalog::Migration> console_migrations();

// Makes the data folder (0700), renames a legacy database, creates
// controller.sqlite 0600 when absent, opens it (foreign keys, busy timeout,
// no journal mode set) and applies the console migrations.
catalog::CatalogResult<catalog::Database> open_controller_db_for_libraries(const std::filesystem::path& data_folder);

}  // namespace morvane::desktop
