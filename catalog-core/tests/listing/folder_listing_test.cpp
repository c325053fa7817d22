// Listing a real folder into a real catalogue: batches, unchanged rescans
// that read no file, rows hidden by unlistable folders, names that are not
// UTF-8, renamed folders, hard links, ambiguous copies and FAT time shifts.
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "listing/listing_fixture.h"
#include "morvane/catalog/listing/listing_reconciliation.h"
#include "morvane/base/text/hex.h"
#include "morvane/catalog/volumes/object_identity.h"

namespace morvane::catalog {
namespace {

using namespace std::chrono_literals;
using testing::ListingTest;
namespace fs = std::filesystem;

// Distinct file rows written per committed transaction.
struct CommitWatch {
  // Distinct files rowids touched since the last commit. It is a set, so a row written twice in
  // one transaction counts once.
  std::set<sqlite3_int64> current;
  std::vector<std::size_t> batches;

  explicit CommitWatch(Database& db) : db_(db) {
    // SQLite keeps only one update hook and one commit hook per connection. Installing them here
    // replaces any earlier ones.
    sqlite3_update_hook(db.handle(), &CommitWatch::on_update, this);
    sqlite3_commit_hook(db.handle(), &CommitWatch::on_commit, this);
  }
  // Unhooks both callbacks so the connection never calls into a destroyed watch.
  ~CommitWatch() {
    sqlite3_update_hook(db_.handle(), nullptr, nullptr);
    sqlite3_commit_hook(db_.handle(), nullptr, nullptr);
  }
  // The update hook fires for inserts, updates and deletes in every table. Only rows of files are
  // collected.
  static void on_update(void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
    if (std::string_view(table) == "files") static_cast<CommitWatch*>(self)->current.insert(rowid);
  }
  // Records the size of each committed batch that touched files. Returning 0 lets the commit go
  // ahead; a non-zero value would turn it into a rollback.
  static int on_commit(void* self) {
    auto* w = static_cast<CommitWatch*>(self);
    if (!w->current.empty()) w->batches.push_back(w->current.size());
    w->current.clear();
    return 0;
  }

 private:
  Database& db_;
};

TEST_F(ListingTest, NewAndChangedFilesAreWrittenInBatchesOf500) {
  // 1234 media files spread over 7 folders, plus two names the listing ignores. The writes must
  // commit as 500, 500 and 234 rows, and all 1236 names count as seen.
  for (int i = 0; i < 1234; ++i) put(fmt::format("d{}/f{:04}.jpg", i % 7, i), std::string(10 + i, 'x'));
  put("notes.txt", "not media");
  put("._hidden.jpg", "apple double");
  {
    CommitWatch watch(db_);
    auto s = scan();
    EXPECT_EQ(watch.batches, (std::vector<std::size_t>{500, 500, 234}));
    EXPECT_EQ(s.found, 1234u);
    EXPECT_EQ(s.added, 1234u);
    EXPECT_EQ(s.ignored_files, 2u);
    EXPECT_EQ(s.files_seen, 1236u);
  }
  // Moving every mtime 5 s later makes each row changed. The updates commit in the same 500-row
  // batches. No changed event is written, because no row had content linked.
  for (int i = 0; i < 1234; ++i) shift_mtime(root_ / fmt::format("d{}/f{:04}.jpg", i % 7, i), 5s);
  CommitWatch watch(db_);
  auto s = scan();
  EXPECT_EQ(watch.batches, (std::vector<std::size_t>{500, 500, 234}));
  EXPECT_EQ(s.updated, 1234u);
  EXPECT_EQ(s.added, 0u);
  EXPECT_EQ(s.missing, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM location_event WHERE event = 'changed'"), 0) << "no content was linked";
  EXPECT_GT(count("SELECT last_scanned_at FROM sources"), 0);
}

TEST_F(ListingTest, UnchangedRescanOpensNoFile) {
  for (int i = 0; i < 20; ++i) put(fmt::format("a/b{}/p{}.jpg", i % 3, i), std::string(100 + i, 'p'));
  scan();
  // Hashing every row first links content to it, so a rescan that reads files to check them would
  // show up.
  for (const auto& r : column("SELECT rel_path FROM files")) hash_row(r);

  // Every open of anything below the root shows up here; folders are
  // opened to be listed, files must not be.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::map<int, fs::path> watched;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    // recursive_directory_iterator does not yield the root itself, so the root gets its own watch
    // below.
    if (entry.is_directory()) watched[inotify_add_watch(fd, entry.path().c_str(), IN_OPEN | IN_ACCESS)] = entry.path();
  }
  watched[inotify_add_watch(fd, root_.c_str(), IN_OPEN | IN_ACCESS)] = root_;
  // Drains the non-blocking descriptor. read fails once no event is left, which ends the loop.
  // Each event is a header plus len name bytes. Events on folders, or without a name, are skipped.
  auto opened_files = [&] {
    std::vector<std::string> files;
    alignas(inotify_event) char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (!(ev->mask & IN_ISDIR) && ev->len > 0) files.push_back((watched[ev->wd] / ev->name).string());
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return files;
  };
  // The watch sees a file being read.
  { std::ifstream(root_ / "a/b0/p0.jpg").get(); }
  EXPECT_EQ(opened_files().size(), 2u) << "one open, one read";
  auto s = scan();
  EXPECT_EQ(s.unchanged, 20u);
  EXPECT_EQ(s.added + s.updated + s.missing + s.moved + s.read_to_match, 0u);
  const auto during_scan = opened_files();
  ::close(fd);
  // gtest evaluates the streamed message only on failure, so front() is never called on an empty
  // list.
  EXPECT_TRUE(during_scan.empty()) << during_scan.front();
}

// A folder that cannot be listed must keep its rows, including one in a deeper subfolder, from
// being marked missing. A file removed from a readable folder is still marked missing.
TEST_F(ListingTest, UnlistableFolderKeepsItsRowsFromBeingMissing) {
  put("open/a.jpg", "aaaa");
  put("locked/b.jpg", "bbbbb");
  put("locked/deep/c.jpg", "cccccc");
  scan();
  ASSERT_EQ(count("SELECT count(*) FROM files"), 3);
  fs::remove(root_ / "open/a.jpg");
  ::chmod((root_ / "locked").c_str(), 0);
  FolderScanSummary s;
  testing::without_permission_override([&] { s = scan(); });
  ::chmod((root_ / "locked").c_str(), 0755);
  EXPECT_EQ(s.unlistable_directories, 1u);
  EXPECT_EQ(s.walk_errors, 1u);
  EXPECT_EQ(s.missing, 1u);
  EXPECT_TRUE(missing("open/a.jpg"));
  EXPECT_FALSE(missing("locked/b.jpg"));
  EXPECT_FALSE(missing("locked/deep/c.jpg"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, "walk");
  EXPECT_EQ(events_[0].path, (root_ / "locked").string());
}

TEST_F(ListingTest, NamesThatAreNotUtf8AreReportedNeverCatalogued) {
  put("ok.jpg", "fine");
  put("keep/k.jpg", "kept");
  put(std::string("caf\xe9.jpg"), "latin-1 name");
  put(std::string("caf\xe9"), "not media, ignored");
  put(std::string("d\xe9j\xe0/inside.jpg"), "below a latin-1 folder");
  // Three entries have names that are not valid UTF-8, yet only two walk errors are reported. Only
  // the two valid .jpg paths become rows.
  auto s = scan();
  EXPECT_EQ(s.found, 2u);
  EXPECT_EQ(s.walk_errors, 2u);
  EXPECT_EQ(s.missing, 0u);
  const auto rows = column("SELECT rel_path FROM files");
  std::set<std::string> paths(rows.begin(), rows.end());
  EXPECT_EQ(paths, (std::set<std::string>{"ok.jpg", "keep/k.jpg"}));
  ASSERT_EQ(events_.size(), 2u);
  for (const auto& e : events_) {
    EXPECT_EQ(e.kind, "walk");
    EXPECT_NE(e.message.find("not valid UTF-8"), std::string::npos);
  }
  // A second scan neither adds nor loses anything.
  auto again = scan();
  EXPECT_EQ(again.unchanged, 2u);
  EXPECT_EQ(again.missing + again.added, 0u);
}

TEST_F(ListingTest, SkippedEntries) {
  put("kept.jpg", "kept");
  put("thumbs/00/00/00/x.webp", "a cached thumbnail");
  put("@eaDir/a.jpg", "synology index");
  put(".hidden/b.jpg", "hidden");
  put("@EADIR/c.jpg", "other letter case is an ordinary folder");
  fs::create_symlink(root_ / "kept.jpg", root_ / "link.jpg");
  fs::create_directory_symlink(root_ / "@EADIR", root_ / "linked-folder");
  // walk_folder is called directly so the thumbnail folder and the event sink can be set in the
  // options.
  ScanOptions options = default_scan_options_for(2);
  options.writer_lock = lock_;
  options.thumbnail_folder = root_ / "thumbs";
  options.item_sink = [this](const FileErrorEntry& e) { events_.push_back(e); };
  std::atomic<bool> cancel{false};
  FolderScanProgress progress;
  auto last = std::chrono::steady_clock::now();
  FolderScanSummary s;
  ProgressSender sender;
  ASSERT_TRUE(walk_folder(db_, source_, root_, options, cancel, progress, last, s, sender));
  EXPECT_EQ(s.found, 2u);
  EXPECT_EQ(s.directories_skipped, 3u);
  EXPECT_EQ(s.links_skipped, 2u);
  std::multiset<std::string> kinds;
  for (const auto& e : events_) kinds.insert(e.kind);
  EXPECT_EQ(kinds, (std::multiset<std::string>{"cache", "link", "link"}));
}

// With cancel already set, the walk still returns success but writes no row and leaves
// last_scanned_at null.
TEST_F(ListingTest, CancelledListingWritesNothing) {
  put("a.jpg", "a");
  ScanOptions options = default_scan_options_for(2);
  options.writer_lock = lock_;
  std::atomic<bool> cancel{true};
  FolderScanProgress progress;
  auto last = std::chrono::steady_clock::now();
  FolderScanSummary s;
  ProgressSender sender;
  ASSERT_TRUE(walk_folder(db_, source_, root_, options, cancel, progress, last, s, sender));
  EXPECT_EQ(count("SELECT count(*) FROM files"), 0);
  EXPECT_EQ(count("SELECT last_scanned_at IS NULL FROM sources"), 1);
}

TEST_F(ListingTest, ACancelInTheMiddleOfTheWalkStopsItAndMarksNothingMissing) {
  constexpr int kFolders = 6, kFiles = 20;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFiles; ++f) put(fmt::format("d{}/f{}.jpg", d, f), fmt::format("{}-{}", d, f));
  }
  scan();
  ASSERT_EQ(count("SELECT count(*) FROM files"), kFolders * kFiles);
  const std::int64_t listed_at = count("SELECT last_scanned_at FROM sources");
  // A name the walk reports in every folder: the first report, whichever
  // folder the file system gives first, cancels the walk there.
  for (int d = 0; d < kFolders; ++d) put("d" + std::to_string(d) + "/bad\xff.jpg", "x");

  ScanOptions options = default_scan_options_for(2);
  options.writer_lock = lock_;
  std::atomic<bool> cancel{false};
  // The first reported entry cancels the walk from inside the walk itself.
  options.item_sink = [&cancel](const FileErrorEntry&) { cancel.store(true); };
  FolderScanProgress progress;
  auto last = std::chrono::steady_clock::now();
  FolderScanSummary s;
  ProgressSender sender;
  ASSERT_TRUE(walk_folder(db_, source_, root_, options, cancel, progress, last, s, sender));
  EXPECT_TRUE(cancel.load());
  // With kFiles at 20, the limit is 1 + 2 × 21 = 43 entries.
  EXPECT_LE(s.walk_entries, 1u + 2u * (kFiles + 1)) << "the walk went on past the cancel";
  // A cancelled walk must not mark unvisited rows missing, and must not record a completed listing
  // time.
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE missing_at IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM files"), kFolders * kFiles);
  EXPECT_EQ(count("SELECT last_scanned_at FROM sources"), listed_at);
}

// Renaming a folder keeps every row id. Nine files are matched through the folder's identity.
// f9.jpg, whose size changed, is matched by its object id and also gets a changed event. The
// folder's identity row moves from a to b.
TEST_F(ListingTest, RenamedFolderKeepsItsRows) {
  auto identity = read_object_identity(root_);
  ASSERT_TRUE(identity && identity->guard) << "this test needs a file system that records birth times";
  for (int i = 0; i < 10; ++i) put(fmt::format("a/f{}.jpg", i), std::string(50 + i, 'a'));
  scan();
  const auto before = column("SELECT id FROM files ORDER BY rel_path");
  fs::rename(root_ / "a", root_ / "b");
  // One file got new bytes on the way: same object, other size.
  put("b/f9.jpg", std::string(50, 'z'));
  auto s = scan();
  EXPECT_EQ(s.moved, 10u);
  EXPECT_EQ(s.added, 0u);
  EXPECT_EQ(s.missing, 0u);
  EXPECT_EQ(column("SELECT id FROM files ORDER BY rel_path"), before);
  EXPECT_EQ(count("SELECT count(*) FROM location_event WHERE event = 'moved' AND reason = 'directory'"), 9);
  EXPECT_EQ(count("SELECT count(*) FROM location_event WHERE event = 'moved' AND reason = 'object_id'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM location_event WHERE event = 'changed' AND rel_path = 'b/f9.jpg'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM fs_dir_identity WHERE rel_dir = 'b'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM fs_dir_identity WHERE rel_dir = 'a'"), 0);
}

TEST_F(ListingTest, RescanWritesOnlyTheIdentitiesThatChanged) {
  ASSERT_TRUE(read_object_identity(root_)) << "this test needs a file system that keeps object ids";
  for (const char* rel : {"same.jpg", "replaced.jpg", "grown.jpg", "renamed.jpg", "sub/deep.jpg"}) {
    put(rel, std::string("bytes of ") + rel);
  }
  scan();
  ASSERT_EQ(count("SELECT count(*) FROM fs_object_identity"), 5);
  // seen_at = 1 marks every stored identity, so any rewrite shows up as a different value.
  ASSERT_TRUE(db_.execute("UPDATE fs_object_identity SET seen_at = 1"));
  auto stored_object = [&](const std::string& rel) {
    return column(fmt::format("SELECT lower(hex(o.object_id)) FROM fs_object_identity o JOIN files f ON f.id = o.file_id "
                              "WHERE f.rel_path = '{}'", rel));
  };
  auto seen_at = [&](const std::string& rel) {
    return count(fmt::format("SELECT o.seen_at FROM fs_object_identity o JOIN files f ON f.id = o.file_id "
                             "WHERE f.rel_path = '{}'", rel));
  };

  // Nothing changed: no identity row is written again.
  scan();
  EXPECT_EQ(count("SELECT count(*) FROM fs_object_identity WHERE seen_at <> 1"), 0);

  // Another object under the same name, a file that grew, a rename within
  // the folder and a new file.
  put("replaced.new", "bytes of replaced.jpg");
  fs::rename(root_ / "replaced.new", root_ / "replaced.jpg");
  put("grown.jpg", "bytes of grown.jpg, and more");
  const auto renamed_before = stored_object("renamed.jpg");
  fs::rename(root_ / "renamed.jpg", root_ / "sub/renamed.jpg");
  put("added.jpg", "bytes of added.jpg");
  auto s = scan();
  EXPECT_EQ(s.moved, 1u);
  EXPECT_EQ(s.added, 1u);

  struct Case {
    std::string rel;
    bool rewritten;
  };
  const Case cases[] = {{"same.jpg", false},        {"sub/deep.jpg", false}, {"sub/renamed.jpg", false},
                        {"replaced.jpg", true},     {"grown.jpg", true},     {"added.jpg", true}};
  for (const Case& c : cases) {
    const auto object = read_object_identity(root_ / c.rel);
    ASSERT_TRUE(object) << c.rel;
    // Each stored object id must equal the one now read from disk, written as lowercase hex.
    EXPECT_EQ(stored_object(c.rel), std::vector<std::string>{base::to_hex(object->object_id)}) << c.rel;
    EXPECT_EQ(seen_at(c.rel) != 1, c.rewritten) << c.rel;
  }
  EXPECT_EQ(stored_object("sub/renamed.jpg"), renamed_before) << "a renamed file keeps its object";
  // The identity of the grown file stores its new length.
  EXPECT_EQ(count("SELECT o.size FROM fs_object_identity o JOIN files f ON f.id = o.file_id "
                  "WHERE f.rel_path = 'grown.jpg'"),
            static_cast<std::int64_t>(std::string("bytes of grown.jpg, and more").size()));
}

// Each case leaves more than one candidate for a match: two new hard links to one vanished object,
// two vanished copies with one new copy, and one vanished picture with two new copies. So nothing
// is moved: the 5 new names are added and the 4 old ones marked missing.
TEST_F(ListingTest, AmbiguousEvidenceMatchesNothing) {
  // Hard links: two new names of one object whose old name went away.
  put("h.jpg", "hard linked bytes");
  // Two catalogued copies of one picture, one new copy after both went.
  put("copy1.jpg", "same picture");
  put("copy2.jpg", "same picture");
  // One catalogued picture, two new copies after it went.
  put("single.jpg", "only picture");
  scan();
  for (const char* r : {"h.jpg", "copy1.jpg", "copy2.jpg", "single.jpg"}) hash_row(r);
  fs::create_hard_link(root_ / "h.jpg", root_ / "x.jpg");
  fs::create_hard_link(root_ / "h.jpg", root_ / "y.jpg");
  fs::remove(root_ / "h.jpg");
  fs::remove(root_ / "copy1.jpg");
  fs::remove(root_ / "copy2.jpg");
  put("copy3.jpg", "same picture");
  fs::remove(root_ / "single.jpg");
  put("single-a.jpg", "only picture");
  put("single-b.jpg", "only picture");
  auto s = scan();
  EXPECT_EQ(s.moved, 0u);
  EXPECT_EQ(s.added, 5u);
  EXPECT_EQ(s.missing, 4u);
  for (const char* r : {"h.jpg", "copy1.jpg", "copy2.jpg", "single.jpg"}) EXPECT_TRUE(missing(r)) << r;
  // The new copies were read once to compare them; their digests are kept.
  EXPECT_EQ(s.read_to_match, 5u);
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE rel_path IN ('copy3.jpg', 'single-a.jpg', 'single-b.jpg', "
                  "'x.jpg', 'y.jpg') AND content_id IS NOT NULL"),
            5);
}

TEST_F(ListingTest, MovedFileFoundByContent) {
  put("old/name.jpg", "moved picture bytes");
  scan();
  hash_row("old/name.jpg");
  const auto id = row_id("old/name.jpg");
  // A copy and delete: a new object with the same bytes.
  put("new/renamed.jpg", "moved picture bytes");
  fs::remove_all(root_ / "old");
  // The new file is a different object, so only the content digest can match it to the old row.
  auto s = scan();
  EXPECT_EQ(s.moved, 1u);
  EXPECT_EQ(row_id("new/renamed.jpg"), id);
  // hashed_mtime_ms equals mtime_ms, so the digest carried over is tied to the new file's time.
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE content_id IS NOT NULL AND hashed_mtime_ms = mtime_ms"), 1);
  EXPECT_EQ(column("SELECT reason FROM location_event WHERE event = 'moved'"), std::vector<std::string>{"exact"});
}

TEST_F(ListingTest, FatTimeShiftsKeepTheContent) {
  auto kept = put("kept.jpg", "fat picture");
  auto changed = put("changed.jpg", "fat picture two");
  // Both files hold content, so a time shift can be judged by reading their bytes.
  scan("vfat");
  hash_row("kept.jpg");
  hash_row("changed.jpg");
  shift_mtime(kept, 1h);
  // Same size, an hour later, but other bytes: refused, written as changed.
  put("changed.jpg", "fat picture TWO");
  // Both new contents have the same length. Giving changed.jpg the shifted time of kept.jpg makes
  // both look like the same one-hour shift; only the bytes tell them apart.
  fs::last_write_time(changed, fs::last_write_time(kept));
  auto s = scan("vfat");
  EXPECT_EQ(s.mtime_shifts_accepted, 1u);
  EXPECT_EQ(s.updated, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE rel_path = 'kept.jpg' AND content_id IS NOT NULL AND "
                  "hashed_mtime_ms = mtime_ms"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE rel_path = 'changed.jpg' AND content_id IS NULL"), 1);
  // The same shift on a volume outside the FAT family is a change.
  shift_mtime(kept, 1h);
  auto other = scan("ext4");
  EXPECT_EQ(other.mtime_shifts_accepted, 0u);
  EXPECT_EQ(other.updated, 1u);
}

}  // namespace
}  // namespace morvane::catalog
