/*
 * Runs whole folder scans against a real catalogue and a small media tree made with FFmpeg: three
 * pictures with different hues and one short video. `SetUp` registers the folder while holding the
 * writer lock, then hands that lock to the scan options. `scan()` records every progress phase and
 * the last progress report. The tests cover first and repeat scans, edits, renames and deletions,
 * and a missing folder. They also cover pause and cancel, a refused database commit, a progress
 * callback that throws, and the `morvane-scan-bench` tool run under strace.
 */
#include "morvane/catalog/folder_scan/folder_scan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/sources/folder_source_registration.h"
#include "morvane/catalog/folder_scan/timing_report.h"
#include "morvane/catalog/database/writer_lock.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

// Returns the raw status from `std::system`; the tests compare it only with zero.
int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

void make_picture(const fs::path& p, int hue) {
  // A single frame of FFmpeg's test pattern, hue-shifted so that each picture has different bytes.
  // A failed ASSERT here returns only from this helper, not from the test.
  ASSERT_EQ(run_shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=1 -frames:v 1 -vf hue=h=" +
                      std::to_string(hue) + " '" + p.string() + "'"),
            0);
}

void make_video(const fs::path& p) {
  // A one-second, five-frame clip, so the scan also meets a video file.
  ASSERT_EQ(run_shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=96x64:rate=5 -t 1 -pix_fmt yuv420p '" +
                      p.string() + "'"),
            0);
}

// Runs a query expected to return one row and gives back its first column as an integer.
std::int64_t count_rows(Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt);
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->column_int64(0);
}

class FolderScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every file the fixture creates lives in this temporary directory.
    auto made = base::TempDir::create("morvane-folder-scan");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    media_ = tmp_->path() / "media";
    data_ = tmp_->path() / "data";
    fs::create_directories(media_ / "sub");
    fs::create_directories(data_ / "thumbnails");
    make_picture(media_ / "a.jpg", 0);
    make_picture(media_ / "b.png", 90);
    make_picture(media_ / "sub" / "c.jpg", 180);
    make_video(media_ / "sub" / "v.mp4");
    auto db = open_catalog(data_ / "catalog.sqlite");
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
    auto lock = open_writer_lock(writer_lock_path(data_ / "catalog.sqlite"));
    ASSERT_TRUE(lock);
    lock_ = *lock;
    {
      // The guard is held only while the folder is registered and is released at the end of the
      // block. From then on, scans receive the lock through `options_.writer_lock`.
      auto guard = lock_writer(lock_);
      auto source = add_folder_source(*db_, media_);
      ASSERT_TRUE(source) << source.error().to_string();
      folder_id_ = source->id;
    }
    options_ = default_scan_options_for(4);
    options_.thumbnail_folder = data_ / "thumbnails";
    options_.writer_lock = lock_;
    // Collects each per-file error entry the scan reports.
    options_.item_sink = [this](const FileErrorEntry& e) { items_.push_back(e); };
  }

  CatalogResult<FolderScanSummary> scan(const CancelFlag& cancel = make_cancel_flag()) {
    // Cleared on each call, so `phases_` holds only the latest scan; `last_` keeps the final
    // report.
    phases_.clear();
    return run_folder_scan(*db_, folder_id_, options_, cancel,
                           [this](const FolderScanProgress& p) {
                             phases_.push_back(p.phase);
                             last_ = p;
                           });
  }

  std::optional<base::TempDir> tmp_;
  fs::path media_, data_;
  std::optional<Database> db_;
  std::shared_ptr<WriterLock> lock_;
  std::int64_t folder_id_ = 0;
  ScanOptions options_;
  std::vector<FileErrorEntry> items_;
  std::vector<ScanPhase> phases_;
  FolderScanProgress last_;
};

TEST_F(FolderScanTest, FirstScanThenEditsRenamesAndDeletions) {
  auto first = scan();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(first->cancelled);
  EXPECT_EQ(first->found, 4u);
  // Four files: a.jpg, b.png, sub/c.jpg and sub/v.mp4.
  EXPECT_EQ(first->added, 4u);
  ASSERT_FALSE(phases_.empty());
  EXPECT_EQ(phases_.front(), ScanPhase::Walking);
  EXPECT_EQ(phases_.back(), ScanPhase::Done);
  // Phases never go back.
  for (std::size_t i = 1; i < phases_.size(); ++i) EXPECT_LE(phases_[i - 1], phases_[i]);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL"), 4);
  // Only a count above zero is required; the exact PDQ row count is left open.
  EXPECT_GT(count_rows(*db_, "SELECT COUNT(*) FROM content_fingerprint WHERE algo = 'pdq' AND value IS NOT NULL"), 0);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM sources WHERE processed_at IS NOT NULL"), 1);
  // The last progress carries the engine's per-algorithm rows and counters.
  ASSERT_FALSE(last_.hash_rows.empty());
  EXPECT_EQ(last_.hash_rows.front().name, "blake3");
  EXPECT_EQ(last_.hash_rows.front().done, 4u);
  EXPECT_TRUE(std::any_of(last_.hash_rows.begin(), last_.hash_rows.end(),
                          [](const HashRow& r) { return r.name == "pdq" && r.done > 0; }));
  EXPECT_EQ(last_.engine.metadata_done, 4u);
  EXPECT_GT(last_.engine.thumbnails_done, 0u);

  // Nothing has changed on disk, so all four files must be reported unchanged.
  auto unchanged = scan();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->unchanged, 4u);
  EXPECT_EQ(unchanged->added + unchanged->updated + unchanged->missing, 0u);

  // An edit, a rename and a deletion.
  make_picture(media_ / "a.jpg", 45);
  fs::rename(media_ / "b.png", media_ / "sub" / "b2.png");
  fs::remove(media_ / "sub" / "c.jpg");
  auto after = scan();
  ASSERT_TRUE(after) << after.error().to_string();
  // a.jpg is updated, b.png is recognised as moved to sub/b2.png, and sub/c.jpg is missing.
  EXPECT_EQ(after->updated, 1u);
  EXPECT_EQ(after->moved, 1u);
  EXPECT_EQ(after->missing, 1u);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE rel_path = 'sub/b2.png' AND content_id IS NOT NULL"), 1);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE missing_at IS NOT NULL"), 1);
  // Every row still present has content again after the rescan.
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE missing_at IS NULL AND content_id IS NULL"), 0);
}

TEST_F(FolderScanTest, AnUnavailableFolderFailsBeforeAnythingIsWritten) {
  const std::string stored = media_.string();
  // The stored folder path no longer exists.
  fs::rename(media_, tmp_->path() / "elsewhere");
  auto got = scan();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "folder is not available: " + stored + " (drive unplugged or moved?)");
  { std::ofstream(media_) << "a file now"; }
  EXPECT_FALSE(scan());
  // Neither failed attempt wrote any file rows.
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files"), 0);
}

TEST_F(FolderScanTest, CancelAndPauseDuringProcessing) {
  // Paused as soon as processing starts, then cancelled while paused.
  auto cancel = make_cancel_flag();
  options_.pause = std::make_shared<std::atomic<bool>>(false);
  phases_.clear();
  auto got = run_folder_scan(*db_, folder_id_, options_, cancel, [&](const FolderScanProgress& p) {
    phases_.push_back(p.phase);
    // The pause is raised at Planning, so processing starts paused. The cancel is then set from
    // the Processing report, while the work is held.
    if (p.phase == ScanPhase::Planning) options_.pause->store(true);
    if (p.phase == ScanPhase::Processing) cancel->store(true);
  });
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(got->cancelled);
  EXPECT_EQ(phases_.back(), ScanPhase::Cancelled);
  // A cancelled scan does not mark the source as processed.
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM sources WHERE processed_at IS NOT NULL"), 0);

  // Resumed: the next scan finishes the work.
  options_.pause->store(false);
  auto again = scan();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->cancelled);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL"), 4);
}

TEST_F(FolderScanTest, AnUnchangedRescanOpensNoMediaFileAndStartsNoTool) {
  // The benchmark is run twice. The first run catalogues the folder in its own data directory; the
  // second run, traced, is the unchanged rescan being measured.
  const fs::path bench = fs::path(MORVANE_BIN_DIR) / "morvane-scan-bench";
  ASSERT_TRUE(fs::exists(bench)) << bench;
  const fs::path bench_data = tmp_->path() / "bench-data";
  const std::string run = "'" + bench.string() + "' --data-dir '" + bench_data.string() + "' '" + media_.string() + "'";
  ASSERT_EQ(run_shell(run + " > '" + (tmp_->path() / "first.json").string() + "'"), 0);
  const fs::path trace = tmp_->path() / "trace";
  // `-f` follows child processes, so any ExifTool or FFmpeg start would appear as an extra execve.
  ASSERT_EQ(run_shell("strace -f -qq -e trace=openat,open,execve -o '" + trace.string() + "' " + run + " > /dev/null"), 0);
  std::ifstream in(trace);
  int media_opens = 0, execs = 0;
  for (std::string line; std::getline(in, line);) {
    // Any openat line naming a path under the media folder counts as opening a media file.
    if (line.find(media_.string() + "/") != std::string::npos && line.find("openat") != std::string::npos) ++media_opens;
    if (line.find("execve(") != std::string::npos) ++execs;
  }
  EXPECT_EQ(media_opens, 0);
  // The only execve recorded is the benchmark itself.
  EXPECT_EQ(execs, 1);  // the benchmark itself: no ExifTool, no FFmpeg
  // The timing log was written by the reporter around each scan.
  EXPECT_TRUE(fs::exists(bench_data / "logs" / "scan-timing.jsonl"));
}

// A trigger that aborts every insert into `content`, so the scan's commit fails with this message.
constexpr const char* kRefuseContent =
    "CREATE TRIGGER refuse_content BEFORE INSERT ON content BEGIN SELECT RAISE(ABORT, 'content refused'); END";

TEST_F(FolderScanTest, ARefusedCommitFailsTheScanWithTheDatabaseError) {
  ASSERT_TRUE(db_->execute(kRefuseContent));
  auto cancel = make_cancel_flag();
  auto got = scan(cancel);
  ASSERT_FALSE(got) << "a refused write is not a cancelled scan";
  EXPECT_NE(got.error().to_string().find("content refused"), std::string::npos) << got.error().to_string();
  // The failure must not be turned into a cancellation.
  EXPECT_FALSE(cancel->load());
  EXPECT_EQ(last_.phase, ScanPhase::Failed);
  ASSERT_TRUE(last_.message);
  EXPECT_NE(last_.message->find("content refused"), std::string::npos);
  EXPECT_EQ(std::count(phases_.begin(), phases_.end(), ScanPhase::Cancelled), 0);
  // A failed scan does not mark the source as processed.
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM sources WHERE processed_at IS NOT NULL"), 0);
}

TEST_F(FolderScanTest, TheBenchmarkReportsARefusedCommitAndExitsWithAFailure) {
  const fs::path bench = fs::path(MORVANE_BIN_DIR) / "morvane-scan-bench";
  ASSERT_TRUE(fs::exists(bench)) << bench;
  const fs::path bench_data = tmp_->path() / "bench-data";
  {
    // Creates the benchmark's catalogue first so that the trigger is already in place when the
    // benchmark opens it.
    auto db = open_catalog(bench_data / "catalog.sqlite");
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->execute(kRefuseContent));
  }
  const fs::path out = tmp_->path() / "out.json", err = tmp_->path() / "err.txt";
  const int status = run_shell("'" + bench.string() + "' --data-dir '" + bench_data.string() + "' '" +
                               media_.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'");
  EXPECT_NE(status, 0);
  std::stringstream text;
  text << std::ifstream(err).rdbuf();
  EXPECT_NE(text.str().find("content refused"), std::string::npos) << text.str();
  // The figures go to standard output; after a failure it must stay empty.
  EXPECT_EQ(fs::file_size(out), 0u) << "no figures for a failed scan";
}

TEST_F(FolderScanTest, AProgressSinkThatThrowsFailsTheScanAndEveryThreadEnds) {
  // A throw is tried at Planning and, in a separate scan, at Processing. For both, the scan must
  // return with the callback's message instead of hanging or crashing.
  for (ScanPhase thrown_at : {ScanPhase::Planning, ScanPhase::Processing}) {
    SCOPED_TRACE(static_cast<int>(thrown_at));
    auto cancel = make_cancel_flag();
    auto got = run_folder_scan(*db_, folder_id_, options_, cancel, [&](const FolderScanProgress& p) {
      if (p.phase == thrown_at) throw std::runtime_error("the sink broke");
    });
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().to_string().find("the sink broke"), std::string::npos) << got.error().to_string();
    EXPECT_FALSE(cancel->load());
  }
}

TEST_F(FolderScanTest, APausedScanHoldsItsWorkUntilResumed) {
  options_.pause = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> planning{false};
  std::optional<CatalogResult<FolderScanSummary>> got;
  // The scan runs on its own thread so that the test can inspect the catalogue and thumbnail
  // folder while the scan is paused.
  std::thread scanner([&] {
    // A connection of its own: the test reads the catalogue meanwhile.
    auto db = open_catalog(data_ / "catalog.sqlite");
    ASSERT_TRUE(db);
    // The pause is raised on the first Planning report only, and `planning` tells the main thread
    // it has happened.
    got = run_folder_scan(*db, folder_id_, options_, make_cancel_flag(), [&](const FolderScanProgress& p) {
      if (p.phase == ScanPhase::Planning && !planning) {
        options_.pause->store(true);
        planning = true;
      }
    });
  });
  while (!planning) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Long enough for the unpaused engine to hash these four small files
  // many times over.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Nothing hashed and no thumbnails written after half a second shows that the pause held the
  // work.
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL"), 0);
  EXPECT_TRUE(fs::is_empty(data_ / "thumbnails"));
  options_.pause->store(false);
  scanner.join();
  // If the thread's ASSERT failed, `got` stays empty and the message reads "no result".
  ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "no result");
  EXPECT_FALSE((*got)->cancelled);
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL"), 4);
}

}  // namespace
}  // namespace morvane::catalog
