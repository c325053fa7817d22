// The listings' shared directory-reading loop over generated trees: what it
// hands on, what it skips and reports, where the visitor decides, how a stop
// ends every level, and what an entry that cannot be examined leaves.
#include "morvane/catalog/listing/tree_walker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/db_test_support.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

// Writes a one-byte file.
void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

// Records every visitor callback so tests can check what the walk handed on. next_entry stops the
// walk once stop_at entries have been allowed.
struct Recorder final : TreeWalkVisitor {
  std::vector<std::string> events;  // in walk order
  std::set<std::string> files, files_with_stat, unlisted_dirs, unreadable_paths, opened;
  std::vector<std::pair<std::string, std::string>> errors;  // file name, message
  std::set<std::string> keep_out;
  std::size_t entries = 0;
  std::size_t stop_at = 0;  // 0: never

  // Only allowed entries are counted. With stop_at 3, three calls return true and the fourth
  // returns false, so entries ends at exactly stop_at.
  bool next_entry() override {
    if (stop_at != 0 && entries == stop_at) return false;
    ++entries;
    return true;
  }
  // Keeps only the last path component and the message.
  void walk_error(const fs::path& path, std::string_view message) override {
    errors.emplace_back(path.filename().string(), std::string(message));
  }
  void unlisted(const std::string& rel) override { unlisted_dirs.insert(rel); }
  void unreadable(const std::string& rel) override { unreadable_paths.insert(rel); }
  void file(const WalkedFile& entry) override {
    const std::string rel = join_rel(entry.rel_dir, entry.name);
    events.push_back("file " + rel);
    files.insert(rel);
    if (entry.stat) files_with_stat.insert(rel);
  }
  // Refuses to enter any relative directory listed in keep_out.
  bool enter_directory(const std::string& rel, const std::optional<EntryStat>&) override {
    return !keep_out.contains(rel);
  }
  void directory_opened(const std::string& rel, const std::optional<EntryStat>&) override {
    events.push_back("dir " + rel);
    opened.insert(rel);
  }
};

struct Walked {
  bool completed = false;
  FolderScanSummary summary;
  std::vector<FileErrorEntry> items;
};

// Opens the root as a directory descriptor and hands its ownership to walk_tree with an empty
// relative path. The rules refer to out.summary and the sink appends to out.items, so both fill in
// while the walk runs.
Walked walk(const fs::path& root, Recorder& recorder, bool stat_every_entry, bool report_thumbnails,
            const std::optional<fs::path>& thumbnails = std::nullopt) {
  Walked out;
  const FileErrorSink sink = [&out](const FileErrorEntry& e) { out.items.push_back(e); };
  const TreeWalkRules rules{.item_sink = sink,
                            .summary = out.summary,
                            .thumbnail_folder = directory_identity(thumbnails),
                            .stat_every_entry = stat_every_entry,
                            .report_thumbnail_folder = report_thumbnails};
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  out.completed = walk_tree(std::move(fd), "", root, rules, recorder);
  return out;
}

std::size_t count_kind(const Walked& w, std::string_view kind) {
  return static_cast<std::size_t>(
      std::count_if(w.items.begin(), w.items.end(), [&](const FileErrorEntry& e) { return e.kind == kind; }));
}

// Builds a tree with plain files, a dot directory, @eaDir, a thumbnail folder, a folder to refuse,
// a folder whose name is not valid UTF-8, and one file symlink and one directory symlink.
class TreeWalkerTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    root_ = dir() / "root";
    for (const char* d : {"sub/deep", ".hidden", "@eaDir", "thumbs", "skip"}) fs::create_directories(root_ / d);
    fs::create_directories(root_ / std::string("caf\xe9"));
    for (const char* f : {"a.jpg", "notes.txt", "sub/b.jpg", "sub/deep/c.jpg", ".hidden/x.jpg", "@eaDir/y.jpg",
                          "thumbs/t.jpg", "skip/s.jpg"}) {
      touch(root_ / f);
    }
    touch(root_ / std::string("caf\xe9") / "z.jpg");
    fs::create_symlink("a.jpg", root_ / "link.jpg");
    fs::create_directory_symlink("sub", root_ / "linkdir");
  }

  fs::path root_;
};

TEST_F(TreeWalkerTest, HandsOnFilesAndEnteredDirectoriesAndSkipsTheRest) {
  struct Case {
    bool stat_every_entry;
    bool report_thumbnails;
  };
  // Runs once without and once with stat_every_entry, each with the other reporting setting.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "stat_every_entry " << c.stat_every_entry);
    Recorder r;
    r.keep_out = {"skip"};
    const Walked w = walk(root_, r, c.stat_every_entry, c.report_thumbnails, root_ / "thumbs");
    EXPECT_TRUE(w.completed);
    // Only four files are handed on. Nothing inside the skipped, refused or badly named folders
    // is, and neither symlink is.
    EXPECT_EQ(r.files, (std::set<std::string>{"a.jpg", "notes.txt", "sub/b.jpg", "sub/deep/c.jpg"}));
    if (c.stat_every_entry) {
      EXPECT_EQ(r.files_with_stat, r.files);
    }
    // "skip" was refused by the visitor, so it is never opened.
    EXPECT_EQ(r.opened, (std::set<std::string>{"sub", "sub/deep"}));
    // A directory before its contents.
    const auto at = [&](const std::string& e) { return std::find(r.events.begin(), r.events.end(), e); };
    EXPECT_LT(at("dir sub"), at("file sub/b.jpg"));
    EXPECT_LT(at("dir sub/deep"), at("file sub/deep/c.jpg"));

    // Both symlinks are skipped and each is reported as a "link" item.
    EXPECT_EQ(w.summary.links_skipped, 2u);
    EXPECT_EQ(count_kind(w, "link"), 2u);
    EXPECT_EQ(w.summary.directories_skipped, 3u);  // .hidden, @eaDir, the thumbnail folder
    // The thumbnail folder is reported as a "cache" item only when report_thumbnail_folder is set.
    EXPECT_EQ(count_kind(w, "cache"), c.report_thumbnails ? 1u : 0u);
    ASSERT_EQ(r.errors.size(), 1u);
    // The badly named folder goes to walk_error, not to unlisted.
    EXPECT_EQ(r.errors[0].first, std::string("caf\xe9"));
    EXPECT_EQ(r.errors[0].second, "the folder name is not valid UTF-8; the folder is not listed");
    EXPECT_TRUE(r.unlisted_dirs.empty());
    EXPECT_TRUE(r.unreadable_paths.empty());
  }
}

// A first full walk counts every entry. Stopping at 1, at half and at one short of the total must
// end the walk at every level, so it reports incomplete.
TEST_F(TreeWalkerTest, AStopEndsEveryLevel) {
  std::size_t total = 0;
  {
    Recorder all;
    ASSERT_TRUE(walk(root_, all, false, false).completed);
    total = all.entries;
  }
  for (std::size_t stop_at : {std::size_t{1}, total / 2, total - 1}) {
    SCOPED_TRACE(stop_at);
    Recorder r;
    r.stop_at = stop_at;
    const Walked w = walk(root_, r, false, false);
    EXPECT_FALSE(w.completed);
    EXPECT_EQ(r.entries, stop_at);
    // Each handed-on event, skipped link, skipped directory or error used up one entry, so
    // together they cannot exceed stop_at.
    EXPECT_LE(r.events.size() + w.summary.links_skipped + w.summary.directories_skipped + r.errors.size(), stop_at);
  }
}

// Run as an unprivileged child: "locked" may be read but not searched, so
// its entries are named but cannot be examined or opened.
TEST_F(TreeWalkerTest, AnEntryThatCannotBeExaminedKeepsItsRows) {
  const fs::path locked = root_ / "locked";
  fs::create_directories(locked / "inner");
  touch(locked / "inner" / "kept.jpg");
  touch(locked / "p.jpg");
  // Lets other users reach the locked folder through its parents.
  for (const fs::path& p : {dir(), root_}) ::chmod(p.c_str(), 0755);
  ::chmod(locked.c_str(), 0744);
  for (const bool stat_every_entry : {false, true}) {
    SCOPED_TRACE(stat_every_entry);
    // Each mode runs in its own child so that dropping privileges leaves the test process
    // unchanged. Exit codes 10 to 13 tell which check failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Switches to an unprivileged group and user, or exits with 10.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      Recorder r;
      const Walked w = walk(locked, r, stat_every_entry, false);
      if (!w.completed) ::_exit(11);
      // "inner" may hold rows: never unseen. Nothing below it was listed.
      if (!r.unlisted_dirs.contains("inner") || r.errors.empty() || r.opened.contains("inner")) ::_exit(12);
      // With stat_every_entry, p.jpg cannot be examined, so it is reported as unlisted instead of
      // being handed on as a file.
      if (stat_every_entry && (!r.unlisted_dirs.contains("p.jpg") || !r.files.empty())) ::_exit(13);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ::chmod(locked.c_str(), 0755);
}

}  // namespace
}  // namespace morvane::catalog
