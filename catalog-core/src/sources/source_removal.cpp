// Removing a catalogued folder, and collecting the rows nothing needs any
// more. The folder's own rows go in one transaction, so a failure removes
// nothing; the orphan collection that follows is deliberately separate and
// idempotent: what it misses after a failure, a later removal collects.
#include "morvane/catalog/sources/source.h"

namespace morvane::catalog {
namespace {

CatalogResult<void> run(Database& db, std::string_view sql, std::int64_t source_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  return stmt->run();
}

CatalogResult<std::int64_t> count_linked_files(Database& db, std::int64_t source_id) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM files WHERE source_id = ?1 AND content_id IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return stmt->get<std::int64_t>(0);
}

}  // namespace

CatalogResult<DeletedSourceRows> delete_source_rows(Database& db, std::int64_t source_id) {
  DeletedSourceRows result;
  {
    auto tx = Transaction::begin(db, TransactionMode::Deferred);
    if (!tx) return std::unexpected(tx.error());
    auto linked = count_linked_files(db, source_id);
    if (!linked) return std::unexpected(linked.error());
    result.files_with_content = *linked;

    for (std::string_view sql : {
             "DELETE FROM location_event WHERE source_id = ?1",
             "DELETE FROM file_facts WHERE file_id IN (SELECT id FROM files WHERE source_id = ?1)",
         }) {
      if (auto r = run(db, sql, source_id); !r) return std::unexpected(r.error());
    }
    if (auto r = run(db, "DELETE FROM files WHERE source_id = ?1", source_id); !r) return std::unexpected(r.error());
    result.files_deleted = db.changes();
    if (auto r = run(db, "DELETE FROM sources WHERE id = ?1", source_id); !r) return std::unexpected(r.error());
    if (auto r = prune_orphan_volumes(db); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  if (auto orphans = collect_orphans(db); !orphans) return std::unexpected(orphans.error());
  return result;
}

CatalogResult<std::int64_t> prune_orphan_volumes(Database& db) {
  // Volumes of other agents live only as long as a folder uses them; this
  // agent's own volumes (no agent_uuid) are kept.
  if (auto r = db.execute("DELETE FROM volume WHERE agent_uuid IS NOT NULL AND NOT EXISTS "
                          "(SELECT 1 FROM sources s WHERE s.volume_id = volume.id)");
      !r) {
    return std::unexpected(r.error());
  }
  return db.changes();
}

CatalogResult<std::int64_t> collect_orphans(Database& db) {
  // Statement 1 first: a deleted asset takes its representations with it, so
  // the contents they held become collectable by statement 2.
  if (auto r = db.execute(
          "DELETE FROM media_asset WHERE origin = 'auto' "
          "AND NOT EXISTS (SELECT 1 FROM media_representation r JOIN files f ON f.content_id = r.content_id "
          "WHERE r.asset_id = media_asset.id) "
          "AND NOT EXISTS (SELECT 1 FROM selection_decision d WHERE d.asset_id = media_asset.id) "
          "AND NOT EXISTS (SELECT 1 FROM asset_relation ar WHERE ar.source = 'user' "
          "AND (ar.asset_a = media_asset.id OR ar.asset_b = media_asset.id))");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = db.execute("DELETE FROM content WHERE owner_id = 0 "
                          "AND NOT EXISTS (SELECT 1 FROM files f WHERE f.content_id = content.id) "
                          "AND NOT EXISTS (SELECT 1 FROM media_representation r WHERE r.content_id = content.id)");
      !r) {
    return std::unexpected(r.error());
  }
  std::int64_t contents_deleted = db.changes();
  if (auto r = db.execute("DELETE FROM media_metadata WHERE owner_id = 0 "
                          "AND NOT EXISTS (SELECT 1 FROM files f WHERE f.metadata_id = media_metadata.id)");
      !r) {
    return std::unexpected(r.error());
  }
  return contents_deleted;
}

CatalogResult<std::vector<std::pair<std::int64_t, std::string>>> list_file_uuids(Database& db,
                                                                                  std::int64_t source_id) {
  auto stmt = db.prepare("SELECT id, uuid FROM files WHERE source_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto id = stmt->get<std::int64_t>(0);
    if (!id) return std::unexpected(id.error());
    auto uuid = stmt->get<std::string>(1);
    if (!uuid) return std::unexpected(uuid.error());
    out.emplace_back(*id, std::move(*uuid));
  }
  return out;
}

}  // namespace morvane::catalog
