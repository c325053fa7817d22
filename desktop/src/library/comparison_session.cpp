/*
 * Records a duplicate result as a comparison session in catalog tables, keyed by a session id.
 * save_comparison runs in one immediate transaction and first drops the session's earlier groups
 * and rule-made decisions. It then writes a row per group and a row per member with its content
 * and asset. It also writes a 'preferred' decision for a reference member's asset and
 * candidate-duplicate relations between the reference asset and the assets of similar members.
 * lookup_content_and_asset maps a file id to its content and its first representation's asset.
 */
#include "morvane/desktop/library/comparison_session.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::desktop {

using catalog::CatalogResult;
using ContentAndAsset = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;

namespace {

// Any kind other than similar is written as "exact".
const char* kind_word(catalog::MatchKind kind) { return kind == catalog::MatchKind::similar ? "similar" : "exact"; }

}  // namespace

// Returns both empty when the file row is missing or its content_id is NULL, and only the content
// when no representation uses it.
CatalogResult<ContentAndAsset> lookup_content_and_asset(catalog::Database& db, std::int64_t file_id) {
  std::optional<std::int64_t> content;
  {
    auto stmt = db.prepare_cached("SELECT content_id FROM files WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, file_id);
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ContentAndAsset{};
    auto value = (*stmt)->get<std::optional<std::int64_t>>(0);
    if (!value) return std::unexpected(value.error());
    content = *value;
  }
  if (!content) return ContentAndAsset{};
  // When several representations share a content, the one with the lowest id supplies the asset.
  auto stmt = db.prepare_cached("SELECT asset_id FROM media_representation WHERE content_id = ?1 ORDER BY id LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, *content);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return ContentAndAsset{content, std::nullopt};
  auto asset = (*stmt)->get<std::int64_t>(0);
  if (!asset) return std::unexpected(asset.error());
  return ContentAndAsset{content, *asset};
}

CatalogResult<void> save_comparison(catalog::Database& db, std::int64_t session_id, const catalog::DupResult& result) {
  auto tx = catalog::Transaction::begin(db, catalog::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error());

  // Rule decisions for this session are found again through this context string.
  const std::string context = "comparison:" + std::to_string(session_id);
  const std::string evidence = "saved comparison " + std::to_string(session_id);
  {
    auto clear = db.prepare("DELETE FROM comparison_group WHERE session_id = ?1");
    if (!clear) return std::unexpected(clear.error());
    clear->bind(1, session_id);
    if (auto r = clear->run(); !r) return r;
  }
  {
    // Only decisions with source 'rule' are cleared, so decisions from other sources for this
    // context survive a resave.
    auto clear = db.prepare("DELETE FROM selection_decision WHERE context = ?1 AND source = 'rule'");
    if (!clear) return std::unexpected(clear.error());
    clear->bind(1, context);
    if (auto r = clear->run(); !r) return r;
  }
  // Group rows store rule_set as given, NULL included; decisions fall back to "builtin" as their
  // version.
  const std::string rule_version = result.rule_set.value_or("builtin");
  const std::int64_t now = catalog::unix_time_secs();
  // A set of the selection gives a constant-time check per member.
  const std::unordered_set<std::int64_t> selected(result.selected_ids.begin(), result.selected_ids.end());

  auto insert_group = db.prepare(
      "INSERT INTO comparison_group (session_id, ordinal, kind, min_percent, rule_set) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert_group) return std::unexpected(insert_group.error());
  // The representation is matched by asset and content; IS makes a NULL content match a NULL
  // column too.
  auto insert_decision = db.prepare(
      "INSERT INTO selection_decision (context, asset_id, representation_id, decision, source, rule_version, "
      "created_at) VALUES (?1, ?2, (SELECT id FROM media_representation WHERE asset_id = ?2 AND content_id IS ?3 "
      "LIMIT 1), 'preferred', 'rule', ?4, ?5)");
  if (!insert_decision) return std::unexpected(insert_decision.error());
  // A member row that conflicts with a unique key replaces the earlier row instead of failing the
  // save.
  auto insert_member = db.prepare(
      "INSERT OR REPLACE INTO comparison_member (group_id, file_id, content_id, asset_id, percent, match_kind, "
      "is_reference, selected_for_action) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!insert_member) return std::unexpected(insert_member.error());
  // Pairs are stored smaller asset id first. An existing pair is refreshed only while its state is
  // 'candidate', so relations in any other state keep their values.
  auto upsert_relation = db.prepare(
      "INSERT INTO asset_relation (asset_a, asset_b, kind, state, confidence, evidence, source, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, 'candidate', ?4, ?5, 'auto', ?6, ?6) ON CONFLICT(asset_a, asset_b, kind) "
      "DO UPDATE SET confidence = excluded.confidence, evidence = excluded.evidence, "
      "updated_at = excluded.updated_at WHERE asset_relation.state = 'candidate'");
  if (!upsert_relation) return std::unexpected(upsert_relation.error());

  for (const catalog::DupGroup& group : result.groups) {
    insert_group->reset();
    insert_group->bind(1, session_id)
        .bind(2, static_cast<std::int64_t>(group.id))
        .bind(3, kind_word(group.kind))
        .bind(4, group.min_percent)
        .bind(5, result.rule_set);
    if (auto r = insert_group->run(); !r) return r;
    // The new group's rowid links its member rows.
    const std::int64_t group_id = db.last_insert_rowid();

    std::optional<std::int64_t> reference_asset;
    for (const catalog::DupMember& m : group.members) {
      auto found = lookup_content_and_asset(db, m.id);
      if (!found) return std::unexpected(found.error());
      const auto& [content, asset] = *found;
      if (m.is_best) {
        // The last reference copy in member order decides; one without an
        // asset leaves the group without a preference or relations.
        reference_asset = asset;
        if (asset) {
          insert_decision->reset();
          insert_decision->bind(1, context).bind(2, *asset).bind(3, content).bind(4, rule_version).bind(5, now);
          if (auto r = insert_decision->run(); !r) return r;
        }
      }
      insert_member->reset();
      insert_member->bind(1, group_id)
          .bind(2, m.id)
          .bind(3, content)
          .bind(4, asset)
          .bind(5, m.percent)
          .bind(6, kind_word(m.match_kind))
          .bind(7, m.is_best ? 1 : 0)
          .bind(8, selected.contains(m.id) ? 1 : 0);
      if (auto r = insert_member->run(); !r) return r;
    }
    if (!reference_asset) continue;

    // Second pass: reference members and exact matches are skipped, so relations come only from
    // similar members.
    for (const catalog::DupMember& m : group.members) {
      if (m.is_best || m.match_kind == catalog::MatchKind::exact) continue;
      auto found = lookup_content_and_asset(db, m.id);
      if (!found) return std::unexpected(found.error());
      const auto& asset = found->second;
      // Members without an asset, or sharing the reference's asset, make no relation.
      if (!asset || *asset == *reference_asset) continue;
      upsert_relation->reset();
      upsert_relation->bind(1, std::min(*asset, *reference_asset))
          .bind(2, std::max(*asset, *reference_asset))
          .bind(3, "candidate_duplicate")
          .bind(4, m.percent / 100.0)
          .bind(5, evidence)
          .bind(6, now);
      if (auto r = upsert_relation->run(); !r) return r;
    }
  }
  // Nothing is committed before this point; every earlier error returns before reaching it.
  return tx->commit();
}

}  // namespace morvane::desktop
