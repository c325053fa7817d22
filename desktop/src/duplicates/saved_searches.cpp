/*
 * Saves, lists and renames named copies of the open duplicate result in the
 * saved_duplicate_searches table. Saving reloads the open result from the library and trims the
 * caller's selection down to non-reference members. It writes that selection back to the open
 * result, then writes the search row and the comparison tables under the row's id. Listing returns
 * a JSON page with a total count and rows newest first, and renaming updates the name and rereads
 * the row. Names lose surrounding Unicode whitespace and must not end up empty.
 */
#include "morvane/desktop/duplicates/saved_searches.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "morvane/base/text/utf8.h"
#include "morvane/base/time/clock.h"
#include "morvane/catalog/duplicates/open_result_rows.h"
#include "morvane/desktop/duplicates/open_result.h"
#include "morvane/desktop/library/comparison_session.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace {

// Page size bounds for listing: a requested limit is clamped into 1..100, so 0 gives one row and
// 500 gives 100.
constexpr std::int64_t kMinPage = 1;
constexpr std::int64_t kMaxPage = 100;

// One row of (id, name, created_at, groups, duplicate_files, threshold).
catalog::CatalogResult<SavedSearchSummary> read_saved_search_row(const catalog::Statement& row) {
  // Every column is read before any field is set, so a bad column returns an error rather than a
  // half-filled summary.
  SavedSearchSummary summary;
  auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  auto name = row.get<std::string>(1);
  if (!name) return std::unexpected(name.error());
  auto created = row.get<std::int64_t>(2);
  if (!created) return std::unexpected(created.error());
  auto groups = row.get<std::int64_t>(3);
  if (!groups) return std::unexpected(groups.error());
  auto files = row.get<std::int64_t>(4);
  if (!files) return std::unexpected(files.error());
  auto threshold = catalog::read_threshold_column(row);
  if (!threshold) return std::unexpected(threshold.error());
  summary.id = *id;
  summary.name = std::move(*name);
  summary.createdAt = *created;
  summary.groups = *groups;
  summary.duplicateFiles = *files;
  summary.threshold = *threshold;
  return summary;
}

// A name made only of whitespace trims to nothing and fails with kSavedSearchNeedsName.
std::expected<std::string, std::string> trimmed_name(const std::string& name) {
  const std::string_view kept = base::trim_unicode_whitespace(name);
  if (kept.empty()) return std::unexpected(std::string(kSavedSearchNeedsName));
  return std::string(kept);
}

// Writes the search row: over `id` when given, else a new row. Nothing
// when the search to write over is gone.
catalog::CatalogResult<std::optional<std::int64_t>> write_search_row(catalog::Database& db,
                                                                     std::optional<std::int64_t> id,
                                                                     const SavedSearchSummary& summary,
                                                                     const std::string& result_json) {
  // The statement text is chosen by whether an id is given. Both texts use parameters 1 to 6 in
  // the same meaning, so the binds below serve either.
  auto statement = db.prepare(
      id ? "UPDATE saved_duplicate_searches SET name=?1, created_at=?2, groups=?3, duplicate_files=?4, "
           "threshold=?5, result_json=?6 WHERE id=?7"
         : "INSERT INTO saved_duplicate_searches (name, created_at, groups, duplicate_files, threshold, "
           "result_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, summary.name)
      .bind(2, summary.createdAt)
      .bind(3, summary.groups)
      .bind(4, summary.duplicateFiles)
      .bind(5, summary.threshold)
      .bind(6, result_json);
  // Only the UPDATE has a seventh parameter.
  if (id) statement->bind(7, *id);
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
  if (id) {
    // An UPDATE that touched no row means the id no longer exists; the empty optional lets the
    // caller report the search as gone.
    if (db.changes() == 0) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(*id);
  }
  // A new row's id is the last insert rowid on this connection.
  return std::optional<std::int64_t>(db.last_insert_rowid());
}

}  // namespace

nlohmann::ordered_json saved_search_json(const SavedSearchSummary& summary) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = summary.id;
  out["name"] = summary.name;
  out["createdAt"] = summary.createdAt;
  out["groups"] = summary.groups;
  out["duplicateFiles"] = summary.duplicateFiles;
  out["threshold"] = summary.threshold;
  return out;
}

std::vector<std::int64_t> keep_selectable_ids(const catalog::DupResult& result,
                                              const std::vector<std::int64_t>& selected) {
  // Collects the ids of every non-reference member in every group. Reference (is_best) members are
  // the copies to keep and are never selectable.
  std::unordered_set<std::int64_t> copies;
  for (const auto& group : result.groups) {
    for (const auto& member : group.members) {
      if (!member.is_best) copies.insert(member.id);
    }
  }
  std::vector<std::int64_t> kept;
  // Keeps the caller's order and any repeats: selected {7, 3, 7}, with 7 a copy and 3 a reference,
  // yields {7, 7}.
  for (const std::int64_t id : selected) {
    if (copies.contains(id)) kept.push_back(id);
  }
  return kept;
}

std::expected<SavedSearchSummary, std::string> save_duplicate_search(AppState& state, const std::string& name,
                                                                     const std::vector<std::int64_t>& selected,
                                                                     std::optional<std::int64_t> id) {
  auto trimmed = trimmed_name(name);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));

  // Reloads from the database rather than using memory, which also refreshes state.open_result.
  auto open = load_open_duplicate_result(state);
  if (!open) return std::unexpected(std::move(open.error()));
  if (!*open) return std::unexpected(std::string(kNoResultToSave));
  catalog::DupResult result = std::move(**open);

  // The filtered selection is stored on the open result before the search row is written, so a
  // later failure still leaves the open selection updated.
  result.selected_ids = keep_selectable_ids(result, selected);
  if (auto stored = set_duplicate_selection(state, result.selected_ids); !stored) {
    return std::unexpected(std::move(stored.error()));
  }

  auto library = open_library_db(state);
  if (!library) return std::unexpected(std::move(library.error()));

  SavedSearchSummary summary;
  summary.name = std::move(*trimmed);
  // A clock reading below zero is stored as 0.
  summary.createdAt = std::max<std::int64_t>(0, base::system_clock_secs());
  summary.groups = static_cast<std::int64_t>(result.groups.size());
  summary.duplicateFiles = result.duplicate_files;
  summary.threshold = result.threshold;

  // With an id this overwrites that search; without one it inserts a new row.
  auto written = write_search_row(library->db, id, summary, catalog::serialize_saved_dup_result(result));
  if (!written) return std::unexpected(written.error().to_string());
  if (!*written) return std::unexpected(std::string(kSavedSearchGone));
  summary.id = **written;

  // The comparison tables are keyed by the saved search's id, so this runs only once that id is
  // known.
  if (auto saved = save_comparison(library->db, summary.id, result); !saved) {
    return std::unexpected(saved.error().to_string());
  }
  return summary;
}

std::expected<nlohmann::ordered_json, std::string> list_saved_duplicate_searches(AppState& state,
                                                                                 std::int64_t offset,
                                                                                 std::int64_t limit) {
  auto library = open_library_db(state);
  if (!library) return std::unexpected(std::move(library.error()));
  catalog::Database& db = library->db;

  // The total counts every saved search regardless of offset and limit, so the caller can page
  // through them.
  auto count = db.prepare("SELECT COUNT(*) FROM saved_duplicate_searches");
  if (!count) return std::unexpected(count.error().to_string());
  auto counted = count->step();
  if (!counted) return std::unexpected(counted.error().to_string());
  auto total = count->get<std::int64_t>(0);
  if (!total) return std::unexpected(total.error().to_string());

  auto rows = db.prepare(
      "SELECT id, name, created_at, groups, duplicate_files, threshold FROM saved_duplicate_searches "
      "ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2");
  if (!rows) return std::unexpected(rows.error().to_string());
  // A negative offset becomes 0 in the query, but the page echoes the offset as passed in.
  rows->bind(1, std::clamp(limit, kMinPage, kMaxPage)).bind(2, std::max<std::int64_t>(0, offset));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  // The first row that fails to read stops the walk and fails the whole page.
  auto read = catalog::for_each_row(*rows, [&](const catalog::Statement& row) -> catalog::CatalogResult<void> {
    auto summary = read_saved_search_row(row);
    if (!summary) return std::unexpected(summary.error());
    items.push_back(saved_search_json(*summary));
    return {};
  });
  if (!read) return std::unexpected(read.error().to_string());

  nlohmann::ordered_json page = nlohmann::ordered_json::object();
  page["total"] = *total;
  page["offset"] = offset;
  page["items"] = std::move(items);
  return page;
}

// Stores the name exactly as given; trimming is the caller's job.
catalog::CatalogResult<std::optional<SavedSearchSummary>> rename_saved_search(catalog::Database& db, std::int64_t id,
                                                                              const std::string& name) {
  auto update = db.prepare("UPDATE saved_duplicate_searches SET name = ?1 WHERE id = ?2");
  if (!update) return std::unexpected(update.error());
  update->bind(1, name).bind(2, id);
  if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
  // No changed row means no search has this id.
  if (db.changes() == 0) return std::optional<SavedSearchSummary>{};

  auto row = db.prepare(
      "SELECT id, name, created_at, groups, duplicate_files, threshold FROM saved_duplicate_searches WHERE id = ?1");
  if (!row) return std::unexpected(row.error());
  row->bind(1, id);
  auto found = row->step();
  if (!found) return std::unexpected(found.error());
  // Removed between the two statements by another writer.
  if (!*found) return std::optional<SavedSearchSummary>{};
  auto summary = read_saved_search_row(*row);
  if (!summary) return std::unexpected(summary.error());
  return std::optional<SavedSearchSummary>(std::move(*summary));
}

std::expected<SavedSearchSummary, std::string> rename_duplicate_search(AppState& state, std::int64_t id,
                                                                       const std::string& name) {
  auto trimmed = trimmed_name(name);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  auto library = open_library_db(state);
  if (!library) return std::unexpected(std::move(library.error()));
  auto renamed = rename_saved_search(library->db, id, *trimmed);
  if (!renamed) return std::unexpected(renamed.error().to_string());
  // A search missing after the update is reported as gone, the same error saving over a deleted
  // search gives.
  if (!*renamed) return std::unexpected(std::string(kSavedSearchGone));
  return std::move(**renamed);
}

}  // namespace morvane::desktop
