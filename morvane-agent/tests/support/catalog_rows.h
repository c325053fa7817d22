// Small catalogue rows for the agent's tests, with only the columns the
// tests look at; everything else takes its default.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "morvane/catalog/database/database.h"

namespace morvane::agent::testing {

// Runs one statement with its arguments bound as ?1, ?2, ... and answers the
// new row's id.
template <class... Args>
std::int64_t insert_row(catalog::Database& db, std::string_view sql, const Args&... args) {
  // On a prepare failure this records a test failure and answers 0 instead of aborting, so the
  // test goes on.
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().to_string();
  if (!stmt) return 0;
  // Pre-increment in the comma fold binds the arguments left to right to ?1, ?2 and so on.
  int index = 0;
  (stmt->bind(++index, args), ...);
  auto done = stmt->run();
  EXPECT_TRUE(done) << sql << ": " << done.error().to_string();
  // The connection's last inserted id. For a statement that inserts nothing, this is not a row of
  // that statement, which is why exec drops it.
  return db.last_insert_rowid();
}

// Runs any statement, such as an update or delete, through insert_row and discards the id.
template <class... Args>
void exec(catalog::Database& db, std::string_view sql, const Args&... args) {
  (void)insert_row(db, sql, args...);
}

// Column 0 of the first row, read with SQLite's conversions (0 or empty
// when there is no row).
template <class T, class... Args>
T query_value(catalog::Database& db, std::string_view sql, const Args&... args) {
  // Failures follow the same rule as insert_row: an expectation fails and the default value is
  // returned.
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().to_string();
  if (!stmt) return T{};
  int index = 0;
  (stmt->bind(++index, args), ...);
  auto row = stmt->step();
  EXPECT_TRUE(row) << row.error().to_string();
  // `*row` is false when the statement yielded no row; the caller then gets T{}, which is 0 or an
  // empty string.
  if (!row || !*row) return T{};
  // if constexpr picks the column reader at compile time; every T other than std::string is read
  // as int64.
  if constexpr (std::is_same_v<T, std::string>) return stmt->column_text(0);
  else return stmt->column_int64(0);
}

template <class... Args>
std::int64_t query_int(catalog::Database& db, std::string_view sql, const Args&... args) {
  // The shorthand most tests use for counts, ids and versions.
  return query_value<std::int64_t>(db, sql, args...);
}

template <class... Args>
std::string query_text(catalog::Database& db, std::string_view sql, const Args&... args) {
  // The text form of query_value.
  return query_value<std::string>(db, sql, args...);
}

// The label is whatever follows the last '/', so "/q" gives "q". If there is no '/', rfind returns
// npos, npos + 1 wraps to 0, and the whole path is used.
inline std::int64_t insert_source(catalog::Database& db, std::string_view path, std::int64_t owner_id = 0) {
  return insert_row(db, "INSERT INTO sources (owner_id, path, label, added_at) VALUES (?1, ?2, ?3, 1)", owner_id, path,
                    std::string(path.substr(path.rfind('/') + 1)));
}

inline std::int64_t insert_content(catalog::Database& db, std::string_view digest, std::int64_t owner_id = 0) {
  // The digest is the string's raw bytes with size 10, so two calls with the same digest and owner
  // match the content upsert conflict key used in the tests.
  return insert_row(db, "INSERT INTO content (owner_id, exact_digest, size_bytes, created_at) VALUES (?1, ?2, 10, 1)",
                    owner_id, catalog::Blob(digest.begin(), digest.end()));
}

// Test defaults for a files row; a brace-enclosed path alone is enough to make one.
struct FileRow {
  FileRow(std::string rel) : rel_path(std::move(rel)) {}  // implicit, so a row is written {"a.jpg"}
  std::string rel_path;
  std::string kind = "photo";
  std::int64_t size = 100;
  std::int64_t mtime_ms = 5000;
  std::string availability = "local";
  std::optional<std::int64_t> missing_at;
  std::optional<std::int64_t> content_id;  // hashed at size and mtime_ms when set
  std::optional<std::int64_t> metadata_id;
  bool hash_failed = false;
  // 0 marks the agent's own row, the only owner the sync triggers count.
  std::int64_t owner_id = 0;
};

inline std::int64_t insert_file(catalog::Database& db, std::int64_t source_id, const FileRow& f) {
  // These stay NULL unless content_id is set, so a row without content has no hash stamp.
  std::optional<std::int64_t> hashed_size, hashed_mtime;
  if (f.content_id) {
    hashed_size = f.size;
    hashed_mtime = f.mtime_ms;
  }
  // ?3 is used twice so the name equals rel_path; ext is always 'jpg', and hash_failed is stored
  // as 0 or 1.
  return insert_row(db,
                    "INSERT INTO files (owner_id, source_id, rel_path, name, ext, kind, size, mtime_ms, availability, "
                    "scanned_at, missing_at, content_id, metadata_id, hashed_size, hashed_mtime_ms, hash_failed) "
                    "VALUES (?1, ?2, ?3, ?3, 'jpg', ?4, ?5, ?6, ?7, 1, ?8, ?9, ?10, ?11, ?12, ?13)",
                    f.owner_id, source_id, f.rel_path, f.kind, f.size, f.mtime_ms, f.availability, f.missing_at,
                    f.content_id, f.metadata_id, hashed_size, hashed_mtime, f.hash_failed ? 1 : 0);
}

inline std::int64_t insert_thumbnail(catalog::Database& db, std::int64_t file_id, std::int64_t source_size,
                                     std::int64_t source_mtime_ms) {
  // Only the file and the source size and mtime vary; kind, blob_key, bytes and created_at are
  // fixed.
  return insert_row(db,
                    "INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) "
                    "VALUES (?1, 'webp', 'k', 10, ?2, ?3, 1)",
                    file_id, source_size, source_mtime_ms);
}

}  // namespace morvane::agent::testing
