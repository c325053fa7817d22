/*
 * Counts and pages the catalog's file problems, all taken from one SQL relation that yields a row
 * per problem. The problems are metadata read errors, files missing since the last scan,
 * cloud-only files, unreadable files or empty pdq fingerprints, and thumbnail failures that still
 * match the file's current size and time. count_issues first runs issue_counts for per-kind
 * totals, then issue_rows for one page ordered by kind and id. Only after both statements finish
 * does it look up each file's record. Thumbnail problems are left out of both queries unless the
 * kind asked for is exactly "thumbnail".
 */
#include "morvane/catalog/statistics/issue_counts.h"

#include <array>
#include <utility>


namespace morvane::catalog {
namespace {

// One row per problem: a file gives a row for every branch whose condition
// it meets. Both statements of count_issues put it in front of themselves.
constexpr std::string_view kIssuesRelation =
    "WITH issues(id, source_id, issue, detail) AS ("
    "SELECT f.id, f.source_id, 'metadata', COALESCE(m.error, 'exiftool could not read this file') "
    "FROM files f JOIN media_metadata m ON m.id = f.metadata_id "
    "WHERE f.missing_at IS NULL AND m.state = 'error' "
    "UNION ALL "
    "SELECT f.id, f.source_id, 'missing', 'Not found on disk at the last scan' "
    "FROM files f WHERE f.missing_at IS NOT NULL "
    "UNION ALL "
    "SELECT f.id, f.source_id, 'cloud', 'Stored in the cloud only - not downloaded, so not read' "
    "FROM files f WHERE f.missing_at IS NULL AND f.availability = 'cloud_only' "
    "UNION ALL "
    "SELECT f.id, f.source_id, 'fingerprint', 'The complete file could not be read' "
    "FROM files f WHERE f.missing_at IS NULL AND f.hash_failed = 1 AND f.hashed_size = f.size "
    "AND f.hashed_mtime_ms = f.mtime_ms "
    "UNION ALL "
    "SELECT f.id, f.source_id, 'fingerprint', 'No usable fingerprint (flat picture or unreadable image data)' "
    "FROM files f JOIN content_fingerprint h ON h.content_id = f.content_id AND h.algo = 'pdq' AND h.version = 1 "
    "AND f.hashed_size = f.size AND f.hashed_mtime_ms = f.mtime_ms "
    "WHERE f.missing_at IS NULL AND h.value IS NULL "
    "UNION ALL "
    "SELECT f.id, f.source_id, 'thumbnail', f.thumbnail_failure "
    "FROM files f WHERE f.missing_at IS NULL AND f.availability <> 'cloud_only' "
    "AND f.thumbnail_failure IS NOT NULL AND f.thumbnail_failed_size=f.size "
    "AND f.thumbnail_failed_mtime_ms=f.mtime_ms"
    ") ";

using CountField = std::int64_t IssueCounts::*;

// Maps each issue word produced by the relation to its IssueCounts field. field_of and the no-kind
// total in count_issues both walk this table, so a new kind needs an entry here as well as a
// branch in the relation.
constexpr std::array<std::pair<std::string_view, CountField>, 5> kKinds = {{
    {"metadata", &IssueCounts::metadata},
    {"missing", &IssueCounts::missing},
    {"cloud", &IssueCounts::cloud},
    {"fingerprint", &IssueCounts::fingerprint},
    {"thumbnail", &IssueCounts::thumbnail},
}};

// Linear search of kKinds that returns nullptr for a word it does not know; callers test for that
// before applying the member pointer.
CountField field_of(std::string_view kind) {
  for (const auto& [word, field] : kKinds) {
    if (word == kind) return field;
  }
  return nullptr;
}

// Counts rows, not files, so a file that meets both fingerprint branches adds two. kind only gates
// thumbnails: with kind null, ?2='thumbnail' is NULL and thumbnail rows drop out, while kind
// "missing" still returns counts for metadata, missing, cloud and fingerprint.
CatalogResult<IssueCounts> issue_counts(Database& db, const std::optional<std::string>& kind,
                                        std::optional<std::int64_t> source) {
  auto stmt = db.prepare(std::string(kIssuesRelation) +
                         "SELECT issue, COUNT(*) FROM issues WHERE (?1 IS NULL OR source_id=?1) "
                         "AND (issue <> 'thumbnail' OR ?2='thumbnail') GROUP BY issue");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source).bind(2, kind);
  IssueCounts counts;
  auto done = for_each_row(*stmt, [&](const Statement& row) -> CatalogResult<void> {
    auto issue = row.get<std::string>(0);
    if (!issue) return std::unexpected(issue.error());
    auto count = row.get<std::int64_t>(1);
    if (!count) return std::unexpected(count.error());
    // An issue word outside kKinds is ignored rather than failing the call.
    if (CountField field = field_of(*issue)) counts.*field = *count;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return counts;
}

struct IssueRow {
  std::int64_t id = 0;
  std::string issue;
  std::optional<std::string> detail;
};

// Pages the same relation; issue must equal kind when one is given. ORDER BY issue, id keeps pages
// stable across calls with growing offsets. Example: kind null, limit 50, offset 100 returns the
// 101st to 150th non-thumbnail row.
CatalogResult<std::vector<IssueRow>> issue_rows(Database& db, const std::optional<std::string>& kind,
                                                std::optional<std::int64_t> source, std::int64_t offset,
                                                std::int64_t limit) {
  auto stmt = db.prepare(std::string(kIssuesRelation) +
                         "SELECT id, issue, detail FROM issues WHERE (?1 IS NULL OR issue = ?1) "
                         "AND (issue <> 'thumbnail' OR ?1='thumbnail') AND (?2 IS NULL OR source_id=?2) "
                         "ORDER BY issue, id LIMIT ?3 OFFSET ?4");
  if (!stmt) return std::unexpected(stmt.error());
  // The parameter numbers differ from issue_counts: here ?1 is kind and ?2 is source.
  stmt->bind(1, kind).bind(2, source).bind(3, limit).bind(4, offset);
  std::vector<IssueRow> rows;
  auto done = for_each_row(*stmt, [&](const Statement& row) -> CatalogResult<void> {
    auto id = row.get<std::int64_t>(0);
    if (!id) return std::unexpected(id.error());
    auto issue = row.get<std::string>(1);
    if (!issue) return std::unexpected(issue.error());
    auto detail = row.get<std::optional<std::string>>(2);
    if (!detail) return std::unexpected(detail.error());
    rows.push_back({*id, std::move(*issue), std::move(*detail)});
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return rows;
}

}  // namespace

// total is the requested kind's count, or 0 for a kind word outside kKinds, which also matches no
// rows. With no kind it is the sum over kKinds. items can be fewer than limit because unreadable
// records are dropped, while total still counts them.
CatalogResult<IssuePage> count_issues(Database& db, const std::optional<std::string>& kind,
                                      std::optional<std::int64_t> source, std::int64_t offset, std::int64_t limit) {
  IssuePage page;
  page.offset = offset;
  auto counts = issue_counts(db, kind, source);
  if (!counts) return std::unexpected(counts.error());
  page.counts = *counts;
  if (kind) {
    CountField field = field_of(*kind);
    page.total = field ? page.counts.*field : 0;
  } else {
    for (const auto& [word, field] : kKinds) page.total += page.counts.*field;
  }

  // Every row of the page is read before any file record is, so no
  // statement stays open across the record reads.
  auto rows = issue_rows(db, kind, source, offset, limit);
  if (!rows) return std::unexpected(rows.error());
  for (IssueRow& row : *rows) {
    // A file whose record cannot be read (no metadata row, a damaged row)
    // still counts but is left out of the page.
    auto file = file_record_by_id(db, row.id);
    if (!file) continue;
    page.items.push_back({std::move(*file), std::move(row.issue), std::move(row.detail)});
  }
  return page;
}

}  // namespace morvane::catalog
