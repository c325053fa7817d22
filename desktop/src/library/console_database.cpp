/*
 * Opens the console's own SQLite database in the data folder and brings its schema up to date. A
 * missing data folder is created and made owner-only. A database under the legacy name is moved to
 * the current name together with its -wal and -shm files. A missing database file is created empty
 * with mode 0600 before SQLite opens it. The schema is then built by six migrations run in order:
 * agent tables, processing settings, fast mode, the library registry, Bin folders and telemetry.
 */
#include "morvane/desktop/library/console_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/rename.h"

namespace morvane::desktop {
namespace {

// First migration: agents, their folders, library attachments, queued commands and an event log.
// Folders, commands and events are declared to cascade when their agent is deleted; attachments
// are not.
constexpr std::string_view kCreateConsoleTables = R"sql(
-- The agents this console is paired with. The console keeps a copy of each
-- agent's catalogue in the agent-replicas folder of the data folder (one
-- SQLite file per agent, named by the agent id with ".sqlite") and projects
-- the attached folders into each library from that copy.
-- sync_warning is set when the copy's row counts disagree with the agent's:
-- rows may be missing.
CREATE TABLE agents (
  agent_id TEXT PRIMARY KEY,
  console_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  connection_kind TEXT NOT NULL DEFAULT 'network',
  managed INTEGER NOT NULL DEFAULT 0,
  endpoint TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  ca_cert_pem TEXT NOT NULL,
  client_cert_pem TEXT NOT NULL,
  client_cert_expires_at INTEGER NOT NULL DEFAULT 0,
  key_path TEXT NOT NULL,
  hostname TEXT NOT NULL DEFAULT '',
  os TEXT NOT NULL DEFAULT '',
  architecture TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  protocol_min INTEGER NOT NULL DEFAULT 1,
  protocol_max INTEGER NOT NULL DEFAULT 1,
  data_version INTEGER NOT NULL DEFAULT 0,
  scan_state TEXT NOT NULL DEFAULT 'idle',
  status TEXT NOT NULL DEFAULT 'offline',
  last_seen_at INTEGER,
  last_error TEXT,
  sync_warning TEXT,
  bytes_sent INTEGER NOT NULL DEFAULT 0,
  bytes_received INTEGER NOT NULL DEFAULT 0,
  session_bytes_sent INTEGER NOT NULL DEFAULT 0,
  session_bytes_received INTEGER NOT NULL DEFAULT 0,
  last_poll_at INTEGER,
  poll_failures INTEGER NOT NULL DEFAULT 0,
  next_poll_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  thumbnail_format TEXT NOT NULL DEFAULT 'webp',
  thumbnail_quality INTEGER NOT NULL DEFAULT 80,
  database_version TEXT NOT NULL DEFAULT '',
  database_migration TEXT NOT NULL DEFAULT ''
);

-- catalog_source_id is the agent's own id of the catalogue source behind the
-- folder; the copy's rows of the folder carry it.
CREATE TABLE agent_folders (
  agent_id TEXT NOT NULL REFERENCES agents(agent_id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL,
  path TEXT NOT NULL,
  label TEXT NOT NULL,
  suggested_access_roots TEXT NOT NULL DEFAULT '[]',
  scan_interval_seconds INTEGER NOT NULL,
  last_scanned_at INTEGER NOT NULL,
  data_version INTEGER NOT NULL,
  scan_state TEXT NOT NULL DEFAULT 'idle',
  volume_uuid TEXT,
  volume_label TEXT,
  volume_kind TEXT,
  catalog_source_id INTEGER,
  stats_json TEXT,
  PRIMARY KEY (agent_id, folder_id)
);

-- projected_version is how far the library has taken the folder from the
-- agent's copy. No foreign key: rows are removed explicitly.
CREATE TABLE agent_attachments (
  library_dir TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  source_id INTEGER NOT NULL,
  access_root TEXT,
  last_sync_at INTEGER,
  projected_version INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (library_dir, agent_id, folder_id)
);

CREATE TABLE agent_commands (
  command_id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES agents(agent_id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT 'scan',
  state TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL,
  last_attempt_at INTEGER,
  completed_at INTEGER,
  last_error TEXT
);
CREATE INDEX idx_agent_commands_pending ON agent_commands(agent_id, state, created_at);

CREATE TABLE agent_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(agent_id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  succeeded INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  detail TEXT
);
CREATE INDEX idx_agent_events_recent ON agent_events(agent_id, at DESC, id DESC);
)sql";

// Adds per-agent processing flags; the column defaults fill rows that already exist.
constexpr std::string_view kAddAgentProcessingSettings = R"sql(
-- How each agent's background work runs, as the agent last reported it.
ALTER TABLE agents ADD COLUMN paused INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN dino_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN timing_logs INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN background_priority INTEGER NOT NULL DEFAULT 1;
)sql";

// Replaces background_priority with fast_mode; a stored priority is dropped, not carried over.
constexpr std::string_view kFastMode = R"sql(
-- Agents run in a normal mode (usual workers, in the background) or a fast
-- one (a worker per core at normal priority).
ALTER TABLE agents DROP COLUMN background_priority;
ALTER TABLE agents ADD COLUMN fast_mode INTEGER NOT NULL DEFAULT 0;
)sql";

// Both tables are keyed by their text primary key, and controller_settings uses no separate rowid.
constexpr std::string_view kLibraryRegistry = R"sql(
-- Console state with a fixed place: the active library and the known library
-- folders must be readable before any library is opened.
CREATE TABLE controller_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE known_libraries (
  path TEXT PRIMARY KEY,
  name TEXT,
  last_opened_ms INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kAgentBinFolders = R"sql(
-- Each agent's Bin and stage folders, as it last reported them (JSON object).
ALTER TABLE agents ADD COLUMN bin_folders TEXT NOT NULL DEFAULT '{}';
)sql";

// Telemetry keeps key-value metadata, named counters and one session row per run.
constexpr std::string_view kTelemetry = R"sql(
-- Anonymous usage statistics: counts only, kept here until the hourly report
-- is sent.
CREATE TABLE telemetry_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE telemetry_counters (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
-- One row per run; a run that never ended clean and stopped beating crashed.
CREATE TABLE telemetry_sessions (
  id TEXT PRIMARY KEY,
  started_at INTEGER NOT NULL,
  last_beat_at INTEGER NOT NULL,
  ended_clean INTEGER NOT NULL DEFAULT 0,
  crash_counted INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
)sql";

// Order matters, because each step relies on the ones before it; step 3, for example, drops a
// column step 2 added.
constexpr catalog::Migration kConsoleMigrations[] = {
    {"1_create_console_tables.sql", kCreateConsoleTables},
    {"2_add_agent_processing_settings.sql", kAddAgentProcessingSettings},
    {"3_replace_background_priority_with_fast_mode.sql", kFastMode},
    {"4_store_library_registry.sql", kLibraryRegistry},
    {"5_add_agent_bin_folders.sql", kAgentBinFolders},
    {"6_create_telemetry.sql", kTelemetry},
};

// Message shape: "<what> <path>: <errno text>", for example "cannot rename <path>: <reason>".
catalog::CatalogError io_error(int err, const std::string& what, const std::filesystem::path& path) {
  return catalog::CatalogError::io(err, what + " " + path.string() + ": " + base::errno_text(err));
}

// A regular file itself, not a link to one and not a folder.
bool is_plain_file(const std::filesystem::path& path) {
  struct stat st{};
  // lstat does not follow links, so a symlink to a regular file fails S_ISREG.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Also true for a dangling link, since the link itself is what is checked.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::span<const catalog::Migration> console_migrations() { return kConsoleMigrations; }

catalog::CatalogResult<catalog::Database> open_controller_db_for_libraries(const std::filesystem::path& data_folder) {
  std::error_code ec;
  // A failed check counts as a missing folder; create_directories then reports the real error.
  if (!std::filesystem::is_directory(data_folder, ec)) {
    std::filesystem::create_directories(data_folder, ec);
    if (ec) return std::unexpected(io_error(ec.value(), "cannot create the data folder", data_folder));
    // The data folder holds the console's keys and registry: owner only.
    ::chmod(data_folder.c_str(), 0700);
  }
  const auto current = data_folder / kConsoleDatabaseName;
  const auto legacy = data_folder / kLegacyConsoleDatabaseName;
  // The legacy file moves only when it is a real file and nothing, not even a link, sits at the
  // current name.
  if (is_plain_file(legacy) && !exists_no_follow(current)) {
    // The WAL and shared-memory files move with the main file so SQLite finds the same state under
    // the new name; absent ones are skipped.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto from = legacy;
      from += suffix;
      if (!exists_no_follow(from)) continue;
      auto to = current;
      to += suffix;
      // Never overwrites. A failure partway returns the error with the earlier files already
      // moved.
      if (auto moved = base::rename_no_replace(from, to); !moved) {
        return std::unexpected(io_error(moved.error(), "cannot rename", from));
      }
    }
  }
  if (!exists_no_follow(current)) {
    // Made 0600 before SQLite sees it, so it never exists with wider rights.
    const int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(io_error(errno, "cannot create", current));
    if (fd >= 0) ::close(fd);
  }
  auto db = catalog::open_database(current);
  if (!db) return std::unexpected(db.error());
  // An error from any migration fails the open, and the handle is not returned.
  if (auto applied = catalog::run_migrations(*db, console_migrations()); !applied) {
    return std::unexpected(applied.error());
  }
  return std::move(*db);
}

}  // namespace morvane::desktop
