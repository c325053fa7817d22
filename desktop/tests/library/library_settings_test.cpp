// A library's own settings and acknowledged terms of use, on a real
// catalogue file migrated by the catalogue migrations.
#include "morvane/desktop/library/library_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

using testing::LibraryTest;

class LibrarySettingsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    auto db = catalog::open_catalog(database());
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
  }
  fs::path database() const { return dir() / "library.sqlite"; }
  std::optional<std::string> get(const std::string& key) {
    auto value = get_library_setting(db_, key);
    EXPECT_TRUE(value) << value.error().to_string();
    return value.value_or(std::nullopt);
  }
  catalog::Database db_;
};

TEST_F(LibrarySettingsTest, SetReplaceAndRemoveKeys) {
  struct Step {
    const char* key;
    std::optional<std::string> value;
    // What the sqlite3 shell shows of the table afterwards, ordered by key.
    const char* table;
  };
  const std::vector<Step> steps = {
      {"name", "Holiday", "name|Holiday\n"},
      {"use_sscd", "1", "name|Holiday\nuse_sscd|1\n"},
      {"name", "Family", "name|Family\nuse_sscd|1\n"},
      {"name", std::nullopt, "use_sscd|1\n"},
      {"name", std::nullopt, "use_sscd|1\n"},  // removing an absent key is no error
      {"use_sscd", "", "use_sscd|\n"},         // an empty value is a value
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " = " + s.value.value_or("<none>"));
    ASSERT_TRUE(set_library_setting(db_, s.key, s.value));
    EXPECT_EQ(get(s.key), s.value);
    EXPECT_EQ(testing::sqlite3_shell(database(), "SELECT key, value FROM library_settings ORDER BY key"), s.table);
  }
  EXPECT_EQ(get("use_dino"), std::nullopt);
}

TEST_F(LibrarySettingsTest, LatestAgreementIsTheHighestVersionWithItsOwnTime) {
  auto none = latest_agreement(db_);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(record_agreement(db_, 3, "1.0.0"));
  ASSERT_TRUE(record_agreement(db_, 1, "1.0.0"));
  // Distinct times, so the answer shows whose time it carries.
  ASSERT_TRUE(db_.execute("UPDATE agreements SET accepted_at = 100 * version"));
  const std::int64_t before = catalog::unix_time_secs();
  // Acknowledging a version again keeps its first time and application.
  ASSERT_TRUE(record_agreement(db_, 3, "2.0.0"));
  auto latest = latest_agreement(db_);
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ(*latest, (AcceptedAgreement{3, 300}));
  EXPECT_EQ(testing::sqlite3_shell(database(), "SELECT version, accepted_at, app_version FROM agreements ORDER BY 1"),
            "1|100|1.0.0\n3|300|1.0.0\n");

  ASSERT_TRUE(record_agreement(db_, 4, "2.0.0"));
  latest = latest_agreement(db_);
  ASSERT_TRUE(latest && *latest) << (latest ? "no agreement" : latest.error().to_string());
  EXPECT_EQ((*latest)->version, 4);
  EXPECT_GE((*latest)->accepted_at, before);
  EXPECT_LE((*latest)->accepted_at, catalog::unix_time_secs());
}

TEST_F(LibrarySettingsTest, StatementFailuresAreDatabaseErrors) {
  // A database that is not a migrated catalogue has none of the tables.
  auto bare = catalog::open_database(dir() / "bare.sqlite");
  ASSERT_TRUE(bare) << bare.error().to_string();
  auto got = get_library_setting(*bare, "name");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "database error: no such table: library_settings");
  auto set = set_library_setting(*bare, "name", std::optional<std::string>("x"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, catalog::CatalogErrorKind::Db);
  auto latest = latest_agreement(*bare);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().to_string(), "database error: no such table: agreements");
}

}  // namespace
}  // namespace morvane::desktop
