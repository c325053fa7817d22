// File rows, content links and location history.
//
// Metadata ownership: a metadata row with content_id NULL belongs to the one
// file that names it; once bound to a content it is shared by every file of
// those bytes. So a file's observation writes into its metadata row only
// while the row is its own, and a file whose bytes changed while sharing a
// row gets a new row of its own. When two files' rows compete for one
// content, the higher-ranked state wins and the loser goes once unused.
#include "morvane/catalog/file_records/file_rows.h"

#include "morvane/base/crypto/uuid.h"
#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/file_records/live_capture_pairing.h"
#include "morvane/catalog/file_records/media_metadata_rows.h"
#include "file_records/no_row.h"

namespace morvane::catalog {
namespace {

// The single value of a one-row query; a missing row is an error.
template <class T, class... Args>
CatalogResult<T> query_value(Database& db, std::string_view sql, std::string_view what, const Args&... args) {
  // Each call prepares through the connection's statement cache, steps once and reads only column
  // 0 of the first row.
  auto cached = db.prepare_cached(sql);
  if (!cached) return std::unexpected(cached.error());
  Statement& stmt = **cached;
  // The index is pre-incremented inside a left-to-right comma fold, so arguments bind in order:
  // query_value(db, sql, what, "blake3", digest, size) binds ?1 = "blake3", ?2 = digest, ?3 =
  // size.
  int index = 0;
  (stmt.bind(++index, args), ...);
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  // A query that yields no row becomes a no_row error carrying `what`; rows after the first are
  // never read.
  if (!*row) return std::unexpected(records_detail::no_row(what));
  return stmt.template get<T>(0);
}

// Snapshot of one files row as upsert_file needs it; content_id and missing_at are optional
// because either column may be NULL.
struct ExistingRow {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::int64_t metadata_id = 0;
  std::optional<std::int64_t> content_id;
  std::optional<std::int64_t> missing_at;
};

// Looks a file up by (source_id, rel_path); an absent row yields an empty optional, and only a
// database or column-read failure yields an error.
CatalogResult<std::optional<ExistingRow>> find_row(Database& db, std::int64_t source_id, std::string_view rel_path) {
  auto cached_stmt = db.prepare_cached(
      "SELECT id, size, mtime_ms, metadata_id, content_id, missing_at, scanned_at FROM files "
      "WHERE source_id = ?1 AND rel_path = ?2");
  if (!cached_stmt) return std::unexpected(cached_stmt.error());
  Statement* stmt = &**cached_stmt;
  stmt->bind(1, source_id).bind(2, rel_path);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ExistingRow>{};
  ExistingRow r;
  auto id = stmt->get<std::int64_t>(0);
  auto size = stmt->get<std::int64_t>(1);
  auto mtime = stmt->get<std::int64_t>(2);
  auto metadata = stmt->get<std::int64_t>(3);  // NULL fails: every row has one
  auto content = stmt->get<std::optional<std::int64_t>>(4);
  auto missing = stmt->get<std::optional<std::int64_t>>(5);
  // All six columns are read before any is checked, and the first failed read in column order is
  // returned: if size and content both fail, size's error comes back.
  for (const CatalogError* e : {id ? nullptr : &id.error(), size ? nullptr : &size.error(),
                                mtime ? nullptr : &mtime.error(), metadata ? nullptr : &metadata.error(),
                                content ? nullptr : &content.error(), missing ? nullptr : &missing.error()}) {
    if (e) return std::unexpected(*e);
  }
  r.id = *id;
  r.size = *size;
  r.mtime_ms = *mtime;
  r.metadata_id = *metadata;
  r.content_id = *content;
  r.missing_at = *missing;
  return r;
}

// The word stored in files.kind; link_file_content reads it back and treats only "video" as video.
std::string_view kind_word(bool is_video) { return is_video ? "video" : "photo"; }

}  // namespace

// Inserts a files row for a new (source_id, rel_path) or refreshes the existing one, and returns
// the row id either way.
CatalogResult<std::int64_t> upsert_file(Database& db, std::int64_t source_id, const FileObservation& file) {
  auto existing = find_row(db, source_id, file.rel_path);
  if (!existing) return std::unexpected(existing.error());

  // New file: its own metadata row is created first so the files row can point at it, and the row
  // starts with missing_at NULL and no content link.
  if (!*existing) {
    auto metadata_id = insert_pending_metadata(db, file.metadata, file.metadata_state, file.scanned_at);
    if (!metadata_id) return std::unexpected(metadata_id.error());
    auto ok = run_cached(db,
                   "INSERT INTO files (uuid, source_id, rel_path, name, ext, kind, size, mtime_ms, availability, "
                   "metadata_id, scanned_at, missing_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL)",
                   base::new_uuid_v4(), source_id, file.rel_path, file.name, file.ext, kind_word(file.is_video),
                   file.size, file.mtime_ms, file.availability, *metadata_id, file.scanned_at);
    if (!ok) return std::unexpected(ok.error());
    // The files INSERT was the last insert, so this is the new file's id.
    return db.last_insert_rowid();
  }

  const ExistingRow& row = **existing;
  std::int64_t metadata_id = row.metadata_id;
  // Whether the row is shared by every file of some bytes; then one file's
  // observation must not overwrite it.
  auto shared = metadata_has_content(db, metadata_id);
  if (!shared) return std::unexpected(shared.error());

  // Equal size and mtime are taken as unchanged bytes: the content link stays, and metadata is
  // rewritten only if the row is still this file's own.
  if (row.size == file.size && row.mtime_ms == file.mtime_ms) {
    if (!*shared) {
      if (auto ok = store_exiftool_metadata(db, metadata_id, file.metadata, file.metadata_state, file.scanned_at); !ok) {
        return std::unexpected(ok.error());
      }
    }
  } else {
    // Changed bytes: a "changed" event is logged only if a content was linked, carrying the old
    // content id with the new size and mtime.
    if (row.content_id) {
      if (auto ok = record_location_event(db, source_id, file.rel_path, "changed", row.content_id, file.size,
                                          file.mtime_ms, file.scanned_at);
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    // Dropping the hash link forces a rehash; until link_file_content binds again,
    // current_file_digest returns nothing for this file.
    if (auto ok = run_cached(db,
                       "UPDATE files SET content_id = NULL, hashed_size = NULL, hashed_mtime_ms = NULL, "
                       "hash_failed = 0 WHERE id = ?1",
                       row.id);
        !ok) {
      return std::unexpected(ok.error());
    }
    // A shared row still describes the old bytes for the other files, so this file gets a fresh
    // row; the shared row itself is left in place.
    if (*shared) {
      auto fresh = insert_pending_metadata(db, file.metadata, file.metadata_state, file.scanned_at);
      if (!fresh) return std::unexpected(fresh.error());
      metadata_id = *fresh;
    } else if (auto ok = store_exiftool_metadata(db, metadata_id, file.metadata, file.metadata_state, file.scanned_at);
               !ok) {
      return std::unexpected(ok.error());
    }
  }

  // Runs on every path: it points the file at its possibly new metadata row and clears missing_at
  // by binding nullopt.
  if (auto ok = run_cached(db,
                     "UPDATE files SET name=?2, ext=?3, kind=?4, size=?5, mtime_ms=?6, availability=?7, "
                     "metadata_id=?8, scanned_at=?9, missing_at=?10 WHERE id=?1",
                     row.id, file.name, file.ext, kind_word(file.is_video), file.size, file.mtime_ms,
                     file.availability, metadata_id, file.scanned_at, std::nullopt);
      !ok) {
    return std::unexpected(ok.error());
  }
  // A file that was missing and is seen again logs "restored" with the content id read before any
  // update, so a file that reappears with changed bytes logs "changed" and then "restored", both
  // naming the old content.
  if (row.missing_at) {
    if (auto ok = record_location_event(db, source_id, file.rel_path, "restored", row.content_id, std::nullopt,
                                        std::nullopt, file.scanned_at);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  return row.id;
}

// INSERT OR IGNORE keeps an existing row for the same digest and size. The id is then read back by
// algorithm, digest and size, so the same path serves a new content and a known one.
CatalogResult<std::int64_t> ensure_content(Database& db, std::span<const std::uint8_t> digest, std::int64_t size) {
  if (auto ok = run_cached(db,
                     "INSERT OR IGNORE INTO content (exact_algo, exact_digest, size_bytes, created_at) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     "blake3", digest, size, unix_time_secs());
      !ok) {
    return std::unexpected(ok.error());
  }
  return query_value<std::int64_t>(
      db, "SELECT id FROM content WHERE owner_id = 0 AND exact_algo = ?1 AND exact_digest = ?2 AND size_bytes = ?3",
      "content row just ensured", "blake3", digest, size);
}

// Binds a hashed content to a file, settles which metadata row the content keeps, and gives the
// content an asset if it has none. The bytes hashed must still be the file's current bytes.
CatalogResult<void> link_file_content(Database& db, std::int64_t file_id, std::int64_t content_id, std::int64_t size,
                                      std::int64_t mtime_ms, std::int64_t now) {
  if (auto ok = run_cached(db,
                     "UPDATE files SET content_id = ?1, hashed_size = ?2, hashed_mtime_ms = ?3, hash_failed = 0, "
                     "last_hash_verified_at = ?4 WHERE id = ?5 AND size = ?2 AND mtime_ms = ?3",
                     content_id, size, mtime_ms, now, file_id);
      !ok) {
    // The size and mtime conditions make the update a no-op when the file changed after it was
    // hashed.
    return ok;
  }
  // With no row changed, nothing else is done and the call still succeeds.
  if (db.changes() == 0) return {};  // the file moved on since it was hashed, or is gone

  // m is the file's current metadata row, possibly its own unbound row.
  auto m = query_value<std::int64_t>(db, "SELECT metadata_id FROM files WHERE id = ?1", "file row", file_id);
  if (!m) return std::unexpected(m.error());

  // k is the metadata row already bound to this content, if any. The code reads at most one such
  // row.
  std::optional<std::int64_t> k;
  std::string k_state;
  {
    auto stmt = db.prepare("SELECT id, state FROM media_metadata WHERE content_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, content_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      k = stmt->column_int64(0);
      k_state = stmt->column_text(1);
    }
  }
  // No row holds the content yet, so the file's own row becomes the shared one.
  if (!k) {
    if (auto ok = run_cached(db, "UPDATE media_metadata SET content_id = ?1 WHERE id = ?2", content_id, *m); !ok) return ok;
  } else if (*k != *m) {
    auto m_state = query_value<std::string>(db, "SELECT state FROM media_metadata WHERE id = ?1", "metadata row", *m);
    if (!m_state) return std::unexpected(m_state.error());
    if (metadata_state_rank(*m_state) > metadata_state_rank(k_state)) {
      // content_id is unique: release K before binding M.
      if (auto ok = run_cached(db, "UPDATE media_metadata SET content_id = NULL WHERE id = ?1", *k); !ok) return ok;
      if (auto ok = run_cached(db, "UPDATE media_metadata SET content_id = ?1 WHERE id = ?2", content_id, *m); !ok) return ok;
      // Every file that pointed at k moves to m, including other files of the same bytes, so k can
      // be deleted without leaving a dangling reference.
      if (auto ok = run_cached(db, "UPDATE files SET metadata_id = ?1 WHERE metadata_id = ?2", *m, *k); !ok) return ok;
      if (auto ok = run_cached(db, "DELETE FROM media_metadata WHERE id = ?1", *k); !ok) return ok;
    } else {
      // The losing row m is deleted only once no file names it any more.
      if (auto ok = run_cached(db, "UPDATE files SET metadata_id = ?1 WHERE id = ?2", *k, file_id); !ok) return ok;
      if (auto ok = run_cached(db,
                         "DELETE FROM media_metadata WHERE id = ?1 AND NOT EXISTS "
                         "(SELECT 1 FROM files WHERE metadata_id = ?1)",
                         *m);
          !ok) {
        return ok;
      }
    }
  }

  // An asset is created only for a content with no representation yet, so a second file of the
  // same bytes adds no second asset.
  auto represented = query_value<std::int64_t>(
      db, "SELECT EXISTS(SELECT 1 FROM media_representation WHERE content_id = ?1)", "exists", content_id);
  if (!represented) return std::unexpected(represented.error());
  if (*represented != 0) return {};

  // Any kind other than "video" becomes a "photo" asset.
  auto kind = query_value<std::string>(db, "SELECT kind FROM files WHERE id = ?1", "file row", file_id);
  if (!kind) return std::unexpected(kind.error());
  if (auto ok = run_cached(db,
                     "INSERT INTO media_asset (uuid, media_type, origin, created_at, updated_at) "
                     "VALUES (?1, ?2, 'auto', ?3, ?3)",
                     base::new_uuid_v4(), *kind == "video" ? "video" : "photo", now);
      !ok) {
    return ok;
  }
  // Read right after the asset INSERT, before another insert can replace the last insert id.
  const std::int64_t asset_id = db.last_insert_rowid();
  if (auto ok = run_cached(db,
                     "INSERT INTO media_representation (asset_id, content_id, role, origin, created_at) "
                     "VALUES (?1, ?2, 'original', 'auto', ?3)",
                     asset_id, content_id, now);
      !ok) {
    return ok;
  }
  // Live pairing is tried only here, when a content first gets its asset.
  return pair_live_capture(db, content_id, now);
}

// Returns the linked content's digest only while the hashed size and mtime still equal the file's
// current ones. No row, no content link or a stale hash all give an empty optional.
CatalogResult<std::optional<Blob>> current_file_digest(Database& db, std::int64_t file_id) {
  auto stmt = db.prepare(
      "SELECT c.exact_digest FROM files f JOIN content c ON c.id = f.content_id "
      "WHERE f.id = ?1 AND f.hashed_size = f.size AND f.hashed_mtime_ms = f.mtime_ms");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, file_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Blob>{};
  auto digest = stmt->get<Blob>(0);
  if (!digest) return std::unexpected(digest.error());
  return std::optional<Blob>{std::move(*digest)};
}

// With missing_since set the file is marked missing; with nullopt it is cleared. `at` is the event
// time. An unknown file id is a silent success.
CatalogResult<void> set_file_missing(Database& db, std::int64_t file_id, std::optional<std::int64_t> missing_since,
                                     std::int64_t at) {
  std::int64_t source_id = 0;
  std::string rel_path;
  std::optional<std::int64_t> content_id, missing_at;
  {
    auto stmt = db.prepare("SELECT source_id, rel_path, content_id, missing_at FROM files WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, file_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto s = stmt->get<std::int64_t>(0);
    auto p = stmt->get<std::string>(1);
    auto c = stmt->get<std::optional<std::int64_t>>(2);
    auto m = stmt->get<std::optional<std::int64_t>>(3);
    if (!s) return std::unexpected(s.error());
    if (!p) return std::unexpected(p.error());
    if (!c) return std::unexpected(c.error());
    if (!m) return std::unexpected(m.error());
    source_id = *s;
    rel_path = std::move(*p);
    content_id = *c;
    missing_at = *m;
  }
  const bool want_missing = missing_since.has_value();
  const bool is_missing = missing_at.has_value();
  // Neither missing nor asked to be: nothing is written.
  if (!want_missing && !is_missing) return {};
  // Also writes when the file is already missing, so missing_at takes the new value: missing since
  // 100 and called with 200 gives 200, and no event.
  if (auto ok = run_cached(db, "UPDATE files SET missing_at = ?1 WHERE id = ?2", missing_since, file_id); !ok) return ok;
  // Events are logged only on a transition, either present to missing or missing to present.
  if (want_missing == is_missing) return {};
  return record_location_event(db, source_id, rel_path, want_missing ? "missing" : "restored", content_id,
                               std::nullopt, std::nullopt, at);
}

// One clock reading serves as both the missing time and the event time.
CatalogResult<void> set_file_missing_now(Database& db, std::int64_t file_id) {
  const std::int64_t now = unix_time_secs();
  return set_file_missing(db, file_id, now, now);
}

// Marks every id in one transaction, stops at the first failure, rolls back while ignoring the
// rollback's own result, and returns that failure.
CatalogResult<void> set_files_missing(Database& db, const std::vector<std::int64_t>& file_ids, std::int64_t at) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  for (const std::int64_t id : file_ids) {
    if (auto ok = set_file_missing(db, id, at, at); !ok) {
      (void)tx->rollback();
      return ok;
    }
  }
  return tx->commit();
}

// Appends one history row. Callers pass NULL size and mtime for "missing" and "restored" and the
// new values for "changed".
CatalogResult<void> record_location_event(Database& db, std::int64_t source_id, std::string_view rel_path,
                                          std::string_view event, std::optional<std::int64_t> content_id,
                                          std::optional<std::int64_t> size, std::optional<std::int64_t> mtime_ms,
                                          std::int64_t at) {
  return run_cached(db,
              "INSERT INTO location_event (source_id, rel_path, event, content_id, size, mtime_ms, at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
              source_id, rel_path, event, content_id, size, mtime_ms, at);
}

}  // namespace morvane::catalog
