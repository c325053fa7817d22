// The browse views: a page of files, every id, counts per month, the date
// tree and the totals, all within the library's scope.
#include <fmt/format.h>

#include "morvane/agent/local_catalog/list_query.h"
#include "morvane/agent/local_catalog/local_operations.h"
#include "morvane/agent/local_catalog/scoped_files.h"

namespace morvane::agent {

namespace {

// Keeps the reader, and with it the database, alive together with the scope resolved from that
// database.
struct ScopedQuery {
  CatalogReader reader;
  LocalScope scope;
};

LocalResult<ScopedQuery> open_scoped(const LocalCall& call) {
  auto reader = CatalogReader::open(call);
  if (!reader) return std::unexpected(reader.error());
  auto scope = resolve_scope(reader->db(), call);
  if (!scope) return std::unexpected(scope.error());
  return ScopedQuery{std::move(*reader), std::move(*scope)};
}

// Reads column 0 of the first row. A query with no row gives 0, and `bind` must set every
// parameter before the step.
LocalResult<std::int64_t> single_int(catalog::Database& db, const std::string& sql,
                                     const std::function<void(catalog::Statement&)>& bind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  bind(*stmt);
  auto row = stmt->step();
  if (!row) return std::unexpected(LocalError::from_catalog(row.error()));
  return *row ? stmt->column_int64(0) : 0;
}

// [{year, month, count}] of the selected files that have a capture date,
// oldest month first.
LocalResult<LocalJson> month_buckets(catalog::Database& db, const LocalScope& scope, const ListQuery& query) {
  // Undated files are left out, so month counts cover only files with a capture date.
  auto stmt = db.prepare(list_query_with(query, true) +
                         "SELECT y, mo, COUNT(*) FROM picked WHERE taken_at IS NOT NULL GROUP BY y, mo ORDER BY y, mo");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  bind_list_query(*stmt, scope, query);
  LocalJson out = LocalJson::array();
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) {
    LocalJson bucket = LocalJson::object();
    bucket["year"] = row.column_int64(0);
    bucket["month"] = row.column_int64(1);
    bucket["count"] = row.column_int64(2);
    out.push_back(std::move(bucket));
  });
  if (!read) return std::unexpected(LocalError::from_catalog(read.error()));
  return out;
}

}  // namespace

// The total is counted before the page is read, and a negative offset counts as 0. For example,
// with total 25 and limit 10, offset 20 returns 5 items. Offset 30, or a limit of 0 or less, skips
// the page query and returns no items, while total still reports 25.
LocalResult<LocalJson> op_list_files(LocalCall& call) {
  auto query = read_list_query(call);
  if (!query) return std::unexpected(query.error());
  auto open = open_scoped(call);
  if (!open) return std::unexpected(open.error());
  catalog::Database& db = open->reader.db();
  const std::string with = list_query_with(*query);
  auto total = single_int(db, with + "SELECT COUNT(*) FROM picked",
                          [&](catalog::Statement& s) { bind_list_query(s, open->scope, *query); });
  if (!total) return std::unexpected(total.error());
  const std::int64_t offset = std::max<std::int64_t>(query->offset, 0);
  std::vector<catalog::FileRecord> items;
  if (query->limit > 0 && offset < *total) {
    // The page's ids in order first, then their records: the selection is
    // sorted once.
    auto stmt = db.prepare(with + "SELECT id FROM picked ORDER BY " + list_query_order(*query) + " LIMIT ?10 OFFSET ?11");
    if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
    bind_list_query(*stmt, open->scope, *query);
    // Limit and offset use ?10 and ?11, bound after bind_list_query has bound its parameters.
    stmt->bind(10, query->limit).bind(11, offset);
    LocalJson ids = LocalJson::array();
    auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) { ids.push_back(row.column_int64(0)); });
    if (!read) return std::unexpected(LocalError::from_catalog(read.error()));
    // The ids go in ?1 as a JSON array. The array index page.key orders the records, so they keep
    // the sorted order of the id query.
    auto records = read_scoped_records(call, db, open->scope, "",
                                       " JOIN json_each(?1) page ON page.value = f.id ORDER BY page.key",
                                       [&](catalog::Statement& s) { s.bind(1, ids.dump()); });
    if (!records) return std::unexpected(records.error());
    items = std::move(*records);
  }
  LocalJson out = LocalJson::object();
  out["total"] = *total;
  // The reported offset is the clamped one.
  out["offset"] = offset;
  out["items"] = records_json(items);
  return out;
}

LocalResult<LocalJson> op_list_file_ids(LocalCall& call) {
  auto query = read_list_query(call);
  if (!query) return std::unexpected(query.error());
  LocalJson out = LocalJson::array();
  // A negative limit answers [] without opening the catalog.
  if (query->limit < 0) return out;
  auto open = open_scoped(call);
  if (!open) return std::unexpected(open.error());
  auto stmt = open->reader.db().prepare(list_query_with(*query) + "SELECT id FROM picked ORDER BY " +
                                        list_query_order(*query) + " LIMIT ?10 OFFSET ?11");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  bind_list_query(*stmt, open->scope, *query);
  // A limit of 0 asks for every id.
  stmt->bind(10, query->limit == 0 ? std::int64_t{-1} : query->limit).bind(11, std::max<std::int64_t>(query->offset, 0));
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) { out.push_back(row.column_int64(0)); });
  if (!read) return std::unexpected(LocalError::from_catalog(read.error()));
  return out;
}

LocalResult<LocalJson> op_period_counts(LocalCall& call) {
  auto query = read_list_query(call);
  if (!query) return std::unexpected(query.error());
  // The counts are per period: a chosen year, month or the undated choice
  // would only hide the other periods.
  query->year.reset();
  query->month.reset();
  query->undated = false;
  auto open = open_scoped(call);
  if (!open) return std::unexpected(open.error());
  return month_buckets(open->reader.db(), open->scope, *query);
}

// A default ListQuery applies no filters from the call, so only the scope narrows the files. The
// month buckets plus the undated count cover every file of that selection.
LocalResult<LocalJson> op_date_tree(LocalCall& call) {
  auto open = open_scoped(call);
  if (!open) return std::unexpected(open.error());
  const ListQuery present;
  auto buckets = month_buckets(open->reader.db(), open->scope, present);
  if (!buckets) return std::unexpected(buckets.error());
  auto undated = single_int(open->reader.db(),
                            list_query_with(present) + "SELECT COUNT(*) FROM picked WHERE taken_at IS NULL",
                            [&](catalog::Statement& s) { bind_list_query(s, open->scope, present); });
  if (!undated) return std::unexpected(undated.error());
  LocalJson out = LocalJson::object();
  out["buckets"] = std::move(*buckets);
  out["undated"] = *undated;
  return out;
}

LocalResult<LocalJson> op_stats(LocalCall& call) {
  auto open = open_scoped(call);
  if (!open) return std::unexpected(open.error());
  // Ignores list filters and counts every file of the scope's sources. Each SUM of a comparison
  // counts the rows where it holds, and COALESCE turns the NULL sum over no rows into 0. Missing
  // files count only under "missing" and add nothing to photos, videos or bytes.
  auto stmt = open->reader.db().prepare(
      "SELECT COALESCE(SUM(kind = 'photo' AND missing_at IS NULL), 0), "
      "COALESCE(SUM(kind = 'video' AND missing_at IS NULL), 0), COALESCE(SUM(missing_at IS NOT NULL), 0), "
      "COALESCE(SUM(CASE WHEN missing_at IS NULL THEN size ELSE 0 END), 0) "
      "FROM files WHERE source_id IN (SELECT value FROM json_each(?1))");
  if (!stmt) return std::unexpected(LocalError::from_catalog(stmt.error()));
  stmt->bind(1, open->scope.ids_json());
  // An aggregate query without GROUP BY always yields one row, so only the step error is checked.
  auto row = stmt->step();
  if (!row) return std::unexpected(LocalError::from_catalog(row.error()));
  LocalJson out = LocalJson::object();
  // Counts the scope's folders, including those with no files.
  out["sources"] = static_cast<std::int64_t>(open->scope.folders.size());
  out["photos"] = stmt->column_int64(0);
  out["videos"] = stmt->column_int64(1);
  out["missing"] = stmt->column_int64(2);
  out["totalBytes"] = stmt->column_int64(3);
  return out;
}

}  // namespace morvane::agent
