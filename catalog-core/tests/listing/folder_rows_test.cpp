// The compact row table of a full listing: lookups across growth, the first
// row of a path kept, rows visited in the order added, availability words
// and the stored identities it keeps and compares.
#include "morvane/catalog/listing/folder_rows.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "morvane/catalog/listing/listing_batch.h"

namespace morvane::catalog {
namespace {

// Runs once without and once with reserve. The 1500 paths across 7 folders force the table to
// grow. Adding d0/IMG_0000.jpg again with id 9999 is ignored: the size stays 1500, and find still
// returns id 1.
TEST(FolderRowsTable, FindsEveryPathAcrossGrowthAndKeepsTheFirstRow) {
  for (const bool reserved : {false, true}) {
    FolderRows rows;
    if (reserved) rows.reserve(1500);
    for (int i = 0; i < 1500; ++i) rows.add(fmt::format("d{}/IMG_{:04}.jpg", i % 7, i), KnownFile{i + 1, i, i, "local"});
    rows.add("d0/IMG_0000.jpg", KnownFile{9999, 0, 0, "local"});
    ASSERT_EQ(rows.size(), 1500u);
    for (int i = 0; i < 1500; ++i) {
      const FolderRows::Row* row = rows.find(fmt::format("d{}/IMG_{:04}.jpg", i % 7, i));
      ASSERT_NE(row, nullptr) << i;
      EXPECT_EQ(row->id, i + 1);
      EXPECT_EQ(row->size, i);
    }
    // None of these may match: an empty path, a bare folder, a truncated name, the same name in
    // another folder, or the name without its folder.
    for (const char* absent : {"", "d0", "d0/IMG_0000.jp", "d1/IMG_0000.jpg", "IMG_0000.jpg"}) {
      EXPECT_EQ(rows.find(absent), nullptr) << absent;
    }
    std::vector<std::int64_t> order;
    // for_each visits rows in the order they were added, so the ids come out as 1 to 1500. Each
    // row handed over is the very object find returns.
    rows.for_each([&](std::string_view rel, const FolderRows::Row& row) {
      EXPECT_EQ(rows.find(rel), &row);
      order.push_back(row.id);
    });
    ASSERT_EQ(order.size(), 1500u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<std::int64_t>(i + 1));
  }
  FolderRows empty;
  EXPECT_EQ(empty.find("a.jpg"), nullptr);
}

TEST(FolderRowsTable, RowsCompareAsTheirStoredWords) {
  struct Case {
    std::string availability;
    bool missing;
    bool cloud_only_listed;
    RowComparison expected;
  };
  // Expected results: an unmissing local row listed locally is unchanged, and a missing one is
  // returning. A cloud_only row matches only a cloud-only listing. Every other pairing, and any
  // offline row, is changed.
  const Case cases[] = {
      {"local", false, false, RowComparison::Unchanged},     {"local", true, false, RowComparison::Returning},
      {"cloud_only", false, true, RowComparison::Unchanged}, {"cloud_only", false, false, RowComparison::Changed},
      {"local", false, true, RowComparison::Changed},        {"offline", false, false, RowComparison::Changed},
      {"offline", false, true, RowComparison::Changed},
  };
  for (const Case& c : cases) {
    FolderRows rows;
    rows.add("a.jpg", KnownFile{5, 10, 20, c.availability, c.missing});
    ListedFile listed;
    listed.rel_path = "a.jpg";
    listed.size = 10;
    listed.mtime_ms = 20;
    listed.cloud_only = c.cloud_only_listed;
    // known() rebuilds a KnownFile from the compact row, and its id and missing flag must come
    // through intact.
    const KnownFile known = rows.find("a.jpg")->known();
    EXPECT_EQ(known.id, 5);
    EXPECT_EQ(known.missing, c.missing);
    EXPECT_EQ(compare_with_row(known, listed, false), c.expected) << c.availability << " " << c.cloud_only_listed;
  }
}

TEST(FolderRowsTable, StoredIdentitiesOfTheUsualShapeAreKeptAndCompared) {
  const Blob object(16, 7);
  const Blob guard(8, 3);
  // Per the messages, an object id of 15 bytes and a guard of 9 bytes are rejected, where the
  // usual lengths are 16 and 8.
  EXPECT_FALSE(StoredFileIdentity::of({Blob(15, 7), guard, 1, 2})) << "an object id of another length";
  EXPECT_FALSE(StoredFileIdentity::of({object, Blob(9, 3), 1, 2})) << "a guard of another length";
  const auto with_guard = StoredFileIdentity::of({object, guard, 10, 20});
  const auto without_guard = StoredFileIdentity::of({object, std::nullopt, 10, 20});
  ASSERT_TRUE(with_guard);
  ASSERT_TRUE(without_guard);

  struct Case {
    const char* what;
    std::optional<Blob> object_id;
    std::optional<Blob> guard;
    std::int64_t size;
    std::int64_t mtime_ms;
    bool matches_with_guard;
    bool matches_without_guard;
  };
  // A match needs the same object, the same size and time, and the same guard. An identity kept
  // without a guard matches only a listing without one, and one with a guard matches only the same
  // guard.
  const Case cases[] = {
      {"the same", object, guard, 10, 20, true, false},
      {"no guard", object, std::nullopt, 10, 20, false, true},
      {"another object", Blob(16, 8), guard, 10, 20, false, false},
      {"another guard", object, Blob(8, 4), 10, 20, false, false},
      {"another size", object, guard, 11, 20, false, false},
      {"another time", object, guard, 10, 21, false, false},
      {"no object", std::nullopt, guard, 10, 20, false, false},
      {"a short object", Blob(15, 7), guard, 10, 20, false, false},
  };
  for (const Case& c : cases) {
    ListedFile listed;
    listed.object_id = c.object_id;
    listed.guard = c.guard;
    listed.size = c.size;
    listed.mtime_ms = c.mtime_ms;
    EXPECT_EQ(with_guard->matches(listed), c.matches_with_guard) << c.what;
    EXPECT_EQ(without_guard->matches(listed), c.matches_without_guard) << c.what;
  }

  FolderRows rows;
  // The optional third argument stores an identity with the row. b.jpg, added without one, has
  // none.
  rows.add("a.jpg", KnownFile{1, 10, 20, "local"}, with_guard);
  rows.add("b.jpg", KnownFile{2, 10, 20, "local"});
  ASSERT_TRUE(rows.find("a.jpg")->identity);
  EXPECT_FALSE(rows.find("b.jpg")->identity);
}

}  // namespace
}  // namespace morvane::catalog
