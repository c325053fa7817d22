// Library statistics on a real catalogue and a real thumbnail store: the
// orders of the lists, coverage counted per file, the file states' inner
// join, the store measured as find(1) sees it, and figures that agree with
// the sqlite3 shell's own.
#include "morvane/catalog/statistics/library_statistics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "morvane/catalog/database/migrations.h"
#include "support/folder_rows_fixture.h"
#include "support/sqlite3_shell.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::FileSpec;

// Creates the parent folders, then writes size bytes of 'x', replacing any file already there.
void write_bytes(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

class LibraryStatisticsTest : public testing::FolderRowsTest {
 protected:
  // The library folder, the database file and the thumbnails folder; the thumbnails folder exists
  // only where a test creates it.
  LibraryStatisticsPaths paths() const {
    return {dir(), dir() / "catalog.sqlite", dir() / "thumbnails"};
  }
  // A failure is recorded with EXPECT and gives back an empty LibraryStats, so the remaining
  // comparisons still run.
  LibraryStats stats() {
    auto s = library_statistics(db(), paths());
    EXPECT_TRUE(s) << s.error().to_string();
    return s.value_or(LibraryStats{});
  }
  // Runs the sqlite3 shell as a separate process on the same catalogue file and returns its
  // printed output; shell_number reads that output as one integer.
  std::string shell(const std::string& sql) { return testing::sqlite3_output(dir() / "catalog.sqlite", sql); }
  std::int64_t shell_number(const std::string& sql) { return std::stoll(shell(sql)); }
};

TEST_F(LibraryStatisticsTest, EmptyLibrary) {
  const LibraryStats s = stats();
  // The open WAL connection keeps its -wal and -shm files beside the file.
  std::uint64_t on_disk = 0;
  // A file that does not exist sets ec and adds nothing, which matches how db_bytes is counted.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = fs::file_size(dir() / (std::string("catalog.sqlite") + suffix), ec);
    if (!ec) on_disk += size;
  }
  EXPECT_EQ(s.db_bytes, on_disk);
  EXPECT_TRUE(s.by_type.empty());
  EXPECT_TRUE(s.by_kind.empty());
  for (std::int64_t figure : {s.total_files, s.total_media_bytes, s.missing, s.cloud_only, s.meta_errors, s.sources}) {
    EXPECT_EQ(figure, 0);
  }
  // Even with no content, blake3 is listed with zero ok and zero failed; other algorithms appear
  // only once a fingerprint of theirs is stored.
  EXPECT_EQ(s.fingerprints, (std::vector<HashCoverage>{{"blake3", 0, 0}}));
  EXPECT_EQ(s.thumbs_files, 0u);  // no thumbnails folder at all
  EXPECT_EQ(s.thumbs_bytes, 0u);
  // The version reads "catalog " followed by the number of migrations, and the last migration is
  // the name of the final migration file.
  EXPECT_EQ(s.schema.version, fmt::format("catalog {}", catalog_migrations().size()));
  EXPECT_EQ(s.schema.last_migration, std::string(catalog_migrations().back().file_name));
  EXPECT_EQ(s.schema.applied_at,
            shell_number("SELECT applied_at FROM schema_migrations WHERE filename = '" +
                         std::string(catalog_migrations().back().file_name) + "'"));
  EXPECT_EQ(s.library_dir, dir().string());
  EXPECT_EQ(s.db_path, (dir() / "catalog.sqlite").string());
  EXPECT_EQ(s.thumbs_dir, (dir() / "thumbnails").string());
}

TEST_F(LibraryStatisticsTest, CoverageCountsFilesInAlgorithmOrder) {
  auto folder = add_source("/p", "p");
  // One content held by three present files, one by a missing file.
  auto shared = add_content(1);
  // Coverage is counted per file: the one shared content counts three times.
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) link(add_file(folder, {.rel_path = name}), shared);
  auto missing_content = add_content(2);
  // The content of a missing file and its fingerprints count nowhere.
  link(add_file(folder, {.rel_path = "gone.jpg", .missing_at = 3}), missing_content);
  // A hash failure of the current version counts as failed; one of an older
  // version and a link to content of an older version count nowhere.
  auto failed = add_file(folder, {.rel_path = "failed.jpg", .hash_failed = true});
  exec(fmt::format("UPDATE files SET hashed_size = size, hashed_mtime_ms = mtime_ms WHERE id = {}", failed));
  auto stale_failed = add_file(folder, {.rel_path = "stale-failed.jpg", .hash_failed = true});
  exec(fmt::format("UPDATE files SET hashed_size = size, hashed_mtime_ms = mtime_ms - 1 WHERE id = {}", stale_failed));
  auto stale = add_file(folder, {.rel_path = "stale.jpg"});
  link(stale, add_content(3));
  // Growing the size after linking makes stale.jpg's content belong to an older version.
  exec(fmt::format("UPDATE files SET size = size + 1 WHERE id = {}", stale));

  // The algorithms are added in reverse name order, so the ascending order in want comes from
  // sorting, with blake3 first.
  for (const char* algo : {"zernike", "wavelet", "vsscd", "vdino", "sscd", "pdq", "p_hash", "dinohash", "d_hash"}) {
    add_fingerprint(shared, algo);
    add_fingerprint(missing_content, algo);
  }
  add_fingerprint(shared, "pdq_old", /*with_value=*/false);
  // A second stored version of an algorithm counts for itself.
  exec(fmt::format("INSERT INTO content_fingerprint (content_id, algo, version, value, computed_at) "
                   "VALUES ({}, 'pdq', 2, NULL, 1)",
                   shared));

  const LibraryStats s = stats();
  // A fingerprint row without a value counts as failed: pdq's second version without a value gives
  // 3 failed beside 3 ok, and pdq_old gives 0 ok and 3 failed.
  const std::vector<HashCoverage> want = {
      {"blake3", 3, 1}, {"d_hash", 3, 0}, {"dinohash", 3, 0}, {"p_hash", 3, 0}, {"pdq", 3, 3}, {"pdq_old", 0, 3},
      {"sscd", 3, 0},   {"vdino", 3, 0},  {"vsscd", 3, 0},    {"wavelet", 3, 0}, {"zernike", 3, 0},
  };
  EXPECT_EQ(s.fingerprints, want);
}

TEST_F(LibraryStatisticsTest, TotalsAgreeWithTheShell) {
  auto a = add_source("/a", "a");
  add_source("/b", "b");
  add_file(a, {.rel_path = "1.jpg", .size = 10});
  add_file(a, {.rel_path = "2.jpg", .size = 20, .availability = "cloud_only"});
  add_file(a, {.rel_path = "3.mov", .kind = "video", .size = 300, .metadata_state = "error"});
  add_file(a, {.rel_path = "4.jpg", .size = 40, .missing_at = 9, .metadata_state = "error"});
  // A missing file without a metadata row counts in none of the states.
  auto bare = add_file(a, {.rel_path = "5.jpg", .size = 50, .missing_at = 9});
  // With no metadata row, 5.jpg is dropped by the inner join of the file states, so missing below
  // is 1.
  exec(fmt::format("UPDATE files SET metadata_id = NULL WHERE id = {}", bare));
  // Equal counts of two types: by extension ascending.
  for (auto [name, ext, kind] : {std::tuple{"6.png", "png", "photo"}, std::tuple{"7.heic", "heic", "photo"},
                                 std::tuple{"8.mp4", "mp4", "video"}}) {
    auto id = add_file(a, {.rel_path = name, .kind = kind, .size = 7});
    exec(fmt::format("UPDATE files SET ext = '{}' WHERE id = {}", ext, id));
  }

  const LibraryStats s = stats();
  // Rows sort by count descending and then by extension ascending. 3.mov keeps the fixture's jpg
  // extension and lands in a jpg video row. Missing files are left out, so jpg photos are 1.jpg
  // and 2.jpg with 10 + 20 = 30 bytes.
  EXPECT_EQ(s.by_type, (std::vector<TypeTotal>{{"jpg", "photo", 2, 30},
                                               {"heic", "photo", 1, 7},
                                               {"jpg", "video", 1, 300},
                                               {"mp4", "video", 1, 7},
                                               {"png", "photo", 1, 7}}));
  // photo is 10 + 20 + 7 + 7 = 44 bytes over four files, and video is 300 + 7 = 307 over two.
  EXPECT_EQ(s.by_kind, (std::vector<KindTotal>{{"photo", 4, 44}, {"video", 2, 307}}));
  EXPECT_EQ(s.missing, 1);
  EXPECT_EQ(s.cloud_only, 1);
  EXPECT_EQ(s.meta_errors, 1);

  // The same figures as the shell computes them.
  EXPECT_EQ(s.total_files, shell_number("SELECT COUNT(*) FROM files WHERE missing_at IS NULL"));
  EXPECT_EQ(s.total_media_bytes, shell_number("SELECT SUM(size) FROM files WHERE missing_at IS NULL"));
  EXPECT_EQ(s.sources, shell_number("SELECT COUNT(*) FROM sources"));
  EXPECT_EQ(s.missing, shell_number("SELECT COUNT(*) FROM files f JOIN media_metadata m ON m.id = f.metadata_id "
                                    "WHERE f.missing_at IS NOT NULL"));
  std::string kinds;
  for (const KindTotal& k : s.by_kind) kinds += fmt::format("{}|{}|{}\n", k.kind, k.count, k.bytes);
  // Each kind line matches the shell's pipe-separated output in kind order.
  EXPECT_EQ(kinds, shell("SELECT kind, COUNT(*), SUM(size) FROM files WHERE missing_at IS NULL GROUP BY 1 ORDER BY 1"));
}

TEST_F(LibraryStatisticsTest, ThumbnailStoreAsFindSeesIt) {
  const fs::path store = dir() / "store";
  write_bytes(store / "a.webp", 11);
  write_bytes(store / "b.jpg", 13);
  write_bytes(store / "c.WEBP", 17);
  write_bytes(store / "d.jpeg", 19);
  // ".webp" has nothing before the dot, so, like c.WEBP, d.jpeg, the e.webp folder and g.jpg.tmp,
  // it is not counted.
  write_bytes(store / ".webp", 23);
  fs::create_directories(store / "e.webp");
  write_bytes(store / "ab" / "cd" / "f.webp", 29);
  write_bytes(store / "ab" / "g.jpg.tmp", 31);
  // A file link, a named pipe and a folder link are not regular files below the store, so none of
  // them counts.
  fs::create_symlink(store / "a.webp", store / "link.webp");
  ASSERT_EQ(::mkfifo((store / "pipe.jpg").c_str(), 0600), 0);
  // A link to a folder outside is not followed below the store.
  write_bytes(dir() / "outside" / "x.webp", 37);
  fs::create_directory_symlink(dir() / "outside", store / "outside");
  // The store itself may be reached through a link.
  fs::create_directory_symlink(store, dir() / "thumbnails");

  const ThumbnailFolderSize measured = measure_thumbnail_folder(dir() / "thumbnails");
  EXPECT_EQ(measured, (ThumbnailFolderSize{11 + 13 + 29, 3}));
  // find is given the store path itself, and -type f without following links is the reference
  // count.
  const std::string found = testing::run_program_output({"/usr/bin/find", store.string(), "-type", "f", "(", "-name", "?*.webp", "-o", "-name",
                                 "?*.jpg", ")", "-printf", "%s\n"});
  std::uint64_t files = 0, bytes = 0;
  // Each newline-terminated line is one file's size.
  for (std::size_t start = 0, end; (end = found.find('\n', start)) != std::string::npos; start = end + 1) {
    ++files;
    bytes += std::stoull(found.substr(start, end - start));
  }
  EXPECT_EQ(measured, (ThumbnailFolderSize{bytes, files}));
  const LibraryStats s = stats();
  EXPECT_EQ(s.thumbs_files, 3u);
  EXPECT_EQ(s.thumbs_bytes, 53u);
}

// The sizes of the database file and its -wal and -shm files are added, with any that are absent
// counting as zero, even when the database file itself is absent.
TEST_F(LibraryStatisticsTest, DatabaseFileBytesAddsWhatExists) {
  const fs::path database = dir() / "other" / "library.sqlite";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::size_t>> files;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"the database alone", {{"", 4096}}, 4096},
      {"with its log", {{"", 4096}, {"-wal", 100}}, 4196},
      {"with both", {{"", 4096}, {"-wal", 100}, {"-shm", 32768}}, 4096 + 100 + 32768},
      {"a log without a database", {{"-shm", 7}}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder first keeps one case's files from carrying over into the next.
    fs::remove_all(database.parent_path());
    for (auto [suffix, size] : c.files) write_bytes(database.string() + suffix, size);
    EXPECT_EQ(database_file_bytes(database), c.want);
  }
}

TEST_F(LibraryStatisticsTest, JsonKeysInFieldOrder) {
  add_source("/a", "a");
  // ordered_json keeps keys in insertion order, so this list is the order in which
  // library_stats_json writes them.
  const nlohmann::ordered_json json = library_stats_json(stats());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"libraryDir", "dbPath", "thumbsDir", "dbBytes", "thumbsBytes",
                                            "thumbsFiles", "sources", "totalFiles", "totalMediaBytes", "missing",
                                            "cloudOnly", "metaErrors", "byKind", "byType", "fingerprints",
                                            "schema"}));
  EXPECT_EQ(json["sources"], 1);
  // Each fingerprint entry is written with the keys algo, ok and failed.
  EXPECT_EQ(json["fingerprints"].dump(), R"([{"algo":"blake3","ok":0,"failed":0}])");
  std::vector<std::string> schema_keys;
  for (const auto& [key, value] : json["schema"].items()) schema_keys.push_back(key);
  EXPECT_EQ(schema_keys, (std::vector<std::string>{"version", "lastMigration", "appliedAt"}));
}

// On a database without catalogue tables the whole call fails and returns no partial statistics;
// the error names the files table.
TEST_F(LibraryStatisticsTest, DatabaseFailureReturnsNothing) {
  auto bare = open_database(dir() / "bare.sqlite");
  ASSERT_TRUE(bare) << bare.error().to_string();
  auto s = library_statistics(*bare, paths());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "database error: no such table: files");
}

}  // namespace
}  // namespace morvane::catalog
