// The catalogue's ten schema scripts, compiled into the program. Their file
// names are the keys recorded in schema_migrations and must never change;
// nor may a script's text once released (a recorded step is not run again).
#include "morvane/catalog/database/migrations.h"

namespace morvane::catalog {
namespace {

constexpr Migration kCatalogMigrations[] = {
    {"1_create_catalog_tables.sql",
#include "catalog_migrations/1_create_catalog_tables.sql.inc"
    },
    {"2_create_library_settings.sql",
#include "catalog_migrations/2_create_library_settings.sql.inc"
    },
    {"3_record_thumbnail_failures.sql",
#include "catalog_migrations/3_record_thumbnail_failures.sql.inc"
    },
    {"4_record_safe_delete_disposal.sql",
#include "catalog_migrations/4_record_safe_delete_disposal.sql.inc"
    },
    {"5_index_capture_date_queries.sql",
#include "catalog_migrations/5_index_capture_date_queries.sql.inc"
    },
    {"6_store_open_duplicate_result.sql",
#include "catalog_migrations/6_store_open_duplicate_result.sql.inc"
    },
    {"7_add_media_quality.sql",
#include "catalog_migrations/7_add_media_quality.sql.inc"
    },
    {"8_repair_replica_media_quality.sql",
#include "catalog_migrations/8_repair_replica_media_quality.sql.inc"
    },
    {"9_record_skipped_scan_files.sql",
#include "catalog_migrations/9_record_skipped_scan_files.sql.inc"
    },
    {"10_track_filesystem_changes.sql",
#include "catalog_migrations/10_track_filesystem_changes.sql.inc"
    },
};

}  // namespace

std::span<const Migration> catalog_migrations() { return kCatalogMigrations; }

}  // namespace morvane::catalog
