// The rows of one folder as a full listing compares them, kept compact: the
// paths share one text buffer and the lookup is an open-addressed table of
// row numbers, so a row costs about a hundred bytes and no allocation of its
// own. A large folder's listing holds every row at once; this keeps that
// cost small next to the catalogue itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/listing/listed_file.h"
#include "morvane/catalog/listing/listing_types.h"

namespace morvane::catalog {

// A stored file-system identity of the usual shape (a 16-byte object id and
// an 8-byte guard or none). Any other shape is not kept: the listing then
// hands what it observed to the snapshot refresh, which compares it with
// the stored row itself.
struct StoredFileIdentity {
  std::array<std::uint8_t, 16> object_id{};
  std::array<std::uint8_t, 8> guard{};
  bool has_guard = false;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;

  static std::optional<StoredFileIdentity> of(const ObservedFileIdentity& identity);
  // The listed file carries exactly this identity.
  bool matches(const ListedFile& file) const;
};

class FolderRows {
 public:
  // One row; `availability` is kept as the word the listing compares.
  struct Row {
    std::int64_t id = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ms = 0;
    bool missing = false;
    bool seen = false;  // set by the listing that finds the path again
    std::optional<StoredFileIdentity> identity;

    // The row as the listing's comparison takes it.
    KnownFile known() const;

   private:
    friend class FolderRows;
    enum class Availability : std::uint8_t { Local, CloudOnly, Other };
    Availability availability = Availability::Local;
    std::uint32_t path_at = 0;
    std::uint32_t path_size = 0;
  };

  // Adds the row of `rel_path`; a path added twice keeps its first row.
  void add(std::string_view rel_path, const KnownFile& row, std::optional<StoredFileIdentity> identity = {});
  // Room for `rows` rows whose paths take `path_bytes` in all.
  void reserve(std::size_t rows, std::size_t path_bytes = 0);

  Row* find(std::string_view rel_path);
  std::size_t size() const { return rows_.size(); }

  // Calls `visit(rel_path, row)` for every row, in the order they were added.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Row& row : rows_) visit(path_of(row), row);
  }

 private:
  std::string_view path_of(const Row& row) const {
    return std::string_view(paths_).substr(row.path_at, row.path_size);
  }
  std::size_t slot_of(std::string_view rel_path) const;
  // Capacity is a power of two.
  void rehash(std::size_t capacity);

  std::string paths_;
  std::vector<Row> rows_;
  std::vector<std::uint32_t> slots_;  // row number + 1; 0 is an empty slot
};

}  // namespace morvane::catalog
