/*
 * Tests commit_file_results directly, with hand-built FileWorkResult values queued on a
 * CommitBatch, checking when a batch is flushed and what reaches the catalogue. add_rows inserts n
 * file rows, each in its own transaction, and caches their records; hashed(i) builds a result that
 * matches row i's size and mtime and carries a 32-byte blake3 digest whose first two bytes hold i,
 * so the digests differ for up to 65,536 rows. Each commit call returns how many results it wrote,
 * and 0 while it holds them back. The last test runs a full scan against a trigger that refuses
 * inserts into content.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/descriptor_test_pictures.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/processing/result_committer.h"
#include "morvane/catalog/inference/sscd_descriptor.h"
#include "processing/processing_fixture.h"

using namespace morvane::catalog;

namespace {

class CommitterTest : public morvane::catalog::testing::ProcessingTest {
 protected:
  void add_rows(int n) {
    for (int i = 0; i < n; ++i) {
      FileObservation obs;
      obs.rel_path = fmt::format("f{:04}.jpg", i);
      obs.name = obs.rel_path;
      obs.ext = "jpg";
      // Sizes 100 + i differ per row, while mtime is shared; a result matches its row only with
      // both.
      obs.size = 100 + i;
      obs.mtime_ms = 5000;
      obs.scanned_at = 1;
      auto tx = Transaction::begin(db_);
      ASSERT_TRUE(upsert_file(db_, 1, obs));
      ASSERT_TRUE(tx->commit());
    }
    // hashed() reads rows by index from this snapshot, so it must be taken after all inserts.
    files_ = records();
  }

  FileWorkResult hashed(std::size_t i) {
    const auto& f = files_.at(i);
    FileWorkResult r;
    r.file_id = f.id;
    r.size = f.size;
    r.mtime_ms = f.mtime_ms;
    // Byte 0 holds i's low byte and byte 1 the next byte; the rest stay zero.
    std::vector<std::uint8_t> digest(32, 0);
    digest[0] = static_cast<std::uint8_t>(i);
    digest[1] = static_cast<std::uint8_t>(i >> 8);
    r.fingerprints.push_back({"blake3", digest});
    return r;
  }

  std::vector<FileRecord> files_;
  std::atomic<bool> cancel_{false};
};

}  // namespace

TEST_F(CommitterTest, TwoHundredResultsMakeABatchAndOneHundredNinetyNineWait) {
  add_rows(200);
  auto ctx = context(false);
  CommitBatch batch(ctx);
  ProcessingCounters counters;
  for (std::size_t i = 0; i < 199; ++i) batch.pending_results.push_back(hashed(i));
  // At 199 results the batch is held back, and nothing reaches content.
  EXPECT_EQ(commit_file_results(batch, db_, counters, false, cancel_, batch.last_flush).value(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content"), 0);
  batch.pending_results.push_back(hashed(199));
  // The 200th result flushes all 200 at once and empties the queue.
  EXPECT_EQ(commit_file_results(batch, db_, counters, false, cancel_, batch.last_flush).value(), 200u);
  // hashed_size = size shows that each digest is tied to the row version it was computed for.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL AND hashed_size = size"), 200);
  EXPECT_EQ(counters.algorithms[0].done, 200u);
  EXPECT_TRUE(batch.pending_results.empty());
}

TEST_F(CommitterTest, SixteenSscdInputsAreEmbeddedInOneBatch) {
  add_rows(16);
  auto ctx = context(true);
  ctx.media_settings->models->sscd = descriptor_test::load_stand_in(kSscdModelFile, 16);
  ASSERT_TRUE(ctx.media_settings->models->sscd);
  CommitBatch batch(ctx);
  ProcessingCounters counters;
  for (std::size_t i = 0; i < 16; ++i) {
    auto r = hashed(i);
    std::vector<std::uint8_t> input(kSscdInputBytes);
    // (k * (i + 3)) % 251 keeps each byte below 251 and makes each file's input different.
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<std::uint8_t>((k * (i + 3)) % 251);
    r.sscd_input = std::move(input);
    r.sscd_prepared = true;
    if (i < 15) {
      batch.pending_results.push_back(std::move(r));
      continue;
    }
    // With 15 SSCD inputs queued the batch waits; only the sixteenth completes it.
    EXPECT_EQ(commit_file_results(batch, db_, counters, false, cancel_, batch.last_flush).value(), 0u);
    batch.pending_results.push_back(std::move(r));
  }
  EXPECT_EQ(commit_file_results(batch, db_, counters, false, cancel_, batch.last_flush).value(), 16u);
  // Stored with the text of the stand-in that made them, its version included.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content_fingerprint WHERE algo = 'sscd' AND length(value) = 2048 AND "
                   "params = 'model=stand-in;version=" +
                   ctx.media_settings->models->sscd->model.identity.stand_in_version + ";input=center-crop'"),
            16);
  // Slot 6 of the algorithm counters counts SSCD results.
  EXPECT_EQ(counters.algorithms[6].done, 16u);
}

TEST_F(CommitterTest, SkippedAndChangedFilesWriteOnlyWhatStillHolds) {
  add_rows(2);
  auto ctx = context(false);
  CommitBatch batch(ctx);
  ProcessingCounters counters;
  FileWorkResult skipped;
  skipped.file_id = files_[0].id;
  skipped.skipped = true;
  batch.pending_results.push_back(std::move(skipped));
  auto changed = hashed(1);
  changed.size += 1;  // the row no longer has this version
  changed.fingerprints.push_back({"pdq", std::vector<std::uint8_t>{1, 2}});
  changed.thumbnail_error = "boom";
  batch.pending_results.push_back(std::move(changed));
  // Passing true commits both results, though they are far below the 200 that the first test
  // needs.
  EXPECT_EQ(commit_file_results(batch, db_, counters, true, cancel_).value(), 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scan_skipped WHERE reason = 'Skipped by user during scan'"), 1);
  // One content row still appears, but the changed file is not linked to it, and no fingerprint or
  // failure is written for it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL OR thumbnail_failure IS NOT NULL"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content_fingerprint"), 0);
  // The thumbnail failure is still counted even though it is not recorded on the row.
  EXPECT_EQ(counters.thumbnails_failed, 1u);
}

TEST_F(CommitterTest, ATransientThumbnailFailureIsCountedButNotRecorded) {
  add_rows(1);
  auto ctx = context(false);
  CommitBatch batch(ctx);
  ProcessingCounters counters;
  FileWorkResult r = hashed(0);
  r.thumbnail_error = "ffmpeg is not installed";
  // The transient flag decides that the failure is counted in the counters but not written to the
  // file row.
  r.thumbnail_error_transient = true;
  batch.pending_results.push_back(std::move(r));
  EXPECT_EQ(commit_file_results(batch, db_, counters, true, cancel_).value(), 1u);
  EXPECT_EQ(counters.thumbnails_failed, 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE thumbnail_failure IS NOT NULL"), 0);
}

TEST_F(CommitterTest, AFailingCommitStopsTheRunWithItsError) {
  add_file("a.jpg", picture_bytes(16, 16, 1));
  add_file("b.jpg", picture_bytes(16, 16, 2));
  // The trigger aborts every insert into content, so the first commit of hashed results fails.
  ASSERT_TRUE(db_.execute("CREATE TRIGGER refuse BEFORE INSERT ON content BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  auto cancel = make_cancel_flag();
  auto counters = scan(context(false), cancel);
  ASSERT_FALSE(counters);
  EXPECT_EQ(counters.error().kind, CatalogErrorKind::Db);
  EXPECT_NE(counters.error().text.find("disk says no"), std::string::npos);
  // No file is left linked to content or marked as a hash failure after the failed commit.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL OR hash_failed = 1"), 0);
}
