// The agent's schema scripts, compiled into the program. File names are the
// keys recorded in schema_migrations and never change, nor does a script's
// text once released. The catalogue scripts start at 2 so their names never
// meet the catalogue engine's own in the same schema_migrations.
#include "morvane/agent/state/migrations.h"

namespace morvane::agent {
namespace {

using catalog::Migration;

constexpr Migration kAgentStateMigrations[] = {
    {"1_create_agent_state_tables.sql",
#include "agent_state_migrations/1_create_agent_state_tables.sql.inc"
    },
    {"2_create_folder_catalog_state.sql",
#include "agent_state_migrations/2_create_folder_catalog_state.sql.inc"
    },
    {"3_create_agent_operations.sql",
#include "agent_state_migrations/3_create_agent_operations.sql.inc"
    },
    {"4_create_vault.sql",
#include "agent_state_migrations/4_create_vault.sql.inc"
    },
};

constexpr Migration kAgentCatalogMigrations[] = {
    {"2_create_sync_versions_and_triggers.sql",
#include "agent_catalog_migrations/2_create_sync_versions_and_triggers.sql.inc"
    },
    {"3_stamp_created_versions.sql",
#include "agent_catalog_migrations/3_stamp_created_versions.sql.inc"
    },
    {"4_create_vault_index.sql",
#include "agent_catalog_migrations/4_create_vault_index.sql.inc"
    },
};

}  // namespace

std::span<const catalog::Migration> agent_state_migrations() { return kAgentStateMigrations; }
std::span<const catalog::Migration> agent_catalog_migrations() { return kAgentCatalogMigrations; }

}  // namespace morvane::agent
