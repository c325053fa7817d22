// The compact row table of a full listing: rows in one vector, paths in one
// text, and a linear-probing table at most half full that maps a path's hash
// to its row number.
#include "morvane/catalog/listing/folder_rows.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace morvane::catalog {

// Copies only when the object id, and the guard when present, have exactly the sizes of the fixed
// arrays; any other size gives nullopt.
std::optional<StoredFileIdentity> StoredFileIdentity::of(const ObservedFileIdentity& identity) {
  StoredFileIdentity out;
  if (identity.object_id.size() != out.object_id.size()) return std::nullopt;
  if (identity.guard && identity.guard->size() != out.guard.size()) return std::nullopt;
  std::copy(identity.object_id.begin(), identity.object_id.end(), out.object_id.begin());
  if (identity.guard) std::copy(identity.guard->begin(), identity.guard->end(), out.guard.begin());
  out.has_guard = identity.guard.has_value();
  out.size = identity.size;
  out.mtime_ms = identity.mtime_ms;
  return out;
}

// A match needs an object id on the file and equal size, mtime, object id bytes, guard presence
// and guard bytes.
bool StoredFileIdentity::matches(const ListedFile& file) const {
  if (!file.object_id || size != file.size || mtime_ms != file.mtime_ms) return false;
  if (!std::equal(object_id.begin(), object_id.end(), file.object_id->begin(), file.object_id->end())) return false;
  if (has_guard != file.guard.has_value()) return false;
  return !has_guard || std::equal(guard.begin(), guard.end(), file.guard->begin(), file.guard->end());
}

// Availability values other than the two known ones map to "", which the comparison treats as
// unequal to both.
KnownFile FolderRows::Row::known() const {
  KnownFile k;
  k.id = id;
  k.size = size;
  k.mtime_ms = mtime_ms;
  // A stored word the listing never writes compares unequal to both.
  k.availability = availability == Availability::Local       ? "local"
                   : availability == Availability::CloudOnly ? "cloud_only"
                                                             : "";
  k.missing = missing;
  return k;
}

// The slot count is the smallest power of two that is at least 16 and at least twice the rows: 20
// rows give 16, then 32, then 64. It only ever grows.
void FolderRows::reserve(std::size_t rows, std::size_t path_bytes) {
  rows_.reserve(rows);
  paths_.reserve(path_bytes);
  std::size_t capacity = 16;
  while (capacity < rows * 2) capacity *= 2;
  if (capacity > slots_.size()) rehash(capacity);
}

// Slots hold row index plus one so that 0 marks an empty slot; every row is placed again because
// slot positions depend on the table size.
void FolderRows::rehash(std::size_t capacity) {
  slots_.assign(capacity, 0);
  for (std::size_t i = 0; i < rows_.size(); ++i) slots_[slot_of(path_of(rows_[i]))] = static_cast<std::uint32_t>(i + 1);
}

// The slot that holds `rel_path`, or the empty slot where it belongs.
std::size_t FolderRows::slot_of(std::string_view rel_path) const {
  // The mask needs a power-of-two table size, which reserve and add keep.
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(rel_path) & mask;
  while (slots_[slot] != 0 && path_of(rows_[slots_[slot] - 1]) != rel_path) slot = (slot + 1) & mask;
  return slot;
}

// Limits keep row numbers and path offsets within 32 bits, where a row number is stored plus one.
// A path already present is ignored, so its first row is kept.
void FolderRows::add(std::string_view rel_path, const KnownFile& row, std::optional<StoredFileIdentity> identity) {
  if (rows_.size() >= UINT32_MAX - 1 || paths_.size() + rel_path.size() > UINT32_MAX) {
    throw std::length_error("too many rows in one folder");
  }
  // The table doubles before it would pass half full: with 16 slots and 8 rows, the 9th add needs
  // 18 > 16 and rehashes to 32.
  if ((rows_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
  const std::size_t slot = slot_of(rel_path);
  if (slots_[slot] != 0) return;
  Row r;
  r.id = row.id;
  r.size = row.size;
  r.mtime_ms = row.mtime_ms;
  r.missing = row.missing;
  r.identity = identity;
  r.availability = row.availability == "local"        ? Row::Availability::Local
                   : row.availability == "cloud_only" ? Row::Availability::CloudOnly
                                                      : Row::Availability::Other;
  r.path_at = static_cast<std::uint32_t>(paths_.size());
  r.path_size = static_cast<std::uint32_t>(rel_path.size());
  paths_.append(rel_path);
  rows_.push_back(r);
  slots_[slot] = static_cast<std::uint32_t>(rows_.size());
}

// The returned pointer points into the rows vector, so a later add that grows the vector can leave
// it dangling.
FolderRows::Row* FolderRows::find(std::string_view rel_path) {
  if (slots_.empty()) return nullptr;
  const std::uint32_t at = slots_[slot_of(rel_path)];
  return at == 0 ? nullptr : &rows_[at - 1];
}

}  // namespace morvane::catalog
