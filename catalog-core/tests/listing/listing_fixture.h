// A real folder on disk and a real catalogue for listing tests: files are
// written in a private temporary folder, scans run the real walk and
// reconciliation, and helpers read the rows back.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/db_test_support.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/listing/directory_walk.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/database/writer_lock.h"

namespace morvane::catalog::testing {

namespace fs = std::filesystem;

// Runs `work` on a thread that lacks the capabilities to bypass file
// permissions (capabilities belong to each thread), so a permission test
// means something when the tests run as root.
template <class F>
void without_permission_override(F&& work) {
  // Capabilities are per thread, so dropping them on a fresh thread leaves the test thread's own
  // rights untouched.
  std::thread t([&] {
    // Version 3 needs two data words, covering 64 capability bits; pid 0 selects the calling
    // thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // Each capability sits at bit cap % 32 of word cap / 32, so for these low numbers only word
      // 0 changes. Only the effective set is cleared; the permitted set keeps them.
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    // A failed ASSERT above returns from the lambda only, so the work is skipped rather than run
    // with the rights intact.
    work();
  });
  // Joining before returning keeps the references that work captured valid.
  t.join();
}

// Each test gets a temporary base folder holding "photos" as the scanned root, plus the catalogue
// and its writer lock. Those two sit beside the root, never inside it, so scans do not list them.
class ListingTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // Canonicalising the base makes stored source paths match the resolved paths the walk
    // produces, even when the temporary folder is reached through a link.
    base_ = fs::canonical(dir());
    root_ = base_ / "photos";
    fs::create_directories(root_);
    auto opened = open_catalog(base_ / "catalog.sqlite");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
    auto lock = open_writer_lock(writer_lock_path(base_ / "catalog.sqlite"));
    ASSERT_TRUE(lock) << lock.error().to_string();
    // The lock is held for the whole test and handed to every scan through its options.
    lock_ = *lock;
    source_ = add_source(root_);
  }

  // Every source gets the label "photos"; the new row id is returned for use as a source id.
  std::int64_t add_source(const fs::path& path) {
    auto stmt = db_.prepare("INSERT INTO sources (path, label, added_at) VALUES (?1, 'photos', 1)");
    stmt->bind(1, path.string());
    EXPECT_TRUE(stmt->run());
    return db_.last_insert_rowid();
  }

  // Creates any missing parent folders and truncates an existing file, so rewriting a path
  // replaces its bytes exactly.
  fs::path put(const fs::path& folder, const std::string& rel, const std::string& bytes) {
    fs::path path = folder / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  fs::path put(const std::string& rel, const std::string& bytes) { return put(root_, rel, bytes); }

  // Moves the file's modification time relative to its current value, for example by one hour to
  // imitate a FAT time shift.
  void shift_mtime(const fs::path& path, std::chrono::milliseconds by) {
    fs::last_write_time(path, fs::last_write_time(path) + by);
  }

  // A source of 0 and an empty root select the fixture's own source and folder; a failed scan is
  // reported but its summary is still returned.
  FolderScanSummary scan(std::optional<std::string> fs_name = "ext4", std::int64_t source = 0,
                         const fs::path& root = {}) {
    FolderScanSummary summary;
    auto done = try_scan(summary, fs_name, source, root);
    EXPECT_TRUE(done) << done.error().to_string();
    return summary;
  }

  CatalogResult<void> try_scan(FolderScanSummary& summary, std::optional<std::string> fs_name = "ext4",
                               std::int64_t source = 0, const fs::path& root = {}) {
    // The writer lock, thumbnail folder and per-item error sink are set on top of the default
    // options, so item errors land in events_ for the test to inspect.
    ScanOptions options = default_scan_options_for(4);
    options.writer_lock = lock_;
    options.thumbnail_folder = thumbnail_folder_;
    options.item_sink = [this](const FileErrorEntry& e) { events_.push_back(e); };
    // Nothing ever sets cancel, so every scan runs to its end.
    std::atomic<bool> cancel{false};
    FolderScanProgress progress;
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // Each progress report overwrites last_progress_, so only the latest one is kept.
    ProgressSender sender([this](const FolderScanProgress& p) { last_progress_ = p; });
    ListingHooks hooks;
    // The file-system name is answered from the argument for any path, so FAT rules can be
    // exercised on any disk; nullopt stands for an unknown file system.
    hooks.fs_name = [fs_name](const fs::path&) { return fs_name; };
    return walk_folder(db_, source ? source : source_, root.empty() ? root_ : root, options, cancel, progress, last,
                       summary, sender, hooks);
  }

  // Records the file's real digest as its content, as processing would.
  void hash_row(const std::string& rel, std::int64_t source = 0) {
    // Looks the row up first, so that the hash is linked with the size and mtime already stored.
    // The row then counts as hashed at its current time.
    auto id = row_id(rel, source);
    ASSERT_TRUE(id) << rel;
    auto stmt = db_.prepare("SELECT s.path, f.size, f.mtime_ms FROM files f JOIN sources s ON s.id = f.source_id WHERE f.id = ?1");
    stmt->bind(1, *id);
    ASSERT_TRUE(stmt->step().value());
    const fs::path path = fs::path(stmt->column_text(0)) / rel;
    const std::int64_t size = stmt->column_int64(1), mtime = stmt->column_int64(2);
    auto digest = hash_file_blake3(path);
    ASSERT_TRUE(digest);
    auto content = ensure_content(db_, digest->digest, size);
    ASSERT_TRUE(content);
    ASSERT_TRUE(link_file_content(db_, *id, *content, size, mtime, 1));
  }

  std::optional<std::int64_t> row_id(const std::string& rel, std::int64_t source = 0) {
    auto stmt = db_.prepare("SELECT id FROM files WHERE source_id = ?1 AND rel_path = ?2");
    stmt->bind(1, source ? source : source_).bind(2, rel);
    if (!stmt->step().value()) return std::nullopt;
    return stmt->column_int64(0);
  }

  // Returns the first column of the first row, so it also reads single values that are not counts.
  std::int64_t count(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    return stmt->column_int64(0);
  }

  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    while (stmt->step().value()) out.push_back(stmt->is_null(0) ? "NULL" : stmt->column_text(0));
    return out;
  }

  // Fails the test if the row does not exist, rather than reporting it as present.
  bool missing(const std::string& rel) {
    auto stmt = db_.prepare("SELECT missing_at IS NOT NULL FROM files WHERE source_id = ?1 AND rel_path = ?2");
    stmt->bind(1, source_).bind(2, rel);
    EXPECT_TRUE(stmt->step().value()) << rel;
    return stmt->column_int64(0) != 0;
  }

  fs::path base_;
  fs::path root_;
  Database db_;
  std::shared_ptr<WriterLock> lock_;
  std::int64_t source_ = 0;
  // Empty by default; a test sets it before scanning when thumbnail files should be written or
  // moved.
  std::optional<fs::path> thumbnail_folder_;
  std::vector<FileErrorEntry> events_;
  std::optional<FolderScanProgress> last_progress_;
};

}  // namespace morvane::catalog::testing
