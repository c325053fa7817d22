// A fresh catalogue with one folder, for the row-writer tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "support/db_test_support.h"
#include "morvane/catalog/database/database.h"

namespace morvane::catalog::testing {

// Each test gets its own catalogue file in a temporary folder and one source row for /photos,
// whose id is kept in source_.
class RecordRowsTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    auto db = open_catalog(dir() / "catalog.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = std::move(*db);
    source_ = add_source("/photos");
  }

  // The path doubles as the label. Returns the new row's id.
  std::int64_t add_source(const std::string& path) {
    auto stmt = db_.prepare("INSERT INTO sources (path, label, added_at) VALUES (?1, ?2, 0)");
    EXPECT_TRUE(stmt.has_value());
    stmt->bind(1, path).bind(2, path);
    EXPECT_TRUE(stmt->run().has_value());
    return db_.last_insert_rowid();
  }

  // ASSERT inside this void helper ends only the helper, so a failing statement is reported but
  // the calling test carries on.
  void exec(const std::string& sql) {
    auto ok = db_.execute(sql);
    ASSERT_TRUE(ok.has_value()) << sql << ": " << ok.error().to_string();
  }

  // The first column of the first row, as text ("NULL" for NULL).
  std::string value(const std::string& sql) {
    // Records a failure and returns "?" when the statement cannot be prepared or yields no row.
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt) return "?";
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    if (!row || !*row) return "?";
    return stmt->is_null(0) ? "NULL" : stmt->column_text(0);
  }
  // sql is the part that follows SELECT COUNT(*), for example "FROM media_asset".
  std::int64_t count(const std::string& sql) { return std::stoll(value("SELECT COUNT(*) " + sql)); }

  // All 32 bytes equal fill, so each fill gives a different digest.
  static Blob digest(std::uint8_t fill) {
    Blob d(32, fill);
    return d;
  }

  Database db_;
  std::int64_t source_ = 0;
};

}  // namespace morvane::catalog::testing
