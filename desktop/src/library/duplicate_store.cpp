/*
 * Writes the open duplicate result to its tables and recomputes a result's totals after its groups
 * change. Storing replaces everything in one transaction: the summary becomes row 1 and each group
 * is stored as JSON with its position as ordinal. Recomputing drops groups with fewer than two
 * members, renumbers the rest and rebuilds sizes and counts. It also drops selected ids that are
 * no longer selectable.
 */
#include "morvane/desktop/library/duplicate_store.h"

#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace morvane::desktop {

using catalog::CatalogResult;
using catalog::DupGroup;
using catalog::DupResult;

CatalogResult<void> store_open_duplicate_result(catalog::Database& db, const DupResult& result) {
  const std::string selected = catalog::write_id_list(result.selected_ids);
  // Both tables are cleared first so rows from the old result never mix with the new one.
  auto tx = catalog::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db.execute("DELETE FROM open_duplicate_group"); !r) return r;
  if (auto r = db.execute("DELETE FROM open_duplicate_result"); !r) return r;
  auto summary = db.prepare(
      "INSERT INTO open_duplicate_result (id, scanned_files, exact_groups, similar_groups, duplicate_files, "
      "reclaimable_bytes, threshold, elapsed_ms, selected_ids_json, rule_set) "
      "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!summary) return std::unexpected(summary.error());
  summary->bind(1, result.scanned_files)
      .bind(2, static_cast<std::int64_t>(result.exact_groups))
      .bind(3, static_cast<std::int64_t>(result.similar_groups))
      .bind(4, result.duplicate_files)
      .bind(5, result.reclaimable_bytes)
      .bind(6, result.threshold)
      .bind(7, static_cast<std::int64_t>(result.elapsed_ms))
      .bind(8, selected)
      .bind(9, result.rule_set);
  if (auto r = summary->run(); !r) return r;
  auto insert = db.prepare("INSERT INTO open_duplicate_group (ordinal, group_json) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(insert.error());
  for (std::size_t p = 0; p < result.groups.size(); ++p) {
    insert->reset();
    insert->bind(1, static_cast<std::int64_t>(p)).bind(2, catalog::serialize_dup_group(result.groups[p]));
    if (auto r = insert->run(); !r) return r;
  }
  return tx->commit();
}

void recompute_duplicate_result(DupResult& result) {
  std::vector<DupGroup> kept;
  kept.reserve(result.groups.size());
  for (auto& g : result.groups) {
    // A one-member group has nothing to compare: {A} is dropped, {A, B} is kept.
    if (g.members.size() >= 2) kept.push_back(std::move(g));
  }
  result.groups = std::move(kept);

  std::unordered_set<std::int64_t> selectable;
  result.exact_groups = 0;
  result.duplicate_files = 0;
  result.reclaimable_bytes = 0;
  for (std::size_t i = 0; i < result.groups.size(); ++i) {
    DupGroup& g = result.groups[i];
    // Ids are renumbered 0..n-1 after removal.
    g.id = i;
    g.total_bytes = 0;
    const catalog::DupMember* best = nullptr;
    double min_percent = 100;
    bool similar = false;
    for (const auto& m : g.members) {
      g.total_bytes += m.size;
      if (m.is_best) {
        // Only the first reference member counts as the kept copy for reclaimable bytes.
        if (!best) best = &m;
        continue;
      }
      // min_percent skips reference members and NaN percents; a group with neither kind of member
      // stays at 100.
      if (!std::isnan(m.percent) && m.percent < min_percent) min_percent = m.percent;
      if (m.match_kind == catalog::MatchKind::similar) similar = true;
    }
    // With a kept copy, everything else is reclaimable: sizes 10, 4 and 6 with 10 kept give 10.
    // Without one, the whole group counts.
    g.reclaimable_bytes = best ? g.total_bytes - best->size : g.total_bytes;
    g.min_percent = min_percent;
    g.kind = similar ? catalog::MatchKind::similar : catalog::MatchKind::exact;
    if (!similar) ++result.exact_groups;
    // A group of n members adds n-1 duplicate files.
    result.duplicate_files += static_cast<std::int64_t>(g.members.size()) - 1;
    result.reclaimable_bytes += g.reclaimable_bytes;
    if (!best) continue;  // no copy to keep: nothing here may be acted on
    for (const auto& m : g.members) {
      if (!m.is_best) selectable.insert(m.id);
    }
  }
  // Similar groups are all groups not counted as exact.
  result.similar_groups = result.groups.size() - result.exact_groups;
  std::vector<std::int64_t> selected;
  for (std::int64_t id : result.selected_ids) {
    if (selectable.contains(id)) selected.push_back(id);
  }
  result.selected_ids = std::move(selected);
}

}  // namespace morvane::desktop
