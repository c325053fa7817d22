/*
 * Joins the agent database's folder rows with catalogue sources to build AgentFolder values, and
 * writes folder settings back. list_agent_folders is the base: find_agent_folder picks from its
 * result, and set_folder_schedule reads back through it after committing. The catalogue is opened
 * read-only twice, once to list sources and once for each source's sync version, with the agent
 * database read in between. assign_folder_uuids goes the other way, copying published folder ids
 * from the agent database into catalogue sources under the catalogue writer lock.
 */
#include "morvane/agent/folders/agent_folders.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "folders/folder_lookup.h"
#include "morvane/agent/rows/row_readers.h"

namespace morvane::agent {
namespace {

using folders_detail::unknown_folder;

// The fields follow the column order of the SELECT in list_agent_folders, since read_folder_row
// reads them by position.
struct FolderRow {
  std::string folder_id;
  std::int64_t catalog_source_id = 0;
  std::string suggested_access_roots;
  std::int64_t scan_interval_seconds = 0;
};

AgentResult<FolderRow> read_folder_row(const catalog::Statement& row) {
  RowReader r(row);
  // A braced initialiser list evaluates left to right, so each reader call takes the next column
  // in order. finish returns the reader's error in place of the row if any read failed.
  return r.finish(FolderRow{r.text(), r.integer(), r.text(), r.integer()});
}

// A negative stored value reads as 0, so -5 becomes 0, while 3600 stays 3600.
std::uint64_t clamp_at_zero(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

// The result is all or nothing: invalid JSON, a value that is not an array, or any non-string
// element gives an empty list. For example, ["/a",1] yields no roots, not "/a".
std::vector<std::string> parse_access_roots(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return {};
  std::vector<std::string> roots;
  for (const auto& element : value) {
    if (!element.is_string()) return {};
    roots.push_back(element.get<std::string>());
  }
  return roots;
}

AgentResult<std::vector<AgentFolder>> list_agent_folders(const AgentStore& store) {
  std::vector<catalog::Source> sources;
  {
    auto catalog_db = open_catalog_read_only(store.catalog_path);
    if (!catalog_db) return std::unexpected(catalog_db.error());
    auto listed = catalog::list_catalog_sources(*catalog_db, std::nullopt, false);
    if (!listed) return fail(listed.error());
    sources = std::move(*listed);
  }
  auto agent_db = open_agent_db(store.agent_path);
  if (!agent_db) return std::unexpected(agent_db.error());
  auto select = agent_db->prepare(
      "SELECT f.folder_id,f.catalog_source_id,f.suggested_access_roots, f.scan_interval_seconds FROM folders f ORDER "
      "BY f.folder_id");
  if (!select) return fail(select.error());
  auto rows = read_rows(*select, read_folder_row);
  if (!rows) return std::unexpected(rows.error());

  auto catalog_db = open_catalog_read_only(store.catalog_path);
  if (!catalog_db) return std::unexpected(catalog_db.error());
  auto versions = catalog_db->prepare("SELECT sync_version, processed_at FROM sources WHERE id=?1");
  if (!versions) return fail(versions.error());

  std::vector<AgentFolder> folders;
  for (auto& row : *rows) {
    // The sources listing is searched linearly for each row. A folder whose source is not listed
    // is left out rather than reported as an error.
    auto source = std::find_if(sources.begin(), sources.end(),
                               [&](const catalog::Source& s) { return s.id == row.catalog_source_id; });
    if (source == sources.end()) continue;
    // One prepared statement is reset and rebound for each folder. A listed source with no sources
    // row is an error, unlike a source missing from the listing.
    versions->reset();
    versions->bind(1, row.catalog_source_id);
    auto found = versions->step();
    if (!found) return fail(found.error());
    if (!*found) return fail(no_rows_error());
    RowReader r(*versions);
    const std::int64_t sync_version = r.integer();
    const std::optional<std::int64_t> processed_at = r.optional_integer();
    if (auto read = r.finish(true); !read) return std::unexpected(read.error());

    AgentFolder folder;
    folder.folder_id = std::move(row.folder_id);
    folder.catalog_source_id = row.catalog_source_id;
    folder.source = *source;
    folder.suggested_access_roots = parse_access_roots(row.suggested_access_roots);
    folder.scan_interval_seconds = clamp_at_zero(row.scan_interval_seconds);
    folder.sync_version = clamp_at_zero(sync_version);
    folder.processed_at = processed_at;
    folders.push_back(std::move(folder));
  }
  return folders;
}

AgentResult<AgentFolder> find_agent_folder(const AgentStore& store, std::string_view folder_id) {
  return folders_detail::pick_folder(list_agent_folders(store), folder_id);
}

AgentResult<AgentFolder> set_folder_schedule(const AgentStore& store, std::string_view folder_id,
                                             std::uint64_t seconds) {
  // The accepted range is 60 through the signed 64-bit maximum, inclusive.
  if (seconds < 60) return fail(AgentError::other("scan interval must be at least 60 seconds"));
  // The column is a signed 64-bit integer: a larger interval would be stored
  // negative and read back as 0, a rescan on every pass.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(AgentError::other("scan interval must be at most 9223372036854775807 seconds"));
  return write_agent_db(store, [&](catalog::Database& db) -> AgentResult<AgentFolder> {
    auto tx = catalog::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // The read and the compare happen inside the transaction. An unchanged interval skips the
    // UPDATE and commits with nothing written.
    auto current = db.prepare("SELECT scan_interval_seconds FROM folders WHERE folder_id=?1");
    if (!current) return fail(current.error());
    current->bind(1, folder_id);
    auto found = current->step();
    if (!found) return fail(found.error());
    if (!*found) return fail(unknown_folder(folder_id));  // the transaction rolls back
    auto stored = read_integer(*current, 0);
    if (!stored) return std::unexpected(stored.error());
    // A stored negative clamps to 0, which never equals an accepted interval, so such a row is
    // always rewritten.
    if (clamp_at_zero(*stored) != seconds) {
      if (auto done = catalog::run_cached(db, "UPDATE folders SET scan_interval_seconds=?1 WHERE folder_id=?2",
                                          static_cast<std::int64_t>(seconds), folder_id);
          !done) {
        return fail(done.error());
      }
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    // Read back under the lock.
    return find_agent_folder(store, folder_id);
  });
}

AgentResult<void> assign_folder_uuids(const AgentStore& store) {
  std::vector<PublishedFolderId> pairs;
  {
    auto db = open_agent_db(store.agent_path);
    if (!db) return std::unexpected(db.error());
    auto listed = list_published_folder_ids(*db);
    if (!listed) return std::unexpected(listed.error());
    pairs = std::move(*listed);
  }
  // The agent database handle is closed before the catalogue writer lock is taken.
  auto guard = lock_catalog_writer(store);
  if (!guard) return std::unexpected(guard.error());
  auto db = open_catalog_db(store.catalog_path);
  if (!db) return std::unexpected(db.error());
  // The loop returns at the first failed update. Only sources with owner_id 0 are touched.
  for (const auto& pair : pairs) {
    // IS NOT also matches NULL, and a row that already holds the id is not
    // written, so its sync version does not move.
    if (auto done = catalog::run_cached(
            *db, "UPDATE sources SET folder_uuid = ?1 WHERE id = ?2 AND owner_id = 0 AND folder_uuid IS NOT ?1",
            pair.folder_id, pair.catalog_source_id);
        !done) {
      return fail(done.error());
    }
  }
  return {};
}

}  // namespace morvane::agent
