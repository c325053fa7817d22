// A real catalogue file in a private temporary folder, with small writers
// that put folders, files, contents and fingerprints straight into their
// tables, so tests of the folder operations can set up any state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/db_test_support.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/catalog/database/database.h"

namespace morvane::catalog::testing {

// The defaults describe an ordinary present local photo with metadata in state "ok", no hash
// failure and no thumbnail failure. Tests change only the fields that matter to them.
struct FileSpec {
  std::string rel_path;
  std::string kind = "photo";
  std::int64_t size = 100;
  std::int64_t mtime_ms = 1'000;
  std::string availability = "local";
  std::optional<std::int64_t> missing_at{};
  std::string metadata_state = "ok";
  bool hash_failed = false;
  std::optional<std::string> thumbnail_failure{};
};

// SetUp creates the temporary folder first, so dir() exists before catalog.sqlite is opened in it.
// A failure to open ends the test there. The helpers write rows directly with SQL and return each
// new rowid, so a test can build states that the normal operations would not create.
class FolderRowsTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    auto opened = open_catalog(dir() / "catalog.sqlite");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
  }

  Database& db() { return db_; }

  // A failing statement fails the test and shows the SQL in the message. Because this is a void
  // helper, the assertion only returns from exec, and the calling test carries on.
  void exec(const std::string& sql) {
    auto r = db_.execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }

  // added_at is always 100. volume_id links the source to a volume row from add_volume, or is left
  // empty.
  std::int64_t add_source(const std::string& path, const std::string& label,
                          std::optional<std::int64_t> volume_id = std::nullopt) {
    auto stmt = db_.prepare("INSERT INTO sources (path, label, added_at, volume_id) VALUES (?1, ?2, 100, ?3)");
    EXPECT_TRUE(stmt);
    stmt->bind(1, path).bind(2, label).bind(3, volume_id);
    EXPECT_TRUE(stmt->run());
    return db_.last_insert_rowid();
  }

  std::int64_t add_volume(const std::string& uuid, std::optional<std::string> agent_uuid) {
    auto stmt = db_.prepare("INSERT INTO volume (uuid, kind, agent_uuid, created_at) VALUES (?1, 'internal', ?2, 1)");
    EXPECT_TRUE(stmt);
    stmt->bind(1, uuid).bind(2, agent_uuid);
    EXPECT_TRUE(stmt->run());
    return db_.last_insert_rowid();
  }

  // Each call first inserts its own media_metadata row with the given state and points the file at
  // it. The file also gets a fresh random UUID, ext 'jpg' and scanned_at 100.
  std::int64_t add_file(std::int64_t source_id, const FileSpec& f) {
    auto meta = db_.prepare("INSERT INTO media_metadata (state) VALUES (?1)");
    EXPECT_TRUE(meta);
    meta->bind(1, f.metadata_state);
    EXPECT_TRUE(meta->run());
    std::int64_t metadata_id = db_.last_insert_rowid();
    // The name is the part after the last '/'. "a/b/c.jpg" gives "c.jpg", and "top.jpg" is kept
    // whole.
    auto name = f.rel_path.substr(f.rel_path.rfind('/') == std::string::npos ? 0 : f.rel_path.rfind('/') + 1);
    auto stmt = db_.prepare(
        "INSERT INTO files (uuid, source_id, rel_path, name, ext, kind, size, mtime_ms, availability, scanned_at, "
        "missing_at, metadata_id, hash_failed, thumbnail_failure) "
        "VALUES (?1, ?2, ?3, ?4, 'jpg', ?5, ?6, ?7, ?8, 100, ?9, ?10, ?11, ?12)");
    EXPECT_TRUE(stmt);
    stmt->bind(1, base::new_uuid_v4())
        .bind(2, source_id)
        .bind(3, f.rel_path)
        .bind(4, name)
        .bind(5, f.kind)
        .bind(6, f.size)
        .bind(7, f.mtime_ms)
        .bind(8, f.availability)
        .bind(9, f.missing_at)
        .bind(10, metadata_id)
        .bind(11, f.hash_failed)
        .bind(12, f.thumbnail_failure);
    auto r = stmt->run();
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return db_.last_insert_rowid();
  }

  std::int64_t add_content(std::uint8_t seed, std::int64_t size = 100) {
    // The 32-byte digest repeats the seed byte, so different seeds give different digests. Calling
    // twice with the same seed gives the same digest.
    std::vector<std::uint8_t> digest(32, seed);
    auto stmt = db_.prepare("INSERT INTO content (exact_digest, size_bytes, created_at) VALUES (?1, ?2, 1)");
    EXPECT_TRUE(stmt);
    stmt->bind(1, digest).bind(2, size);
    EXPECT_TRUE(stmt->run());
    return db_.last_insert_rowid();
  }

  // Links a file to a content for its current size and time.
  void link(std::int64_t file_id, std::int64_t content_id) {
    // hashed_size and hashed_mtime_ms are copied from the file's current columns. If a test later
    // changes size or mtime_ms, the two no longer agree.
    auto stmt = db_.prepare(
        "UPDATE files SET content_id = ?1, hashed_size = size, hashed_mtime_ms = mtime_ms WHERE id = ?2");
    EXPECT_TRUE(stmt);
    stmt->bind(1, content_id).bind(2, file_id);
    EXPECT_TRUE(stmt->run());
  }

  // Always writes version 1. with_value = false stores NULL for value instead of the fixed
  // three-byte blob.
  void add_fingerprint(std::int64_t content_id, const std::string& algo, bool with_value = true) {
    auto stmt = db_.prepare(
        "INSERT INTO content_fingerprint (content_id, algo, version, value, computed_at) VALUES (?1, ?2, 1, ?3, 1)");
    EXPECT_TRUE(stmt);
    stmt->bind(1, content_id).bind(2, algo);
    if (with_value) {
      stmt->bind(3, std::vector<std::uint8_t>{1, 2, 3});
    } else {
      stmt->bind_null(3);
    }
    EXPECT_TRUE(stmt->run());
  }

  // Returns the first column of the first row. It gives -1 if the SQL does not prepare, and a
  // query with no rows fails the test.
  std::int64_t count(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return -1;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    return stmt->column_int64(0);
  }

  // Returns nullopt when the SQL does not prepare, a step fails, there is no row, or the value is
  // NULL. Unlike count, an empty result does not fail the test.
  std::optional<std::string> text(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row || stmt->is_null(0)) return std::nullopt;
    return stmt->column_text(0);
  }

 private:
  // Default-constructed with the fixture and replaced by the opened catalogue in SetUp.
  Database db_;
};

}  // namespace morvane::catalog::testing
