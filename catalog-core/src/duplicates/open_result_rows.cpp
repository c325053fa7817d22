/*
 * Rebuilds the saved "open" duplicate result from SQLite: one summary row with id 1, plus one JSON
 * text per group taken in ordinal order. Group texts and the selected-id list are parsed with the
 * duplicate JSON readers, and their errors become CatalogError::other carrying the line and column
 * text. A missing summary row gives an empty optional rather than an error.
 */
#include "morvane/catalog/duplicates/open_result_rows.h"

#include <sqlite3.h>

#include <utility>

namespace morvane::catalog {

CatalogResult<double> read_threshold_column(const Statement& row) {
  // Index 5 must match the position of threshold in the summary SELECT; a row with fewer columns
  // gives a SQLITE_RANGE error naming the index.
  constexpr int kColumn = 5;
  if (row.column_count() <= kColumn)
    return std::unexpected(CatalogError::db(SQLITE_RANGE, "invalid column index " + std::to_string(kColumn)));
  return row.get<double>(kColumn);
}

// Stops at the first group text that fails to parse, and returns no groups in that case.
CatalogResult<std::vector<DupGroup>> load_open_duplicate_groups(const std::vector<std::string>& group_texts) {
  std::vector<DupGroup> groups;
  groups.reserve(group_texts.size());
  for (const auto& text : group_texts) {
    auto group = read_dup_group(text);
    if (!group) return std::unexpected(CatalogError::other(group.error().text()));
    groups.push_back(std::move(*group));
  }
  return groups;
}

CatalogResult<std::optional<DupResult>> read_open_duplicate_result(Database& db) {
  auto summary = db.prepare(
      "SELECT scanned_files, exact_groups, similar_groups, duplicate_files, reclaimable_bytes, threshold, "
      "elapsed_ms, selected_ids_json, rule_set FROM open_duplicate_result WHERE id = 1");
  if (!summary) return std::unexpected(summary.error());
  auto has_row = summary->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::optional<DupResult>{};

  DupResult result;
  std::int64_t counts[5];
  // Columns 0 to 4 are read as int64, in SELECT order, into counts[0..4].
  for (int col = 0; col < 5; ++col) {
    auto v = summary->get<std::int64_t>(col);
    if (!v) return std::unexpected(v.error());
    counts[col] = *v;
  }
  auto threshold = read_threshold_column(*summary);
  if (!threshold) return std::unexpected(threshold.error());
  auto elapsed = summary->get<std::int64_t>(6);
  if (!elapsed) return std::unexpected(elapsed.error());
  auto selected = summary->get<std::string>(7);
  if (!selected) return std::unexpected(selected.error());
  auto rule_set = summary->get<std::optional<std::string>>(8);
  if (!rule_set) return std::unexpected(rule_set.error());

  // selected_ids_json must be a complete JSON array of integers with nothing but whitespace after
  // it.
  auto ids = read_id_list_text(*selected);
  if (!ids) return std::unexpected(CatalogError::other(ids.error().text()));

  // The ordinal column sets the order of groups in the result.
  auto rows = db.prepare("SELECT group_json FROM open_duplicate_group ORDER BY ordinal");
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> texts;
  auto collected = for_each_row(*rows, [&](const Statement& row) -> CatalogResult<void> {
    auto text = row.get<std::string>(0);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
    return {};
  });
  if (!collected) return std::unexpected(collected.error());
  auto groups = load_open_duplicate_groups(texts);
  if (!groups) return std::unexpected(groups.error());

  // Counts below zero in the unsigned fields are read as 0.
  auto unsigned_count = [](std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); };
  result.groups = std::move(*groups);
  // The signed summary fields are copied unchanged.
  result.scanned_files = counts[0];
  result.exact_groups = unsigned_count(counts[1]);
  result.similar_groups = unsigned_count(counts[2]);
  result.duplicate_files = counts[3];
  result.reclaimable_bytes = counts[4];
  result.threshold = *threshold;
  result.elapsed_ms = unsigned_count(*elapsed);
  result.selected_ids = std::move(*ids);
  result.rule_set = std::move(*rule_set);
  return std::optional<DupResult>(std::move(result));
}

}  // namespace morvane::catalog
