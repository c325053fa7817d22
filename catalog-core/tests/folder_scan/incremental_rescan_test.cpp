/*
 * Tests the incremental rescan, which revisits only the given dirty scopes and a list of written
 * files. Also tests `normalize_dirty_scopes`, which removes scopes that others already cover. The
 * fixture builds a small tree with metadata, fingerprints and thumbnails turned off, then runs a
 * full scan so that three files are catalogued first. Each test changes the tree and calls
 * `rescan_changed_paths`. Some run it in a forked child with lowered privileges, so that
 * directories can be made unreadable to the scanner but not to the test.
 */
#include "morvane/catalog/folder_scan/incremental_rescan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/folder_scan/folder_scan.h"
#include "morvane/catalog/sources/folder_source_registration.h"
#include "morvane/catalog/database/writer_lock.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

// Replaces the file's bytes with `text`, creating the file if needed.
void write_bytes(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::int64_t count_rows(Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt);
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->column_int64(0);
}

TEST(DirtyScopes, CoveredScopesAreDropped) {
  using V = std::vector<DirtyScope>;
  // A scope with its flag set covers every scope below it and any duplicate of itself; here "a"
  // absorbs "a/b" and "a/c".
  EXPECT_EQ(normalize_dirty_scopes(V{{"a/c", false}, {"a/b", true}, {"a", true}, {"a", true}}), (V{{"a", true}}));
  // The root with its flag set covers everything.
  EXPECT_EQ(normalize_dirty_scopes(V{{"x", false}, {"", true}, {"y/z", true}}), (V{{"", true}}));
  // "ab" is not below "a", because coverage goes by whole path components. The output is sorted,
  // and the set flag on "b" wins over its duplicate.
  EXPECT_EQ(normalize_dirty_scopes(V{{"b", false}, {"a", false}, {"b", true}, {"ab", false}}),
            (V{{"a", false}, {"ab", false}, {"b", true}}));
  // The root without its flag covers nothing below it, so "a" stays.
  EXPECT_EQ(normalize_dirty_scopes(V{{"", false}, {"a", false}}), (V{{"", false}, {"a", false}}));
}

class IncrementalRescanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-rescan");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    root_ = tmp_->path() / "media";
    fs::create_directories(root_ / "a" / "k");
    fs::create_directories(root_ / "b");
    write_bytes(root_ / "a" / "one.jpg", "one");
    write_bytes(root_ / "a" / "k" / "deep.jpg", "deep");
    write_bytes(root_ / "b" / "two.jpg", "two!");
    auto db = open_catalog(tmp_->path() / "catalog.sqlite");
    ASSERT_TRUE(db);
    db_.emplace(std::move(*db));
    auto lock = open_writer_lock(writer_lock_path(tmp_->path() / "catalog.sqlite"));
    ASSERT_TRUE(lock);
    // Hashing alone is left on, which the file counts below rely on.
    options_ = default_scan_options_for(2);
    // The options now hold the lock; the local `lock` may go out of scope.
    options_.writer_lock = *lock;
    options_.metadata_enabled = false;
    options_.fingerprints_enabled = false;
    options_.thumbnails_enabled = false;
    {
      auto guard = lock_writer(*lock);
      auto source = add_folder_source(*db_, root_);
      ASSERT_TRUE(source);
      id_ = source->id;
    }
    auto first = run_folder_scan(*db_, id_, options_, make_cancel_flag(), {});
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL"), 3);
  }

  CatalogResult<FolderScanSummary> rescan(std::vector<DirtyScope> scopes, std::vector<std::string> written = {}) {
    std::atomic<bool> cancel{false};
    // Never cancelled, with no progress callback.
    return rescan_changed_paths(*db_, id_, scopes, written, options_, cancel, {});
  }

  // b/locked/x.jpg, catalogued.
  void catalogue_locked_file() {
    fs::create_directories(root_ / "b" / "locked");
    write_bytes(root_ / "b" / "locked" / "x.jpg", "kept");
    auto listed = rescan({{"b", true}});
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->added, 1u);
  }

  // Rescans in a child without privileges, the catalogue made writable for
  // it, and reopens the catalogue afterwards. The child's exit status: 0
  // when `accepted` takes its summary.
  int rescan_unprivileged(std::vector<DirtyScope> scopes, bool (*accepted)(const FolderScanSummary&)) {
    // The folder and the catalogue must be writable by the child's lowered ids. A chmod on a
    // catalogue file that does not exist fails without effect.
    for (const fs::path& p : {tmp_->path(), root_}) ::chmod(p.c_str(), 0777);
    for (const char* f : {"catalog.sqlite", "catalog.sqlite-wal", "catalog.sqlite-shm", "catalog.sqlite.writer.lock"}) {
      ::chmod((tmp_->path() / f).c_str(), 0666);
    }
    // The parent's connection is closed before the fork and reopened afterwards.
    db_.reset();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group id is dropped before the user id, because once the user id is lowered the
      // process can no longer change its group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      auto db = open_catalog(tmp_->path() / "catalog.sqlite");
      if (!db) ::_exit(11);
      ScanOptions options = options_;
      // The child does not use the parent's lock object.
      options.writer_lock.reset();
      std::atomic<bool> cancel{false};
      auto got = rescan_changed_paths(*db, id_, scopes, {}, options, cancel, {});
      if (!got) ::_exit(12);
      ::_exit(accepted(*got) ? 0 : 13);
    }
    int status = 0;
    const bool exited = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    auto db = open_catalog(tmp_->path() / "catalog.sqlite");
    EXPECT_TRUE(db);
    if (db) db_.emplace(std::move(*db));
    // Returns -1 if the child did not exit normally.
    return exited ? WEXITSTATUS(status) : -1;
  }

  std::optional<base::TempDir> tmp_;
  fs::path root_;
  std::optional<Database> db_;
  ScanOptions options_;
  std::int64_t id_ = 0;
};

TEST_F(IncrementalRescanTest, ListsOnlyTheScopesAndFollowsNewDirectories) {
  fs::create_directories(root_ / "a" / "n" / "x");
  write_bytes(root_ / "a" / "n" / "x" / "new.jpg", "brand new");
  write_bytes(root_ / "b" / "unseen_by_scope.jpg", "outside the scope");
  // "a" without its flag lists a's own entries and enters the new directory a/n, but not a/k,
  // which is already known. b lies outside the scope.
  auto got = rescan({{"a", false}});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_FALSE(got->cancelled);
  EXPECT_EQ(got->added, 1u);
  EXPECT_EQ(got->unchanged, 1u);  // a/one.jpg; the known a/k is not entered
  EXPECT_EQ(got->missing, 0u);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE rel_path = 'a/n/x/new.jpg'"), 1);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE rel_path = 'b/unseen_by_scope.jpg'"), 0);
}

TEST_F(IncrementalRescanTest, AGoneSubdirectoryMakesItsRowsMissing) {
  // A directory known to the catalogue is gone, so its row becomes missing.
  fs::remove_all(root_ / "a" / "k");
  auto gone = rescan({{"a", false}});
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_EQ(gone->missing, 1u);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE rel_path = 'a/k/deep.jpg' AND missing_at IS NOT NULL"), 1);

}

TEST_F(IncrementalRescanTest, ALinkOnTheWayToAScopeIsNeverFollowedOutOfTheFolder) {
  // "a" moves out of the folder and a link to it takes its place: inside
  // the folder, a/k is gone, whatever lies where the link points.
  const fs::path outside = tmp_->path() / "outside";
  fs::create_directories(outside);
  fs::rename(root_ / "a", outside / "a");
  // This file is placed where the link points, so a followed link would list it.
  write_bytes(outside / "a" / "k" / "new.jpg", "outside");
  fs::create_directory_symlink(outside / "a", root_ / "a");
  auto got = rescan({{"a/k", false}});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->found, 0u) << "nothing is listed through the link";
  EXPECT_EQ(got->unchanged, 0u);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE rel_path = 'a/k/new.jpg'"), 0);
}

TEST_F(IncrementalRescanTest, ADirectoryThatCannotBeReadShieldsItsRows) {
  ASSERT_NO_FATAL_FAILURE(catalogue_locked_file());
  // "b" does not let the child look inside, so the scope b/locked cannot be
  // read (not: is gone).
  ::chmod((root_ / "b").c_str(), 0700);
  EXPECT_EQ(rescan_unprivileged({{"b/locked", false}},
                                [](const FolderScanSummary& s) {
                                  // The scope is counted unlistable and its row is not marked
                                  // missing.
                                  return s.missing == 0 && s.unlistable_directories == 1;
                                }),
            0);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE rel_path = 'b/locked/x.jpg' AND missing_at IS NULL"), 1);
  ::chmod((root_ / "b").c_str(), 0755);
}

// As in the full walk, an entry whose metadata cannot be read may be a
// directory: it is counted unlistable and the rows at and below it are kept.
TEST_F(IncrementalRescanTest, EntriesThatCannotBeExaminedShieldTheRowsBelowThem) {
  ASSERT_NO_FATAL_FAILURE(catalogue_locked_file());
  // A copy of the hidden file's bytes appears where the child can see it.
  write_bytes(root_ / "a" / "copy.jpg", "kept");
  // "b" names its entries to the child but lets it examine none of them.
  ::chmod((root_ / "b").c_str(), 0744);
  EXPECT_EQ(rescan_unprivileged({{"", true}},
                                [](const FolderScanSummary& s) {
                                  // The two entries of "b" (two.jpg and locked) each count as
                                  // unlistable, and only a/copy.jpg is added.
                                  return s.missing == 0 && s.added == 1 && s.unlistable_directories == 2;
                                }),
            0);
  // Neither counted missing nor taken over by the copy as a move.
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE rel_path = 'b/locked/x.jpg' AND missing_at IS NULL"), 1);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE rel_path = 'a/copy.jpg' AND missing_at IS NULL"), 1);
  ::chmod((root_ / "b").c_str(), 0755);
}

TEST_F(IncrementalRescanTest, WrittenFilesAreResetOnlyWhenTheirBytesChanged) {
  // The bytes are unchanged, so the row is not reset.
  auto same = rescan({}, {"a/one.jpg"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->updated, 0u);
  // Other bytes of the same size with the old modification time.
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a" / "one.jpg").c_str(), &st), 0);
  write_bytes(root_ / "a" / "one.jpg", "ONE");
  // Puts back the old access and modification times, so size and time alone would miss the change.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a" / "one.jpg").c_str(), times, 0), 0);
  // A path that does not exist in the written list does not fail the rescan.
  auto changed = rescan({}, {"a/one.jpg", "no/such.jpg"});
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(changed->updated, 1u);
  // The changed file's content is cleared.
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE rel_path = 'a/one.jpg' AND content_id IS NULL"), 1);
}

TEST_F(IncrementalRescanTest, CancelledWhileListing) {
  // Already cancelled before the rescan starts, so it stops during listing and reports no elapsed
  // time.
  std::atomic<bool> cancel{true};
  auto got = rescan_changed_paths(*db_, id_, {{"", true}}, {}, options_, cancel, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->cancelled);
  EXPECT_EQ(got->elapsed_ms, 0u);
}

}  // namespace
}  // namespace morvane::catalog
