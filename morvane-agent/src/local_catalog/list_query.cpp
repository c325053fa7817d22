/*
 * Turns a list call's parameters into a ListQuery and builds the front of the listing SQL from it.
 * That front is a WITH clause that narrows files to the scope and the filters, adds the local year
 * and month, applies the date filters and can keep one file per content. The text stops after the
 * picked step, so the caller appends its own SELECT over picked. The caller can order that SELECT
 * with list_query_order and fills ?1 to ?9 with bind_list_query.
 */
#include "morvane/agent/local_catalog/list_query.h"

#include "morvane/base/text/unicode_case.h"

namespace morvane::agent {

LocalResult<ListQuery> read_list_query(const LocalCall& call) {
  ListQuery q;
  auto source_id = optional_int_param(call, "sourceId");
  if (!source_id) return std::unexpected(source_id.error());
  q.source_id = *source_id;
  for (auto [key, out] : {std::pair{"kind", &q.kind}, {"search", &q.search}, {"sort", &q.sort}}) {
    auto text = optional_text_param(call, key);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  for (auto [key, out] : {std::pair{"descending", &q.descending}, {"includeMissing", &q.include_missing},
                          {"excludeCloudOnly", &q.exclude_cloud_only}, {"undated", &q.undated},
                          {"groupIdentical", &q.group_identical}}) {
    auto flag = flag_param(call, key);
    if (!flag) return std::unexpected(flag.error());
    *out = *flag;
  }
  for (auto [key, out] : {std::pair{"year", &q.year}, {"month", &q.month}}) {
    auto value = optional_int_param(call, key);
    if (!value) return std::unexpected(value.error());
    *out = *value;
  }
  // An absent offset or limit becomes 0.
  for (auto [key, out] : {std::pair{"offset", &q.offset}, {"limit", &q.limit}}) {
    auto value = optional_int_param(call, key);
    if (!value) return std::unexpected(value.error());
    *out = value->value_or(0);
  }
  return q;
}

std::string list_query_with(const ListQuery& query, bool with_dates) {
  // Times taken from the file's modification time give a NULL taken_at, so those files count as
  // undated in the filters but still sort by sort_time. Search is a substring test on the lowered
  // name or path, and bind_list_query lowers the search text to match.
  std::string sql =
      "WITH scoped AS (SELECT f.id AS id, f.content_id AS content_id, f.missing_at AS missing_at, "
      "f.source_id AS source_id, f.name AS name, f.rel_path AS rel_path, f.size AS size, f.kind AS kind, "
      "CASE WHEN m.taken_source = 'file_mtime' THEN NULL ELSE m.taken_at END AS taken_at, m.taken_at AS sort_time "
      "FROM files f JOIN media_metadata m ON m.id = f.metadata_id "
      "WHERE f.source_id IN (SELECT value FROM json_each(?1)) AND (?2 IS NULL OR f.source_id = ?2) "
      "AND (?3 IS NULL OR f.kind = ?3) "
      "AND (?4 IS NULL OR instr(morvane_lower(f.name), ?4) > 0 OR instr(morvane_lower(f.rel_path), ?4) > 0) "
      "AND (?5 OR f.missing_at IS NULL) AND (NOT ?6 OR f.availability <> 'cloud_only')), "
      "dated AS (SELECT *, ";
  // Local dates cost a time-zone conversion per row: only where they are
  // asked for.
  if (with_dates || query.year || query.month) {
    // taken_at is in milliseconds. For example, 86400000 becomes 86400 seconds, which is
    // 1970-01-02 in UTC, so y is 1970 and mo is 1 in any time zone.
    sql +=
        "CAST(strftime('%Y', taken_at / 1000.0, 'unixepoch', 'localtime') AS INTEGER) AS y, "
        "CAST(strftime('%m', taken_at / 1000.0, 'unixepoch', 'localtime') AS INTEGER) AS mo ";
  } else {
    // This branch is taken only when no year or month is set, so ?7 and ?8 bind NULL and never
    // meet these NULL columns.
    sql += "NULL AS y, NULL AS mo ";
  }
  sql +=
      "FROM scoped), "
      "filtered AS (SELECT * FROM dated WHERE (?7 IS NULL OR y = ?7) AND (?8 IS NULL OR mo = ?8) "
      "AND (NOT ?9 OR taken_at IS NULL)), ";
  if (query.group_identical) {
    // Keeps one row per content_id: a present file comes before a missing one, then the lowest id
    // wins. A file without a content_id forms its own group through -id.
    sql +=
        "picked AS (SELECT id, content_id, missing_at, source_id, name, rel_path, size, kind, taken_at, sort_time, y, "
        "mo FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY COALESCE(content_id, -id) "
        "ORDER BY (missing_at IS NOT NULL), id) AS rn FROM filtered) WHERE rn = 1) ";
  } else {
    sql += "picked AS (SELECT * FROM filtered) ";
  }
  return sql;
}

void bind_list_query(catalog::Statement& stmt, const LocalScope& scope, const ListQuery& query) {
  stmt.bind(1, scope.ids_json());
  stmt.bind(2, query.source_id);
  stmt.bind(3, query.kind);
  if (query.search) {
    stmt.bind(4, base::unicode_lower(*query.search));
  } else {
    stmt.bind(4, std::nullopt);
  }
  stmt.bind(5, static_cast<std::int64_t>(query.include_missing));
  stmt.bind(6, static_cast<std::int64_t>(query.exclude_cloud_only));
  stmt.bind(7, query.year);
  stmt.bind(8, query.month);
  stmt.bind(9, static_cast<std::int64_t>(query.undated));
}

std::string list_query_order(const ListQuery& query) {
  const std::string dir = query.descending ? " DESC" : " ASC";
  const std::string sort = query.sort.value_or("taken");
  if (sort == "name") return "morvane_lower(name)" + dir + ", name" + dir + ", id ASC";
  if (sort == "size") return "size" + dir + ", id ASC";
  if (sort == "path") return "morvane_lower(rel_path)" + dir + ", rel_path" + dir + ", id ASC";
  // An unknown or absent sort orders by time, and undated rows come last in either direction.
  // Every order ends in id ASC so that pages stay stable.
  return "(sort_time IS NULL) ASC, sort_time" + dir + ", id ASC";
}

}  // namespace morvane::agent
