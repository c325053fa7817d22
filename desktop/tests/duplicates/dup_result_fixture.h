// A small duplicate result for the tests of the open result and the saved
// searches: one exact group (reference 11, copies 12 and 13) and one similar
// group (reference 21, copy 22), with figures that add up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvane/catalog/duplicates/dup_records.h"

namespace morvane::desktop::testing {

// Builds a member whose uuid, name and paths all derive from the id, so dup_member(12, false, 100)
// gives uuid "uuid-12", name and rel_path "f12.jpg" and full path "/photos/f12.jpg"; every member
// sits in source 1, is an "image" and reports 100 percent.
inline catalog::DupMember dup_member(std::int64_t id, bool best, std::int64_t size) {
  catalog::DupMember m;
  m.id = id;
  m.uuid = "uuid-" + std::to_string(id);
  m.source_id = 1;
  m.name = "f" + std::to_string(id) + ".jpg";
  m.full_path = "/photos/" + m.name;
  m.rel_path = m.name;
  m.kind = "image";
  m.ext = "jpg";
  m.size = size;
  m.is_best = best;
  m.percent = 100;
  return m;
}

// The default selection {12} is one non-reference copy of the exact group; tests pass another
// list, such as {13}, to tell two otherwise equal results apart.
inline catalog::DupResult small_dup_result(std::vector<std::int64_t> selected = {12}) {
  catalog::DupResult r;
  catalog::DupGroup exact;
  exact.id = 1;
  exact.members = {dup_member(11, true, 100), dup_member(12, false, 100), dup_member(13, false, 100)};
  // Three files of 100 bytes make 300; keeping reference 11 leaves 12 and 13 reclaimable, 200
  // bytes.
  exact.total_bytes = 300;
  exact.reclaimable_bytes = 200;
  catalog::DupGroup similar;
  similar.id = 2;
  similar.kind = catalog::MatchKind::similar;
  similar.min_percent = 93.5;
  similar.members = {dup_member(21, true, 50), dup_member(22, false, 40)};
  // 50 + 40 = 90 bytes in all, of which only copy 22's 40 can be reclaimed.
  similar.total_bytes = 90;
  similar.reclaimable_bytes = 40;
  r.groups = {exact, similar};
  r.scanned_files = 40;
  r.exact_groups = 1;
  r.similar_groups = 1;
  // The three non-reference copies 12, 13 and 22 count as duplicates; 200 + 40 gives the 240
  // reclaimable bytes.
  r.duplicate_files = 3;
  r.reclaimable_bytes = 240;
  r.threshold = 0.9;
  r.elapsed_ms = 12;
  r.selected_ids = std::move(selected);
  return r;
}

// SQL that stores `r` as the open result rows, as the sqlite3 shell runs it.
inline std::string open_result_rows_sql(const catalog::DupResult& r) {
  // Makes an SQL string literal by doubling each single quote, so it's becomes 'it''s'.
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // Both tables are emptied first so the rows describe only `r`; the result row always gets id 1
  // and a NULL rule_set whatever `r` holds.
  std::string sql = "DELETE FROM open_duplicate_group; DELETE FROM open_duplicate_result;"
                    "INSERT INTO open_duplicate_result (id, scanned_files, exact_groups, similar_groups, "
                    "duplicate_files, reclaimable_bytes, threshold, elapsed_ms, selected_ids_json, rule_set) VALUES "
                    "(1, " + std::to_string(r.scanned_files) + ", " + std::to_string(r.exact_groups) + ", " +
                    std::to_string(r.similar_groups) + ", " + std::to_string(r.duplicate_files) + ", " +
                    std::to_string(r.reclaimable_bytes) + ", " + std::to_string(r.threshold) + ", " +
                    std::to_string(r.elapsed_ms) + ", " + quoted(catalog::write_id_list(r.selected_ids)) + ", NULL);";
  // Groups are stored with ordinals 0, 1, ... in vector order, each as the JSON that
  // serialize_dup_group writes.
  for (std::size_t i = 0; i < r.groups.size(); ++i) {
    sql += "INSERT INTO open_duplicate_group (ordinal, group_json) VALUES (" + std::to_string(i) + ", " +
           quoted(catalog::serialize_dup_group(r.groups[i])) + ");";
  }
  return sql;
}

}  // namespace morvane::desktop::testing
