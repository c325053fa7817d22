// Closing stages of a folder scan. They run on the scan thread with the
// scan's connection after the committer has let the writer lock go; each
// holds the lock from its gate to its end so no other writer interleaves
// with the grouping query and the inserts.
#include "morvane/catalog/processing/closing_stages.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/processing/scan_writer_gate.h"

namespace morvane::catalog {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view name_stem_of(std::string_view rel_path, std::string_view ext) {
  if (!ext.empty() && rel_path.size() > ext.size()) {
    const std::size_t dot = rel_path.size() - ext.size() - 1;
    if (rel_path[dot] == '.' && ascii_iequal(rel_path.substr(dot + 1), ext)) return rel_path.substr(0, dot);
  }
  return rel_path;
}

struct Member {
  std::int64_t file_id;
  std::int64_t content_id;
  std::int64_t asset_id;
  bool mtime_capture;
};

// One row of the grouping: its key (kind and name stem, kept in a shared
// text, and the capture time) and its member.
struct KeyedMember {
  std::size_t key_at;
  std::uint32_t kind_size;
  std::uint32_t stem_size;
  std::int64_t taken_at;
  Member member;
};

// The folder's rows grouped by (name stem, kind, capture time): sorted by
// key, so that each group is one run. The texts of all keys share one buffer,
// so a row costs no allocation of its own.
class CaptureGroups {
 public:
  void add(std::string_view kind, std::string_view stem, std::int64_t taken_at, const Member& m) {
    rows_.push_back(KeyedMember{keys_.size(), static_cast<std::uint32_t>(kind.size()),
                                static_cast<std::uint32_t>(stem.size()), taken_at, m});
    keys_.append(kind);
    keys_.append(stem);
  }

  // Calls `group` with each run of two or more members sharing a key.
  template <class Group>
  void for_each_group(Group&& group) {
    auto key = [this](const KeyedMember& r) {
      const std::string_view all(keys_);
      return std::tuple(all.substr(r.key_at + r.kind_size, r.stem_size), all.substr(r.key_at, r.kind_size),
                        r.taken_at);
    };
    std::sort(rows_.begin(), rows_.end(), [&](const KeyedMember& a, const KeyedMember& b) { return key(a) < key(b); });
    std::vector<Member> members;
    for (std::size_t start = 0; start < rows_.size();) {
      std::size_t end = start + 1;
      while (end < rows_.size() && key(rows_[end]) == key(rows_[start])) ++end;
      if (end - start >= 2) {
        members.clear();
        for (std::size_t i = start; i < end; ++i) members.push_back(rows_[i].member);
        group(members);
      }
      start = end;
    }
  }

 private:
  std::string keys_;
  std::vector<KeyedMember> rows_;
};

}  // namespace

std::string capture_name_stem(std::string_view rel_path, std::string_view ext) {
  return std::string(name_stem_of(rel_path, ext));
}

CatalogResult<std::int64_t> link_capture_variants(const std::shared_ptr<WriterLock>& lock,
                                                  const std::atomic<bool>& cancel, Database& db,
                                                  std::int64_t folder_id) {
  auto guard = lock_scan_writer(lock, cancel);
  if (!guard) return std::unexpected(guard.error());
  auto span = start_timing_span(TimingStage::ScanRelations);

  // The rows are read in path order, along the (source_id, rel_path) index;
  // the pairs come out of an ordered set, so the inserts keep one order
  // whatever order the rows came in. The work grows with the rows, not with
  // the pairs tried.
  CaptureGroups groups;
  {
    auto query = db.prepare(
        "SELECT f.id, f.content_id, r.asset_id, f.kind, f.rel_path, f.ext, m.taken_at, "
        "COALESCE(m.taken_source, '') = 'file_mtime' FROM files f JOIN media_metadata m ON m.id = f.metadata_id "
        "JOIN media_representation r ON r.content_id = f.content_id WHERE f.source_id = ?1 AND f.content_id IS "
        "NOT NULL AND f.missing_at IS NULL AND m.taken_at IS NOT NULL ORDER BY f.rel_path");
    if (!query) return std::unexpected(query.error());
    query->bind(1, folder_id);
    while (true) {
      auto row = query->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto kind = query->get<std::string>(3);
      auto rel_path = query->get<std::string>(4);
      auto ext = query->get<std::string>(5);
      if (!kind) return std::unexpected(kind.error());
      if (!rel_path) return std::unexpected(rel_path.error());
      if (!ext) return std::unexpected(ext.error());
      Member m{query->column_int64(0), query->column_int64(1), query->column_int64(2), query->column_int64(7) != 0};
      groups.add(*kind, name_stem_of(*rel_path, *ext), query->column_int64(6), m);
    }
  }

  std::set<std::pair<std::int64_t, std::int64_t>> pairs;
  groups.for_each_group([&](const std::vector<Member>& members) {
    for (const auto& m : members) {
      // Two capture times that both came from file modification times say
      // nothing about one capture; the member with the smaller file id
      // must carry a real one.
      if (m.mtime_capture) continue;
      for (const auto& n : members) {
        if (n.file_id <= m.file_id || n.content_id == m.content_id || n.asset_id == m.asset_id) continue;
        pairs.emplace(std::min(m.asset_id, n.asset_id), std::max(m.asset_id, n.asset_id));
      }
    }
  });
  if (pairs.empty()) return 0;

  const std::int64_t now = unix_time_secs();
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO asset_relation (asset_a, asset_b, kind, state, confidence, evidence, source, "
      "created_at, updated_at) VALUES (?1, ?2, 'alternate_encoding', 'candidate', 0.8, 'same folder, same name "
      "stem and capture time', 'auto', ?3, ?3)");
  if (!insert) return std::unexpected(insert.error());
  std::int64_t inserted = 0;
  for (const auto& [a, b] : pairs) {
    insert->reset();
    insert->bind(1, a).bind(2, b).bind(3, now);
    if (auto done = insert->run(); !done) return std::unexpected(done.error());
    inserted += db.changes();
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return inserted;
}

CatalogResult<std::int64_t> prune_location_history(const std::shared_ptr<WriterLock>& lock,
                                                   const std::atomic<bool>& cancel, Database& db) {
  auto guard = lock_scan_writer(lock, cancel);
  if (!guard) return std::unexpected(guard.error());
  auto span = start_timing_span(TimingStage::ScanPruneLocations);
  const std::int64_t now = unix_time_secs();
  const std::int64_t cutoff = now - kLocationHistorySecs;
  auto del = db.prepare("DELETE FROM location_event WHERE at < ?1");
  if (!del) return std::unexpected(del.error());
  del->bind(1, cutoff);
  if (auto done = del->run(); !done) return std::unexpected(done.error());
  return db.changes();
}

CatalogResult<std::int64_t> record_folder_processed(const std::shared_ptr<WriterLock>& lock,
                                                    const std::atomic<bool>& cancel, Database& db,
                                                    std::int64_t folder_id) {
  auto guard = lock_scan_writer(lock, cancel);
  if (!guard) return std::unexpected(guard.error());
  auto span = start_timing_span(TimingStage::ScanTouchSource);
  auto update = db.prepare("UPDATE sources SET processed_at = ?2 WHERE id = ?1");
  if (!update) return std::unexpected(update.error());
  update->bind(1, folder_id).bind(2, unix_time_secs());
  if (auto done = update->run(); !done) return std::unexpected(done.error());
  return db.changes();
}

}  // namespace morvane::catalog
