// The summary counts of a library catalogue and the words of a rescan's
// refresh mode.
#include "morvane/desktop/library/library_summary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "morvane/desktop/library/refresh_mode.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

using testing::LibraryTest;

class LibrarySummaryTest : public LibraryTest {
 protected:
  fs::path database() const { return dir() / "library.sqlite"; }
  // Opens the catalogue anew on each call, so it sees rows the shell changed since the last call.
  // Any failure is recorded and an all-zero summary returned.
  LibrarySummary summary() {
    auto db = catalog::open_catalog(database());
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return {};
    auto s = library_summary(*db);
    EXPECT_TRUE(s) << s.error().to_string();
    return s.value_or(LibrarySummary{});
  }
  // The same figures as the sqlite3 shell computes them on its own.
  LibrarySummary shell_summary() {
    // The same five figures are computed in one SQL row, independent of library_summary, as a
    // second reference.
    const std::string text = testing::sqlite3_shell(
        database(),
        "SELECT (SELECT COUNT(*) FROM sources), "
        "(SELECT COUNT(*) FROM files WHERE kind = 'photo' AND missing_at IS NULL), "
        "(SELECT COUNT(*) FROM files WHERE kind = 'video' AND missing_at IS NULL), "
        "(SELECT COUNT(*) FROM files WHERE missing_at IS NOT NULL), "
        "(SELECT COALESCE(SUM(size), 0) FROM files WHERE missing_at IS NULL)");
    LibrarySummary s;
    // The five '|'-separated numbers must all parse; otherwise the raw shell text is printed with
    // the failure.
    EXPECT_EQ(std::sscanf(text.c_str(), "%ld|%ld|%ld|%ld|%ld", &s.sources, &s.photos, &s.videos, &s.missing,
                          &s.bytes),
              5)
        << text;
    return s;
  }
};

TEST_F(LibrarySummaryTest, CountsAgreeWithTheShell) {
  struct Case {
    const char* name;
    const char* sql;  // applied to the catalogue before counting
    LibrarySummary want;
  };
  // make_catalogue: two sources; photos of 10 and 20 bytes, a video of 30,
  // a missing photo of 40.
  const std::vector<Case> cases = {
      {"the sample catalogue", "", {2, 2, 1, 1, 60}},
      {"a missing video counts as missing only", "UPDATE files SET missing_at = 9 WHERE kind = 'video'",
       {2, 2, 0, 2, 30}},
      {"files of another kind count in bytes only",
       "INSERT INTO files(uuid,source_id,rel_path,name,ext,kind,size,mtime_ms,scanned_at) "
       "VALUES ('u9',1,'n.txt','n.txt','txt','other',5,1,1)",
       {2, 2, 0, 2, 35}},
      {"a source without files", "INSERT INTO sources(path,label,added_at) VALUES('/empty','Empty',3)",
       {3, 2, 0, 2, 35}},
      {"everything missing", "UPDATE files SET missing_at = 9", {3, 0, 0, 5, 0}},
  };
  testing::make_catalogue(database());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty sql string means "count as is". A statement that does not print nothing fails
    // before counting.
    if (*c.sql) {
      EXPECT_EQ(testing::sqlite3_shell(database(), c.sql), "");
    }
    const LibrarySummary got = summary();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got, shell_summary());
  }
}

TEST_F(LibrarySummaryTest, EmptyCatalogueGivesZeros) {
  { auto made = catalog::open_catalog(database()); ASSERT_TRUE(made); }
  // open_catalog on a new path leaves a migrated catalogue with no rows, and the summary must then
  // be all zeros rather than an error.
  EXPECT_EQ(summary(), LibrarySummary{});
}

TEST_F(LibrarySummaryTest, FailingStatementIsADatabaseError) {
  auto bare = catalog::open_database(dir() / "bare.sqlite");
  ASSERT_TRUE(bare) << bare.error().to_string();
  auto s = library_summary(*bare);
  ASSERT_FALSE(s);
  // The bare database has no tables at all, and the error names files as the table the summary's
  // statement failed on.
  EXPECT_EQ(s.error().to_string(), "database error: no such table: files");
}

// Only exact words are accepted: the empty text means Scan and "hashes" is another word for
// Fingerprints. The length-6 string keeps its embedded NUL, so a text that merely starts with
// "scan" is refused, and refusals echo the whole text.
TEST(LibraryRefreshModeWords, WholeWordsCaseSensitively) {
  struct Case {
    std::string text;
    std::optional<RefreshMode> want;
  };
  const std::vector<Case> cases = {
      {"", RefreshMode::Scan},
      {"scan", RefreshMode::Scan},
      {"thumbnails", RefreshMode::Thumbnails},
      {"metadata", RefreshMode::Metadata},
      {"hashes", RefreshMode::Fingerprints},
      {"fingerprints", RefreshMode::Fingerprints},
      {"all", RefreshMode::All},
      {"Scan", std::nullopt},
      {" scan", std::nullopt},
      {"all ", std::nullopt},
      {"thumbnail", std::nullopt},
      {"ALL", std::nullopt},
      {std::string("scan\0x", 6), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    auto mode = parse_refresh_mode(c.text);
    if (c.want) {
      ASSERT_TRUE(mode) << mode.error().to_string();
      EXPECT_EQ(*mode, *c.want);
    } else {
      ASSERT_FALSE(mode);
      EXPECT_EQ(mode.error().kind, catalog::CatalogErrorKind::Other);
      EXPECT_EQ(mode.error().to_string(), "unknown refresh mode: " + c.text);
    }
  }
}

}  // namespace
}  // namespace morvane::desktop
