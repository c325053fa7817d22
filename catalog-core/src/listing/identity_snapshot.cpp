// Writes a folder's identity snapshot from one listing: changed file
// identities, and the directory rows the listing (or its scopes) covers.
// Everything happens in one transaction, rolled back on any failure.
#include "morvane/catalog/listing/identity_snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::catalog {

// Every source gets its own volume identity text, so stored identities never compare across
// sources.
std::string folder_volume_identity(std::int64_t source_id) { return fmt::format("source:{}", source_id); }

// An empty dir covers every path; otherwise the path must equal dir or continue it with a '/'.
// "a/b" is within "a", but "ab" is not.
bool rel_path_within(std::string_view path, std::string_view dir) {
  if (dir.empty()) return true;
  if (path == dir) return true;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

namespace {

// True when `d` lies strictly below `p`.
bool strictly_below(std::string_view d, std::string_view p) {
  // The root "" has every non-empty path strictly below it.
  if (p.empty()) return !d.empty();
  return d.size() > p.size() && d.starts_with(p) && d[p.size()] == '/';
}

// Whether scope `s` deletes the stored directory `d`; nullopt when it does
// not decide.
std::optional<bool> scope_deletes(const ListingScope& s, std::string_view d,
                                  const std::unordered_set<std::string>& listed) {
  // A scope decides only for directories strictly below its own rel_dir; a recursive scope keeps
  // exactly the listed ones.
  if (!strictly_below(d, s.rel_dir)) return std::nullopt;
  if (s.recursive) return !listed.contains(std::string(d));
  // Non-recursive: keep d while the child of the scope that leads to it is
  // still listed.
  std::string_view rest = s.rel_dir.empty() ? d : d.substr(s.rel_dir.size() + 1);
  std::string_view first = rest.substr(0, rest.find('/'));
  std::string child = s.rel_dir.empty() ? std::string(first) : fmt::format("{}/{}", s.rel_dir, first);
  return !listed.contains(child);
}

// Each observed path is looked up on its own, in path order along the
// (source_id, rel_path) index: the work follows the identities handed in,
// which a listing limits to the ones the snapshot does not hold yet.
CatalogResult<void> refresh_files(Database& db, const IdentityRefresh& r) {
  std::vector<const FileIdentityMap::value_type*> observed;
  observed.reserve(r.file_identities->size());
  for (const auto& entry : *r.file_identities) observed.push_back(&entry);
  std::sort(observed.begin(), observed.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  auto lookup = db.prepare(
      "SELECT f.id, o.file_id IS NOT NULL, o.object_id, o.guard, o.size, o.mtime_ms FROM files f "
      "LEFT JOIN fs_object_identity o ON o.file_id = f.id WHERE f.source_id = ?1 AND f.rel_path = ?2");
  if (!lookup) return std::unexpected(lookup.error());
  auto insert = db.prepare(
      "INSERT OR REPLACE INTO fs_object_identity (file_id, volume_identity, object_id, guard, size, mtime_ms, "
      "seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!insert) return std::unexpected(insert.error());
  const std::int64_t seen_at = unix_time_secs();
  for (const auto* entry : observed) {
    const auto& [rel_path, o] = *entry;
    // Both statements are prepared once and reset before each use in the loop.
    lookup->reset();
    lookup->bind(1, r.source_id).bind(2, rel_path);
    auto row = lookup->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;  // no row at that path
    auto id = lookup->get<std::int64_t>(0);
    if (!id) return std::unexpected(id.error());
    // Column 1 is nonzero only when the file already has a stored identity row; an identity equal
    // to the observed one is not written again.
    if (lookup->column_int64(1) != 0) {
      auto object = lookup->get<Blob>(2);
      auto guard = lookup->get<std::optional<Blob>>(3);
      auto size = lookup->get<std::int64_t>(4);
      auto mtime = lookup->get<std::int64_t>(5);
      if (!object) return std::unexpected(object.error());
      if (!guard) return std::unexpected(guard.error());
      if (!size) return std::unexpected(size.error());
      if (!mtime) return std::unexpected(mtime.error());
      if (ObservedFileIdentity{std::move(*object), std::move(*guard), *size, *mtime} == o) continue;
    }
    // INSERT OR REPLACE writes a new or changed identity for the file id with this refresh's
    // seen_at time.
    insert->reset();
    insert->bind(1, *id).bind(2, r.volume_identity).bind(3, o.object_id).bind(4, o.guard).bind(5, o.size).bind(
        6, o.mtime_ms);
    insert->bind(7, seen_at);
    if (auto done = insert->run(); !done) return done;
  }
  return {};
}

// Deletes stored directory rows the listing no longer vouches for, then writes a row for every
// listed directory.
CatalogResult<void> refresh_directories(Database& db, const IdentityRefresh& r) {
  std::vector<std::string> stored;
  {
    auto stmt = db.prepare("SELECT rel_dir FROM fs_dir_identity WHERE source_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, r.source_id);
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto rel = stmt->get<std::string>(0);
      if (!rel) return std::unexpected(rel.error());
      stored.push_back(std::move(*rel));
    }
  }
  auto remove = db.prepare("DELETE FROM fs_dir_identity WHERE source_id = ?1 AND rel_dir = ?2");
  if (!remove) return std::unexpected(remove.error());
  const bool scoped = r.scopes != nullptr && r.scopes->has_value();
  std::unordered_set<std::string> listed;
  for (const auto& d : *r.directories) listed.insert(d.rel_dir);
  for (const auto& d : stored) {
    bool drop = false;
    // A full listing drops each stored directory except those within an unlisted directory; an
    // unlisted "" would keep them all.
    if (!scoped) {
      drop = true;
      if (r.unlisted_directories != nullptr) {
        for (const auto& u : *r.unlisted_directories) {
          if (rel_path_within(d, u)) {
            drop = false;
            break;
          }
        }
      }
    } else {
      // With scopes, any scope that decides to delete wins; a directory no scope decides on is
      // kept.
      for (const auto& scope : **r.scopes) {
        if (auto decided = scope_deletes(scope, d, listed)) {
          drop = *decided;
          if (drop) break;
        }
      }
    }
    if (!drop) continue;
    remove->reset();
    remove->bind(1, r.source_id).bind(2, d);
    if (auto done = remove->run(); !done) return done;
  }
  auto insert = db.prepare(
      "INSERT OR REPLACE INTO fs_dir_identity (source_id, rel_dir, object_id, guard, mtime_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return std::unexpected(insert.error());
  for (const auto& d : *r.directories) {
    insert->reset();
    insert->bind(1, r.source_id).bind(2, d.rel_dir).bind(3, d.object_id);
    // The guard is stored only alongside an object id; otherwise it is written as null.
    if (d.object_id && d.guard) insert->bind(4, *d.guard);
    else insert->bind_null(4);
    insert->bind(5, d.mtime_ms);
    if (auto done = insert->run(); !done) return done;
  }
  return {};
}

}  // namespace

// Missing file and directory inputs are replaced by empty ones. File identities are refreshed only
// when the file system keeps object ids and some were observed; directories are always refreshed,
// and returning before commit rolls the transaction back.
CatalogResult<void> refresh_object_identities(Database& db, const IdentityRefresh& refresh) {
  static const FileIdentityMap kNoFiles;
  static const std::vector<ListedDirectory> kNoDirs;
  IdentityRefresh r = refresh;
  if (r.file_identities == nullptr) r.file_identities = &kNoFiles;
  if (r.directories == nullptr) r.directories = &kNoDirs;
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (r.keeps_object_ids && !r.file_identities->empty()) {
    if (auto done = refresh_files(db, r); !done) return done;  // the guard rolls back
  }
  if (auto done = refresh_directories(db, r); !done) return done;
  return tx->commit();
}

// Builds a refresh from one listing's outcome, using the source's own volume identity text.
CatalogResult<void> refresh_object_identities(Database& db, std::int64_t source_id, const ListingOutcome& listing) {
  IdentityRefresh r;
  r.keeps_object_ids = listing.identities_available;
  r.source_id = source_id;
  r.volume_identity = folder_volume_identity(source_id);
  r.file_identities = &listing.file_identities;
  r.scopes = &listing.scopes;
  r.directories = &listing.directories;
  r.unlisted_directories = &listing.unlisted_directories;
  return refresh_object_identities(db, r);
}

}  // namespace morvane::catalog
