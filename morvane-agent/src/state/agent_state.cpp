// Opening the agent state.
//
// Invariants: the catalogue writer lock is released (on every path) before
// the agent writer lock is taken, so the two are never held together; each
// migration script commits on its own, so a failure keeps what was applied;
// a failed open drops the store under construction with its locks and
// connections.
#include "morvane/agent/state/agent_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/rows/row_readers.h"
#include "morvane/agent/state/migrations.h"
#include "morvane/base/files/rename.h"
#include "morvane/catalog/database/migrations.h"

namespace morvane::agent {
namespace {

using catalog::Database;

// An older layout kept the preview store inside the thumbnail store.
AgentResult<void> move_legacy_previews(const std::filesystem::path& data_dir) {
  // The move happens only when the inner path is itself a directory, not a symlink to one, and
  // nothing exists at the outer path, not even a dangling link; rename_no_replace also refuses to
  // overwrite a target.
  const auto inner = data_dir / "thumbnails" / "previews";
  const auto outer = data_dir / "previews";
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(inner, ec))) return {};
  if (std::filesystem::exists(std::filesystem::symlink_status(outer, ec))) return {};
  if (auto moved = base::rename_no_replace(inner, outer); !moved) {
    return fail(AgentError::io(moved.error()).wrap(fmt::format("move {} to {}", inner.string(), outer.string())));
  }
  return {};
}

// The catalogue writer lock is held for the whole function. The engine connection is opened and
// dropped in its own scope before a plain connection runs the agent's catalogue scripts.
AgentResult<void> migrate_catalog(const AgentStore& store) {
  auto guard = lock_catalog_writer(store);
  if (!guard) return std::unexpected(guard.error());
  {
    auto engine = catalog::open_catalog(store.catalog_path);
    if (!engine) return fail(engine.error());
  }
  auto db = catalog::open_database(store.catalog_path);
  if (!db) return fail(db.error());
  if (auto migrated = catalog::run_migrations(*db, agent_catalog_migrations()); !migrated) return fail(migrated.error());
  return {};
}

AgentResult<void> migrate_agent(const AgentStore& store) {
  return write_agent_db(store, [&](Database& db) -> AgentResult<void> {
    // In SQLite, WAL journal mode persists in the database file, so later connections also open in
    // WAL mode.
    if (auto wal = db.execute("PRAGMA journal_mode=WAL;"); !wal) return fail(wal.error());
    if (auto migrated = catalog::run_migrations(db, agent_state_migrations()); !migrated) {
      return fail(migrated.error());
    }
    // Legacy rows are read from the catalogue file, so open_agent_state must migrate the catalogue
    // before this step runs.
    return import_legacy_agent_state(store.catalog_path, db);
  });
}

void warn_open_directory(const AgentStore& store, const DataDirectoryCheck& check) {
  // Logs only when prepare_data_directory left open a directory owned by another account. The mode
  // is logged as four octal digits, e.g. 0755, and a missing owner is logged as 0.
  if (!check.left_open_mode) return;
  log_event(store.events(), "warn", "data_directory_open_to_others",
            {{"mode", fmt::format("{:04o}", *check.left_open_mode)},
             {"owner_uid", check.left_open_owner.value_or(0)},
             {"effective_uid", ::geteuid()}});
}

}  // namespace

// Copies nothing when the agent database already has an id, or when the legacy file has no
// agent_meta table, so the import happens at most once.
AgentResult<void> import_legacy_agent_state(const std::filesystem::path& legacy_path, Database& agent_db) {
  {
    auto has_id = agent_db.prepare("SELECT EXISTS(SELECT 1 FROM agent_meta WHERE key='id')");
    if (!has_id) return fail(has_id.error());
    auto row = has_id->step();
    if (!row) return fail(row.error());
    if (*row && has_id->column_int64(0) != 0) return {};
  }
  {
    // This read-only connection closes at the end of the scope, before the same file is attached.
    auto legacy = catalog::open_database_read_only(legacy_path);
    if (!legacy) return fail(legacy.error());
    auto has_table =
        legacy->prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='agent_meta')");
    if (!has_table) return fail(has_table.error());
    auto row = has_table->step();
    if (!row) return fail(row.error());
    if (!*row || has_table->column_int64(0) == 0) return {};
  }
  {
    auto attach = agent_db.prepare("ATTACH DATABASE ?1 AS legacy_agent");
    if (!attach) return fail(attach.error());
    attach->bind(1, legacy_path.string());
    if (auto done = attach->run(); !done) return fail(done.error());
  }
  // One statement after another without a transaction: rows copied before a
  // failing statement stay.
  auto copied = agent_db.execute(
      "INSERT OR IGNORE INTO agent_meta SELECT * FROM legacy_agent.agent_meta;"
      "INSERT OR IGNORE INTO pairing_tokens SELECT * FROM legacy_agent.pairing_tokens;"
      "INSERT OR IGNORE INTO consoles SELECT * FROM legacy_agent.consoles;"
      "INSERT OR IGNORE INTO console_certificates SELECT * FROM legacy_agent.console_certificates;"
      "INSERT OR IGNORE INTO console_sync_cursors SELECT * FROM legacy_agent.console_sync_cursors;"
      "INSERT OR IGNORE INTO folders SELECT * FROM legacy_agent.folders;"
      "INSERT OR IGNORE INTO command_receipts SELECT * FROM legacy_agent.command_receipts;");
  // The detach runs whether or not the copy succeeded, and a copy failure is reported ahead of a
  // detach failure. INSERT OR IGNORE lets rows already in the agent tables win. Each SELECT *
  // needs the legacy table's columns to match the agent table's columns in number and order.
  auto detached = agent_db.execute("DETACH DATABASE legacy_agent;");
  if (!copied) return fail(copied.error());
  return from_catalog(std::move(detached));
}

// Returns at once when every folder has a folder_catalog_state row. Otherwise it refreshes every
// folder, not just those lacking a row, after the counting connection has closed.
AgentResult<void> backfill_folder_catalog_states(const AgentStore& store) {
  {
    auto db = open_agent_db(store.agent_path);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(
        "SELECT COUNT(*) FROM folders f LEFT JOIN folder_catalog_state s USING(folder_id) WHERE s.folder_id IS NULL");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row || stmt->column_int64(0) == 0) return {};
  }
  auto folders = list_agent_folders(store);
  if (!folders) return std::unexpected(folders.error());
  for (const auto& folder : *folders) {
    if (auto refreshed = refresh_folder_catalog_state(store, folder.folder_id); !refreshed) {
      return std::unexpected(refreshed.error());
    }
  }
  return {};
}

AgentResult<AgentStore> open_agent_state(const std::filesystem::path& data_dir, const AgentStateOptions& options) {
  // The steps run in a fixed order: directory modes and database files are settled before any
  // database is opened, and the catalogue is migrated before the agent state that imports from it.
  auto prepared = prepare_data_directory(data_dir, options.access);
  if (!prepared) {
    return fail(std::move(prepared.error()).wrap(fmt::format("create agent state directory {}", data_dir.string())));
  }
  if (auto moved = move_legacy_previews(data_dir); !moved) return std::unexpected(moved.error());

  auto made = make_agent_store(data_dir, options.clocks);
  if (!made) return std::unexpected(made.error());
  AgentStore store = std::move(*made);
  warn_open_directory(store, *prepared);
  for (const auto* file : {&store.catalog_path, &store.agent_path}) {
    // Each database file is created only when absent; an existing file is left as it is.
    if (auto created = create_private_file(*file); !created) return std::unexpected(created.error());
  }

  if (auto migrated = migrate_catalog(store); !migrated) return std::unexpected(migrated.error());
  if (auto migrated = migrate_agent(store); !migrated) return std::unexpected(migrated.error());

  auto kept = open_agent_db(store.agent_path);
  if (!kept) return std::unexpected(kept.error());
  {
    // The long-lived agent connection is published under connection_mutex before the backfill and
    // UUID assignment run.
    std::lock_guard lock(store.shared->connection_mutex);
    store.shared->agent_connection.emplace(std::move(*kept));
  }
  if (auto backfilled = backfill_folder_catalog_states(store); !backfilled) return std::unexpected(backfilled.error());
  if (auto assigned = assign_folder_uuids(store); !assigned) return std::unexpected(assigned.error());
  return store;
}

}  // namespace morvane::agent
