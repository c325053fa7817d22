// The listing's pure rules as tables: media names, skipped folders, relative
// paths (never of a name that is not UTF-8), tolerated FAT time shifts,
// changed entries, and which unseen rows may be counted missing.
#include <gtest/gtest.h>

#include <set>

#include "morvane/catalog/listing/directory_walk.h"
#include "morvane/catalog/listing/listing_batch.h"

namespace morvane::catalog {
namespace {

// The extension comes from the last dot and is lowercased, so "a.b.heic" gives "heic". Names
// starting with "._", names with no extension and a trailing dot are not media. A stem containing
// a byte that is not UTF-8 still yields its extension.
TEST(ListingRules, MediaNames) {
  struct Case {
    std::string name;
    std::optional<std::string> ext;
    bool video;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", "jpg", false}, {"clip.MoV", "mov", true},    {"a.b.heic", "heic", false},
      {"._IMG_0001.JPG", std::nullopt, false}, {"README", std::nullopt, false}, {"notes.txt", std::nullopt, false},
      {"raw.CR3", "cr3", false},      {"x.3g2", "3g2", true},       {std::string("caf\xe9.jpg"), "jpg", false},
      {"trailing.", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto m = classify_media_name(c.name);
    EXPECT_EQ(m.has_value(), c.ext.has_value()) << c.name;
    if (m && c.ext) {
      EXPECT_EQ(m->ext, *c.ext) << c.name;
      EXPECT_EQ(m->is_video, c.video) << c.name;
    }
  }
  // Skipped folder names match exactly and case-sensitively, so "@EADIR" and the lowercase "system
  // volume information" are listed.
  for (const char* skipped : {".git", ".hidden", "@eaDir", "__MACOSX", "$RECYCLE.BIN", "System Volume Information"}) {
    EXPECT_TRUE(is_skipped_directory_name(skipped)) << skipped;
  }
  for (const char* kept : {"@EADIR", "Photos", "eaDir", "system volume information"}) {
    EXPECT_FALSE(is_skipped_directory_name(kept)) << kept;
  }
}

// A trailing separator on the root is ignored, and the root must end at a component boundary, so
// "/photosx" is outside "/photos". Backslashes and colons stay as literal name characters.
TEST(ListingRules, RelativePaths) {
  EXPECT_EQ(relative_path_text("/photos", "/photos"), "");
  EXPECT_EQ(relative_path_text("/photos/", "/photos/a/b.jpg"), "a/b.jpg");
  EXPECT_EQ(relative_path_text("/photos", "/photos/a\\b:c.jpg"), "a\\b:c.jpg");
  EXPECT_EQ(relative_path_text("/photos", "/other/a.jpg"), std::nullopt);
  EXPECT_EQ(relative_path_text("/photos", "/photosx/a.jpg"), std::nullopt);
  // Never truncated at, nor replaced in, a component that is not UTF-8.
  EXPECT_EQ(relative_path_text("/photos", std::string("/photos/ok/caf\xe9/a.jpg")), std::nullopt);
  EXPECT_EQ(relative_path_text("/photos", "/photos/caf\xc3\xa9.jpg"), "caf\xc3\xa9.jpg");
}

// Traced from the table: a change is tolerated only when it is nonzero and within 2000 ms of a
// whole number of hours from 0 to 14, in either direction. So 1 ms, -2000 ms, 7 h 1500 ms and 14 h
// 2000 ms pass, while 2001 ms and 15 h fail.
TEST(ListingRules, FatTimeShifts) {
  struct Case {
    std::int64_t delta_ms;
    bool tolerated;
  };
  constexpr std::int64_t kHour = 3600000;
  const Case cases[] = {
      {0, false},           {1, true},                 {2000, true},          {2001, false},
      {-2000, true},        {kHour, true},             {kHour - 2000, true},  {kHour + 2000, true},
      {kHour + 2001, false}, {kHour - 2001, false},    {-kHour, true},        {14 * kHour, true},
      {14 * kHour + 2000, true}, {15 * kHour, false},  {15 * kHour - 2000, false}, {7 * kHour + 1500, true},
  };
  for (const Case& c : cases) {
    // Only the known size and mtime vary here; the row is not missing.
    KnownFile known{1, 100, 1'600'000'000'000, "local", false};
    ListedFile listed;
    listed.size = 100;
    listed.mtime_ms = known.mtime_ms + c.delta_ms;
    EXPECT_EQ(is_tolerated_mtime_shift(known, listed), c.tolerated) << c.delta_ms;
    // Tolerance does not hide the change: any nonzero shift still counts as a changed entry.
    EXPECT_EQ(listing_entry_changed(known, listed), c.delta_ms != 0) << c.delta_ms;
  }
  // Only the time may differ.
  KnownFile known{1, 100, 1000, "local", false};
  ListedFile other_size;
  other_size.size = 101;
  other_size.mtime_ms = 2000;
  EXPECT_FALSE(is_tolerated_mtime_shift(known, other_size));
  ListedFile placeholder;
  placeholder.size = 100;
  placeholder.mtime_ms = 1000;
  placeholder.cloud_only = true;
  EXPECT_FALSE(is_tolerated_mtime_shift(known, placeholder));
  // A cloud-only placeholder is never a tolerated shift, yet it counts as changed even with the
  // same size and time.
  EXPECT_TRUE(listing_entry_changed(known, placeholder));
}

// Equal size and time give Unchanged, or Returning when the row is marked missing. An hour's shift
// is TimeShifted only on FAT and only for a row that is not missing; otherwise it is Changed. Any
// size difference is Changed.
TEST(ListingRules, ListedFileAgainstItsRow) {
  struct Case {
    const char* what;
    std::int64_t size_delta, mtime_delta;
    bool missing, fat;
    RowComparison want;
  };
  const Case cases[] = {
      {"same size and time", 0, 0, false, false, RowComparison::Unchanged},
      {"same size and time, row missing", 0, 0, true, false, RowComparison::Returning},
      {"an hour later on FAT", 0, 3600000, false, true, RowComparison::TimeShifted},
      {"an hour later elsewhere", 0, 3600000, false, false, RowComparison::Changed},
      {"an hour later on FAT, row missing", 0, 3600000, true, true, RowComparison::Changed},
      {"other size on FAT", 1, 1000, false, true, RowComparison::Changed},
      {"other size, same time", 1, 0, true, false, RowComparison::Changed},
  };
  for (const Case& c : cases) {
    const KnownFile known{7, 100, 1'600'000'000'000, "local", c.missing};
    ListedFile listed;
    listed.size = known.size + c.size_delta;
    listed.mtime_ms = known.mtime_ms + c.mtime_delta;
    EXPECT_EQ(compare_with_row(known, listed, c.fat), c.want) << c.what;
  }
}

// FAT names are matched exactly in lowercase, so "VFAT" is not FAT, and neither is "fuseblk" or an
// unknown file system.
TEST(ListingRules, FatFamilyByFileSystemName) {
  struct Case {
    std::optional<std::string> name;
    bool fat;
  };
  const Case cases[] = {{"vfat", true},  {"exfat", true},  {"msdos", true},    {"fat", true},   {"fat32", true},
                        {"fat16", true}, {"ext4", false},  {"fuseblk", false}, {"ntfs3", false}, {"cifs", false},
                        {"VFAT", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_fat_file_system("/x", [&](const std::filesystem::path&) { return c.name; }), c.fat)
        << c.name.value_or("(none)");
  }
}

// Seen rows, rows whose stat failed and rows below an unreadable folder are held back from the
// missing set. The folder is matched by component, so "lockedx/c.jpg" is still collected. A row
// already missing under "locked" is collected anyway and also reported in already_missing.
TEST(ListingRules, UnseenRowsOfUnreadablePlacesAreNotMissing) {
  struct Row {
    const char* rel;
    std::int64_t id;
    bool missing;
    bool seen;
  };
  const Row table[] = {
      {"seen.jpg", 1, false, true},         {"gone.jpg", 2, false, false},      {"stat-error.jpg", 3, false, false},
      {"locked/a.jpg", 4, false, false},    {"locked/deep/b.jpg", 5, false, false}, {"lockedx/c.jpg", 6, false, false},
      {"locked/old.jpg", 7, true, false},
  };
  FolderRows rows;
  for (const Row& r : table) {
    rows.add(r.rel, KnownFile{r.id, 1, 1, "local", r.missing});
    // Marks the row as seen in the listing, which is the only thing that keeps it out of the
    // missing set without a read error.
    if (r.seen) rows.find(r.rel)->seen = true;
  }
  auto out = collect_missing_file_ids(rows, {"stat-error.jpg"}, {"locked"});
  std::set<std::int64_t> ids(out.unseen_ids.begin(), out.unseen_ids.end());
  EXPECT_EQ(ids, (std::set<std::int64_t>{2, 6, 7}));
  EXPECT_EQ(out.already_missing, (std::unordered_set<std::int64_t>{7}));
}

}  // namespace
}  // namespace morvane::catalog
