// The identity snapshot on a real catalogue: unchanged rows keep their
// seen_at, volumes without stable ids store directories without identities,
// full and scoped listings delete exactly the directory rows they cover, and
// a failure leaves nothing of the call behind.
#include "morvane/catalog/listing/identity_snapshot.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "support/folder_rows_fixture.h"
#include "morvane/catalog/volumes/object_identity.h"

namespace morvane::catalog {
namespace {

using testing::FileSpec;

// Each test gets one fresh source at "/photos"; every helper reads and writes that source's rows
// only.
class IdentitySnapshot : public testing::FolderRowsTest {
 protected:
  void SetUp() override {
    FolderRowsTest::SetUp();
    source_ = add_source("/photos", "photos");
  }

  // Collects the directory rows stored for the source into a set, so comparisons ignore row order.
  std::set<std::string> stored_dirs() {
    std::set<std::string> out;
    auto stmt = db().prepare("SELECT rel_dir FROM fs_dir_identity WHERE source_id = ?1");
    stmt->bind(1, source_);
    while (stmt->step().value()) out.insert(stmt->column_text(0));
    return out;
  }

  // Seeds directory rows that carry only the source and path; the refresh then decides which of
  // them survive.
  void store_dirs(const std::vector<std::string>& dirs) {
    for (const auto& d : dirs) {
      auto stmt = db().prepare("INSERT INTO fs_dir_identity (source_id, rel_dir) VALUES (?1, ?2)");
      stmt->bind(1, source_).bind(2, d);
      ASSERT_TRUE(stmt->run());
    }
  }

  // Runs the snapshot refresh for this fixture's source against the live catalogue.
  CatalogResult<void> refresh(ListingOutcome& listing) { return refresh_object_identities(db(), source_, listing); }

  // Builds listed directories with no identity and no guard and a fixed mtime of 1234, enough for
  // tests that care only which paths exist.
  static std::vector<ListedDirectory> dirs(const std::vector<std::string>& names) {
    std::vector<ListedDirectory> out;
    for (const auto& n : names) out.push_back({n, std::nullopt, std::nullopt, 1234});
    return out;
  }

  std::int64_t source_ = 0;
};

TEST_F(IdentitySnapshot, FileRowsAreWrittenOnlyWhenTheyChange) {
  const auto a = add_file(source_, FileSpec{"a.jpg"});
  add_file(source_, FileSpec{"b.jpg"});
  ListingOutcome listing;
  listing.identities_available = true;
  listing.file_identities["a.jpg"] = {object_id_bytes(7), Blob(8, 1), 100, 1000};
  // This name has no files row, so no identity row is written for it, and the count below stays at
  // 1.
  listing.file_identities["not-catalogued.jpg"] = {object_id_bytes(8), std::nullopt, 1, 1};
  ASSERT_TRUE(refresh(listing));
  EXPECT_EQ(count("SELECT count(*) FROM fs_object_identity"), 1);
  // Here the source has no volume row, so the stored volume identity falls back to "source:"
  // followed by the source id.
  EXPECT_EQ(text("SELECT volume_identity FROM fs_object_identity"), fmt::format("source:{}", source_));
  // Marks the row so that any later rewrite, which sets a new seen_at, becomes visible.
  exec("UPDATE fs_object_identity SET seen_at = 1");

  ASSERT_TRUE(refresh(listing));
  // count() returns the first column of the first row, so 1 here means seen_at kept the marked
  // value.
  EXPECT_EQ(count("SELECT seen_at FROM fs_object_identity"), 1) << "an unchanged row is not rewritten";

  // A changed mtime makes the row differ, so the next refresh rewrites it and seen_at moves past
  // 1.
  listing.file_identities["a.jpg"].mtime_ms = 2000;
  // b.jpg is no longer observed: its row would stay; it has none here.
  ASSERT_TRUE(refresh(listing));
  EXPECT_GT(count("SELECT seen_at FROM fs_object_identity"), 1);
  EXPECT_EQ(count(fmt::format("SELECT mtime_ms FROM fs_object_identity WHERE file_id = {}", a)), 2000);

  // A file created before 1970 has no guard.
  listing.file_identities["a.jpg"].guard.reset();
  ASSERT_TRUE(refresh(listing));
  // Clearing the guard is written through as NULL rather than keeping the old guard.
  EXPECT_EQ(count("SELECT guard IS NULL FROM fs_object_identity"), 1);

  // Without stable ids nothing is written for files; directories still are.
  exec("DELETE FROM fs_object_identity");
  // With identities unavailable, the file identity map is skipped entirely, yet the root directory
  // row with mtime 55 is still stored.
  listing.identities_available = false;
  listing.directories = {{"", object_id_bytes(1), Blob(8, 1), 55}};
  ASSERT_TRUE(refresh(listing));
  EXPECT_EQ(count("SELECT count(*) FROM fs_object_identity"), 0);
  EXPECT_EQ(count("SELECT mtime_ms FROM fs_dir_identity"), 55);
}

// A full listing deletes every stored directory that was not listed, except those inside an
// unlisted directory. That covers the directory itself and its subtree, matched by path component,
// so "a" keeps "a/b" but not "ab". Listing "" as unlisted keeps every row.
TEST_F(IdentitySnapshot, FullListingKeepsRowsOfUnlistedDirectories) {
  struct Case {
    std::vector<std::string> unlisted;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {{}, {"", "new"}},
      {{"a"}, {"", "a", "a/b", "new"}},
      {{""}, {"", "a", "a/b", "ab", "z", "new"}},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM fs_dir_identity");
    store_dirs({"", "a", "a/b", "ab", "z"});
    ListingOutcome listing;
    listing.directories = dirs({"", "new"});
    listing.unlisted_directories = c.unlisted;
    ASSERT_TRUE(refresh(listing));
    EXPECT_EQ(stored_dirs(), c.expected);
  }
  // A directory without an identity stores no guard either.
  ListingOutcome listing;
  // The guard Blob is dropped because the directory has no identity.
  listing.directories = {{"g", std::nullopt, Blob(8, 3), 1}};
  ASSERT_TRUE(refresh(listing));
  EXPECT_EQ(count("SELECT guard IS NULL FROM fs_dir_identity WHERE rel_dir = 'g'"), 1);
}

// A scope deletes only rows inside it. A non-recursive scope removes unlisted direct children
// together with their subtrees, but it keeps the subtrees of listed children. A recursive scope
// removes every unlisted row below it. The scope's own row stays even when it is not listed (case
// three keeps ""). Rows outside every scope, like "q" under scope "a", stay.
TEST_F(IdentitySnapshot, ScopedListingDeletesWhatItsScopesCover) {
  struct Case {
    const char* what;
    std::vector<ListingScope> scopes;
    std::vector<std::string> listed;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"a/b renamed to a/c under a non-recursive scope a",
       {{"a", false}},
       {"a", "a/c", "a/d"},
       {"", "a", "a/c", "a/d", "a/d/y", "q"}},
      {"recursive scope a keeps only what is listed below it",
       {{"a", true}},
       {"a", "a/d"},
       {"", "a", "a/d", "q"}},
      {"recursive whole folder without any listed directory", {{"", true}}, {}, {""}},
      {"non-recursive whole folder keeps subtrees of listed children",
       {{"", false}},
       {"a"},
       {"", "a", "a/b", "a/b/x", "a/d", "a/d/y"}},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM fs_dir_identity");
    store_dirs({"", "a", "a/b", "a/b/x", "a/d", "a/d/y", "q"});
    ListingOutcome listing;
    listing.scopes = c.scopes;
    listing.directories = dirs(c.listed);
    ASSERT_TRUE(refresh(listing));
    EXPECT_EQ(stored_dirs(), c.expected) << c.what;
  }
}

// A temporary trigger aborts the insert of directory "boom", which comes after the file identity
// has been prepared. So the file row, the deletion of "old" and the transaction itself must all be
// undone.
TEST_F(IdentitySnapshot, AFailureLeavesNothingOfTheCall) {
  add_file(source_, FileSpec{"a.jpg"});
  store_dirs({"old"});
  exec(
      "CREATE TEMP TRIGGER fail_dir BEFORE INSERT ON fs_dir_identity WHEN NEW.rel_dir = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  ListingOutcome listing;
  listing.identities_available = true;
  listing.file_identities["a.jpg"] = {object_id_bytes(7), Blob(8, 1), 100, 1000};
  listing.directories = dirs({"", "boom"});
  auto result = refresh(listing);
  ASSERT_FALSE(result);
  // The injected abort surfaces as a database error, not as the Other kind used for refusals.
  EXPECT_EQ(result.error().kind, CatalogErrorKind::Db);
  EXPECT_EQ(count("SELECT count(*) FROM fs_object_identity"), 0);
  EXPECT_EQ(stored_dirs(), std::set<std::string>{"old"});
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
}  // namespace morvane::catalog
