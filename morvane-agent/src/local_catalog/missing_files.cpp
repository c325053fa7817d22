// Files the catalogue records as missing: a page with per-folder totals,
// every id, and removing their entries.
//
// Removal touches only the catalogue and its thumbnail cache, never a file
// in the user's folders. Each file is checked again before it goes: one
// that is back on disk, whose folder is not connected, that another agent
// catalogues or that lies outside the library is skipped with a reason.
// Files go in batches, each batch in one transaction followed by its
// thumbnails; a cancel is honoured only between batches, so every file is
// either whole or wholly removed.
#include <sys/stat.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <span>

#include "morvane/agent/local_catalog/local_operations.h"
#include "morvane/agent/local_catalog/scoped_files.h"
#include "morvane/catalog/database/writer_lock.h"
#include "morvane/catalog/file_records/file_record.h"
#include "morvane/catalog/sources/source.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::agent {

namespace {

// Candidates are removed 100 per transaction. For example, 250 candidates give batches of 100, 100
// and 50, with a cancel check before each batch.
constexpr std::size_t kRemovalBatch = 100;

// stat follows symlinks, so a folder root that is a symlink to a directory counts as connected.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow symlinks, so a dangling symlink at the file's path still counts as being
// on disk.
bool exists_on_disk(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct FolderRoot {
  std::int64_t owner_id = 0;
  std::string path;
};

// Own folders are connected when their directory is there; a copy of
// another agent's folder cannot be checked from here.
LocalResult<std::map<std::int64_t, bool>> folder_availability(catalog::Database& db, const LocalScope& scope) {
  // A source is available only when owner_id is 0 and its path is a directory now. Scope ids that
  // have no sources row get no entry in the map.
  std::map<std::int64_t, bool> out;
  auto stmt = db.prepare("SELECT id, owner_id, path FROM sources WHERE id IN (SELECT value FROM json_each(?1))");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  stmt->bind(1, scope.ids_json());
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) {
    out[row.column_int64(0)] = row.column_int64(1) == 0 && is_directory(row.column_text(2));
  });
  if (!read) return std::unexpected(LocalError::from_catalog(read.error()));
  return out;
}

}  // namespace

// Both offset and limit are required, while sourceId is optional. First, every scope folder that
// has missing files is listed with its count, bytes and availability. total and totalBytes add up
// only the rows that pass the sourceId filter. The page of records is read only when limit > 0 and
// the clamped offset is below total. For example, total 30 with offset 40 skips the query and
// returns empty items, with offset 40.
LocalResult<LocalJson> op_list_missing(LocalCall& call) {
  auto source_id = optional_int_param(call, "sourceId");
  if (!source_id) return std::unexpected(source_id.error());
  auto offset = int_param(call, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto limit = int_param(call, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto reader = CatalogReader::open(call);
  if (!reader) return std::unexpected(reader.error());
  auto scope = resolve_scope(reader->db(), call);
  if (!scope) return std::unexpected(scope.error());
  auto available = folder_availability(reader->db(), *scope);
  if (!available) return std::unexpected(available.error());

  // Every folder of the scope with missing files, whatever the filter.
  auto stmt = reader->db().prepare(
      "SELECT source_id, COUNT(*), COALESCE(SUM(size), 0) FROM files WHERE missing_at IS NOT NULL "
      "AND source_id IN (SELECT value FROM json_each(?1)) GROUP BY source_id ORDER BY source_id");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  stmt->bind(1, scope->ids_json());
  LocalJson by_source = LocalJson::array();
  std::int64_t total = 0;
  std::int64_t total_bytes = 0;
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) {
    const std::int64_t id = row.column_int64(0);
    LocalJson entry = LocalJson::object();
    entry["sourceId"] = id;
    entry["count"] = row.column_int64(1);
    entry["bytes"] = row.column_int64(2);
    // operator[] yields false, inserting it, for a source the availability query did not return.
    entry["available"] = (*available)[id];
    by_source.push_back(std::move(entry));
    // bySource always lists every folder, but the totals follow the filter. For example, source 2
    // with 5 missing and source 3 with 7, filtered to 3, give total 7 while both folders stay in
    // bySource.
    if (!*source_id || **source_id == id) {
      total += row.column_int64(1);
      total_bytes += row.column_int64(2);
    }
  });
  if (!read) return std::unexpected(LocalError::from_catalog(read.error()));

  // A negative offset is treated as 0, and the clamped value is what the reply reports.
  const std::int64_t first = std::max<std::int64_t>(*offset, 0);
  std::vector<catalog::FileRecord> items;
  if (*limit > 0 && first < total) {
    auto records = read_scoped_records(
        call, reader->db(), *scope, "",
        " WHERE f.missing_at IS NOT NULL AND f.source_id IN (SELECT value FROM json_each(?1)) "
        "AND (?2 IS NULL OR f.source_id = ?2) ORDER BY f.id LIMIT ?3 OFFSET ?4",
        [&](catalog::Statement& s) { s.bind(1, scope->ids_json()).bind(2, *source_id).bind(3, *limit).bind(4, first); });
    if (!records) return std::unexpected(records.error());
    items = std::move(*records);
  }
  LocalJson out = LocalJson::object();
  out["total"] = total;
  out["offset"] = first;
  out["totalBytes"] = total_bytes;
  out["bySource"] = std::move(by_source);
  out["items"] = records_json(items);
  return out;
}

// Returns the ids of every missing file in the scope, ascending and without paging, optionally
// restricted to one source.
LocalResult<LocalJson> op_missing_ids(LocalCall& call) {
  auto source_id = optional_int_param(call, "sourceId");
  if (!source_id) return std::unexpected(source_id.error());
  auto reader = CatalogReader::open(call);
  if (!reader) return std::unexpected(reader.error());
  auto scope = resolve_scope(reader->db(), call);
  if (!scope) return std::unexpected(scope.error());
  auto stmt = reader->db().prepare(
      "SELECT id FROM files WHERE missing_at IS NOT NULL AND source_id IN (SELECT value FROM json_each(?1)) "
      "AND (?2 IS NULL OR source_id = ?2) ORDER BY id");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  stmt->bind(1, scope->ids_json()).bind(2, *source_id);
  LocalJson out = LocalJson::array();
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) { out.push_back(row.column_int64(0)); });
  if (!read) return std::unexpected(LocalError::from_catalog(read.error()));
  return out;
}

namespace {

struct Candidate {
  std::int64_t id = 0;
  std::string name;
};

// Builds one entry of the reply's skipped list. A file with no catalogue row gets an empty name.
LocalJson skipped_entry(std::int64_t id, const std::string& name, std::string_view reason) {
  LocalJson entry = LocalJson::object();
  entry["id"] = id;
  entry["name"] = name;
  entry["reason"] = reason;
  return entry;
}

// "ids" must be an array whose every element fits a signed 64-bit integer; one bad element rejects
// the whole call. Duplicates are dropped, keeping first-seen order: for example, [5,3,5] becomes
// [5,3]. An empty array yields no ids, so nothing is removed.
LocalResult<std::vector<std::int64_t>> read_ids(const LocalCall& call) {
  const auto it = call.params.find("ids");
  if (it == call.params.end()) return std::unexpected(LocalError::invalid("The parameters of remove_missing lack \"ids\"."));
  if (!it->is_array()) {
    return std::unexpected(LocalError::invalid("\"ids\" in the parameters of remove_missing must be an array."));
  }
  std::vector<std::int64_t> ids;
  std::set<std::int64_t> seen;
  for (const auto& value : *it) {
    const auto id = json_int64(value);
    if (!id) {
      return std::unexpected(
          LocalError::invalid("\"ids\" in the parameters of remove_missing must hold signed 64-bit integers only."));
    }
    if (seen.insert(*id).second) ids.push_back(*id);
  }
  return ids;
}

// Removes one batch in one transaction: a row that changed since it was
// checked (found again by a scan) is left alone. Returns the removed ids
// and their uuids.
LocalResult<std::vector<std::pair<std::int64_t, std::string>>> remove_batch(catalog::Database& db,
                                                                            std::span<const Candidate> batch) {
  std::vector<std::pair<std::int64_t, std::string>> removed;
  // An immediate transaction takes the write lock when it begins, so the checks below and the
  // deletes see the same state.
  auto tx = catalog::Transaction::begin(db, catalog::TransactionMode::Immediate);
  if (!tx) return std::unexpected(LocalError::from_catalog(tx.error()));
  for (const Candidate& c : batch) {
    auto stmt = db.prepare(
        "SELECT COALESCE(uuid, ''), metadata_id FROM files WHERE id = ?1 AND owner_id = 0 AND missing_at IS NOT NULL");
    if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
    stmt->bind(1, c.id);
    auto row = stmt->step();
    if (!row) return std::unexpected(LocalError::from_catalog(row.error()));
    if (!*row) continue;
    // A NULL uuid is read as '', which later means there are no thumbnails to delete.
    std::string uuid = stmt->column_text(0);
    const std::optional<std::int64_t> metadata_id =
        stmt->is_null(1) ? std::nullopt : std::optional<std::int64_t>(stmt->column_int64(1));
    // The file row goes before its metadata, so the NOT EXISTS check no longer sees this file. The
    // metadata row is kept while any other file still references it.
    if (auto r = catalog::run_cached(db, "DELETE FROM files WHERE id = ?1", c.id); !r) {
      return std::unexpected(LocalError::from_catalog(r.error()));
    }
    if (metadata_id) {
      if (auto r = catalog::run_cached(db,
                                       "DELETE FROM media_metadata WHERE id = ?1 AND owner_id = 0 AND NOT EXISTS "
                                       "(SELECT 1 FROM files WHERE metadata_id = ?1)",
                                       *metadata_id);
          !r) {
        return std::unexpected(LocalError::from_catalog(r.error()));
      }
    }
    removed.emplace_back(c.id, std::move(uuid));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(LocalError::from_catalog(committed.error()));
  return removed;
}

}  // namespace

// Works in two phases. The first phase checks each id with a read-only reader, which is closed at
// the end of the block before the writer lock is taken. Each file either becomes a candidate or is
// skipped, with the first reason that applies, in this order: not found or outside the scope,
// owned by another agent, not missing, folder not connected, back on disk. The second phase takes
// the writer lock and removes the candidates in batches.
LocalResult<LocalJson> op_remove_missing(LocalCall& call) {
  auto ids = read_ids(call);
  if (!ids) return std::unexpected(ids.error());
  LocalJson skipped = LocalJson::array();
  std::vector<Candidate> candidates;
  {
    auto reader = CatalogReader::open(call);
    if (!reader) return std::unexpected(reader.error());
    auto scope = resolve_scope(reader->db(), call);
    if (!scope) return std::unexpected(scope.error());
    auto stmt = reader->db().prepare(
        "SELECT f.name, f.source_id, f.owner_id, f.rel_path, f.missing_at IS NOT NULL, s.path "
        "FROM files f JOIN sources s ON s.id = f.source_id WHERE f.id = ?1");
    if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
    for (const std::int64_t id : *ids) {
      stmt->reset();
      stmt->bind(1, id);
      auto row = stmt->step();
      if (!row) return std::unexpected(LocalError::from_catalog(row.error()));
      // When there is no row, nothing can be read from it, so the entry gets an empty name.
      if (!*row || !scope->contains(stmt->column_int64(1))) {
        skipped.push_back(skipped_entry(id, *row ? stmt->column_text(0) : std::string(),
                                        "This file is not in the library's folders."));
        continue;
      }
      std::string name = stmt->column_text(0);
      const std::string root = stmt->column_text(5);
      if (stmt->column_int64(2) != 0) {
        skipped.push_back(skipped_entry(id, name, "This file is catalogued by another agent; only that agent can remove it."));
      } else if (stmt->column_int64(4) == 0) {
        skipped.push_back(skipped_entry(id, name, "This file is not missing."));
      } else if (!is_directory(root)) {
        skipped.push_back(skipped_entry(id, name, "Its folder is not connected; connect it and try again."));
      } else if (exists_on_disk(catalog::compose_full_path(root, stmt->column_text(3)))) {
        skipped.push_back(skipped_entry(id, name, "The file is back on disk; the next scan catalogues it again."));
      } else {
        candidates.push_back(Candidate{id, std::move(name)});
      }
    }
  }

  const AgentStore& store = call.service.store;
  // A failure to get the lock is reported as an error, and an empty guard means the cancel came
  // first.
  auto guard = catalog::lock_writer_until_cancelled(store.catalog_lock, *call.cancel);
  if (!guard) return std::unexpected(LocalError::from_catalog(guard.error()));
  if (!*guard) return std::unexpected(LocalError::cancelled());
  auto db = catalog::open_database(store.catalog_path);
  if (!db) return std::unexpected(LocalError::from_catalog(db.error()));

  LocalJson removed = LocalJson::array();
  const auto thumbnails = store.data_dir / "thumbnails";
  for (std::size_t start = 0; start < candidates.size(); start += kRemovalBatch) {
    // Batches committed before the cancel stay removed, but the reply is then only the cancelled
    // error, not the list of removed ids.
    if (call.cancelled()) return std::unexpected(LocalError::cancelled());
    const auto batch = std::span<const Candidate>(candidates).subspan(
        start, std::min(kRemovalBatch, candidates.size() - start));
    auto gone = remove_batch(*db, batch);
    if (!gone) return std::unexpected(gone.error());
    for (const auto& [id, uuid] : *gone) {
      // Thumbnails are deleted only after their batch has committed, and only for entries that had
      // a uuid.
      if (!uuid.empty()) catalog::remove_thumbnail_files(thumbnails, uuid);
      removed.push_back(id);
    }
    LocalJson progress = LocalJson::object();
    progress["job"] = "remove_missing";
    progress["phase"] = "removing";
    // done counts every candidate handled so far, while the message counts only those actually
    // removed. For example, 150 candidates with 3 dropped by the recheck in the first batch give
    // done 100 and "97 of 150 entries removed".
    progress["done"] = static_cast<std::int64_t>(start + batch.size());
    progress["total"] = static_cast<std::int64_t>(candidates.size());
    progress["message"] = fmt::format("{} of {} entries removed", removed.size(), candidates.size());
    call.progress(progress);
  }
  // What no file uses any more (contents with their fingerprints, automatic
  // assets) goes once all batches are done.
  if (!removed.empty()) {
    // Runs once, and only when at least one entry was removed.
    if (auto collected = catalog::collect_orphans(*db); !collected) {
      return std::unexpected(LocalError::from_catalog(collected.error()));
    }
  }
  LocalJson out = LocalJson::object();
  out["removed"] = std::move(removed);
  out["skipped"] = std::move(skipped);
  return out;
}

}  // namespace morvane::agent
