// Publishing a folder.
#include "morvane/agent/console/publish_folder.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/folders/publish_check.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/sources/folder_source_registration.h"

namespace morvane::agent {

namespace {

// A path holding a NUL byte is rejected before stat, since c_str() would end it at that byte and
// stat a shorter path; otherwise true only when stat succeeds and the entry is a directory, after
// following symlinks as stat does.
bool is_folder(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Reads the agent database's folder row for a catalog source; an empty optional means no row
// exists yet, which publish_folder takes as a new folder needing a fresh id.
AgentResult<std::optional<std::string>> folder_id_of_source(const AgentStore& store, std::int64_t source_id) {
  auto db = open_agent_db(store.agent_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare("SELECT folder_id FROM folders WHERE catalog_source_id=?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, source_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto id = stmt->get<std::string>(0);
  if (!id) return fail(id.error());
  return std::optional<std::string>(std::move(*id));
}

// Sets the folder id on the catalog source only for owner_id 0; IS NOT compares NULL-safely, so a
// NULL folder_uuid is filled in while a source already holding this id is left untouched.
AgentResult<void> write_folder_uuid(catalog::Database& catalog, std::int64_t source_id, const std::string& folder_id) {
  return from_catalog(catalog::run_cached(
      catalog, "UPDATE sources SET folder_uuid=?1 WHERE id=?2 AND owner_id=0 AND folder_uuid IS NOT ?1", folder_id,
      source_id));
}

}  // namespace

// Checks the input, registers the folder as a catalog source under the catalog writer lock,
// upserts the agent database's folder row, puts back the id of any publication that wrote the row
// first, then refreshes the folder's catalog state and returns the stored folder. The catalog step
// comes first because the folder row needs the source's id.
AgentResult<AgentFolder> publish_folder(const AgentStore& store, std::string_view path,
                                        std::uint64_t interval_seconds) {
  const std::string trimmed(base::trim_unicode_whitespace(path));
  if (trimmed.empty()) return fail(AgentError::other("enter the folder to publish"));
  // The service's own working directory would give a relative path a
  // meaning nobody intended.
  if (!trimmed.starts_with('/')) {
    return fail(AgentError::other(fmt::format("`{}` is not an absolute path: give the folder's full path", trimmed)));
  }
  if (!is_folder(trimmed)) return fail(AgentError::other(fmt::format("`{}` is not a folder on this computer", trimmed)));
  // The config is loaded only so that an unreadable config fails here; its value is not used.
  if (auto config = load_agent_config(store); !config) return std::unexpected(config.error());
  if (interval_seconds < 60) return fail(AgentError::other("scan interval must be at least 60 seconds"));
  // The interval is bound as a signed 64-bit value, so anything above INT64_MAX, for example 2^63,
  // would turn negative when cast.
  if (interval_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(AgentError::other(fmt::format("scan interval must be at most {} seconds",
                                              std::numeric_limits<std::int64_t>::max())));
  }
  if (auto allowed = check_publish_path(store, trimmed, std::nullopt); !allowed) {
    return std::unexpected(allowed.error());
  }

  std::int64_t source_id = 0;
  std::string folder_id;
  {
    // The braces end this guard before write_agent_db runs, so the catalog writer lock is not held
    // during the agent database write.
    auto guard = lock_catalog_writer(store);
    if (!guard) return std::unexpected(guard.error());
    auto catalog = catalog::open_catalog(store.catalog_path);
    if (!catalog) return fail(catalog.error());
    auto source = catalog::add_folder_source(*catalog, trimmed);
    if (!source) return fail(source.error());
    source_id = source->id;
    auto existing = folder_id_of_source(store, source_id);
    if (!existing) return std::unexpected(existing.error());
    // A folder that already has a row keeps its id, so publishing it again changes nothing; only a
    // folder with no row gets the new UUID.
    folder_id = existing->value_or(base::new_uuid_v4());
    if (auto written = write_folder_uuid(*catalog, source_id, folder_id); !written) {
      return std::unexpected(written.error());
    }
  }

  auto stored = write_agent_db(store, [&](catalog::Database& db) -> AgentResult<void> {
    auto tx = catalog::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // DO UPDATE leaves folder_id as it is, so a row written first keeps its id; the suggested
    // roots go back to an empty JSON array and the interval is replaced.
    if (auto done = catalog::run_cached(
            db,
            "INSERT INTO folders(folder_id,catalog_source_id,suggested_access_roots,scan_interval_seconds) "
            "VALUES(?1,?2,?3,?4) ON CONFLICT(catalog_source_id) DO UPDATE SET "
            "suggested_access_roots=excluded.suggested_access_roots, "
            "scan_interval_seconds=excluded.scan_interval_seconds",
            folder_id, source_id, std::string_view("[]"), static_cast<std::int64_t>(interval_seconds));
        !done) {
      return fail(done.error());
    }
    return from_catalog(tx->commit());
  });
  if (!stored) return std::unexpected(stored.error());

  // A publication of the same new folder that wrote its row first keeps its
  // id; this one then put a losing id on the source and puts the winner
  // back. Every loser does so after its own write, so the last word on the
  // source is always the row's id.
  auto winner = folder_id_of_source(store, source_id);
  if (!winner) return std::unexpected(winner.error());
  // The upsert above has committed, so a missing row here is reported as not_found instead of
  // going on without an id.
  if (!*winner) return fail(AgentError::not_found(fmt::format("the folder row of {} cannot be read back", trimmed)));
  if (**winner != folder_id) {
    folder_id = **winner;
    auto guard = lock_catalog_writer(store);
    if (!guard) return std::unexpected(guard.error());
    auto catalog = open_catalog_db(store.catalog_path);
    if (!catalog) return std::unexpected(catalog.error());
    if (auto written = write_folder_uuid(*catalog, source_id, folder_id); !written) {
      return std::unexpected(written.error());
    }
  }

  // Runs with the id read back from the row, which may differ from the one this call generated.
  if (auto refreshed = refresh_folder_catalog_state(store, folder_id); !refreshed) {
    return std::unexpected(refreshed.error());
  }
  return find_agent_folder(store, folder_id);
}

}  // namespace morvane::agent
