// The browse filter (ListQuery) and the SQL that applies it.
//
// Files of the scope's folders, narrowed by folder, kind, a case-insensitive
// substring of the name or relative path, missing and cloud-only state,
// capture year and month in the agent's local time, and undated files
// (no capture time, or one taken from the file's modification time). With
// groupIdentical one file per content is kept: its first present file by
// id (a content whose files are all missing keeps its first file).
//
// Orders: "taken" (the default, also for words it does not know; files
// without a capture time last), "name", "size", "path"; `descending`
// reverses the key, ties are always by ascending id. Values out of range
// give empty results rather than errors: a month of 13 matches nothing, a
// negative limit answers nothing, a negative offset counts as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "morvane/agent/local_catalog/local_scope.h"

namespace morvane::agent {

struct ListQuery {
  std::optional<std::int64_t> source_id;
  std::optional<std::string> kind;
  std::optional<std::string> search;
  std::optional<std::string> sort;
  bool descending = false;
  bool include_missing = false;
  bool exclude_cloud_only = false;
  std::optional<std::int64_t> year;
  std::optional<std::int64_t> month;
  bool undated = false;
  bool group_identical = false;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

// Every key optional; a value of the wrong JSON type is refused.
LocalResult<ListQuery> read_list_query(const LocalCall& call);

// "WITH scoped AS (...), ..., picked AS (...) " : the files the query
// selects, in a CTE named `picked` with the columns id, content_id,
// missing_at, source_id, name, rel_path, size, kind, taken_at (the capture
// time, null when undated), sort_time, y and mo (local year and month of
// taken_at; null unless `with_dates` or the query filters by year or month,
// since each costs a time-zone conversion per row). Parameters ?1 to ?9 are
// bound by bind_list_query.
std::string list_query_with(const ListQuery& query, bool with_dates = false);
void bind_list_query(catalog::Statement& stmt, const LocalScope& scope, const ListQuery& query);
// The ORDER BY terms over `picked`'s columns (a closed list of fragments).
std::string list_query_order(const ListQuery& query);

}  // namespace morvane::agent
