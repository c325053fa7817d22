/*
 * Tests whole processing runs over a temporary catalogue. Files are added through the fixture,
 * then scan() or plan_file_work() processes them, and the assertions read back digests,
 * thumbnails, failure markers, timing stages and counters. The fixture's helpers read a file's
 * committed digest through the files/content join, compute the expected BLAKE3 digest in the same
 * upper-case hex that SQLite's hex() yields, and find a file's thumbnail blob from its uuid. Tests
 * that need FFmpeg missing or replaced run in a child process with a private mount namespace, so a
 * bind mount over /usr/bin/ffmpeg changes only that child's view; the child opens the same
 * catalogue file, so the parent can check what it wrote. Standalone tests cover the ExifTool pool,
 * motion-preview frame arithmetic and the order in which a file's outcome is chosen.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/processing/file_work.h"
#include "morvane/catalog/sources/processing_reset.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/processing/thumbnail_results.h"
#include "processing/processing_fixture.h"
#include "support/private_mounts.h"
#include "support/video_test_clips.h"

using namespace morvane::catalog;

namespace {

class ProcessingRunTest : public morvane::catalog::testing::ProcessingTest {
 protected:
  // Seeding mt19937 makes the bytes the same for each seed, and each draw keeps only its low byte.
  // Such bytes are no decodable picture, which the failure tests rely on.
  static fixtures::Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    fixtures::Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(gen());
    return b;
  }

  // Yields nullopt when the file row has no joined content row, that is, when no digest was
  // committed for it.
  std::optional<std::string> digest_of(const std::string& rel) {
    auto s = db_.prepare("SELECT hex(c.exact_digest) FROM files f JOIN content c ON c.id = f.content_id WHERE f.rel_path = ?1");
    EXPECT_TRUE(s);
    s->bind(1, rel);
    if (!s->step().value_or(false)) return std::nullopt;
    return s->column_text(0);
  }

  // "{:02X}" pads each byte to two upper-case hex digits, so the string compares equal to
  // hex(c.exact_digest) in digest_of.
  static std::string hex_digest(const fixtures::Bytes& b) {
    const auto d = blake3_digest(b);
    std::string out;
    for (auto v : d) out += fmt::format("{:02X}", v);
    return out;
  }

  // Runs `body` on this test's catalogue in a child process whose private
  // mount namespace hides FFmpeg (/usr/bin/ffmpeg is /bin/false there).
  morvane::catalog::testing::ChildReport without_ffmpeg(const std::function<int(Database&)>& body) {
    // The child opens its own connection to the same file, so whatever it commits is visible to
    // db_ here after the child exits.
    const auto catalog = dir() / "catalog.sqlite";
    return morvane::catalog::testing::run_with_private_mounts([&](const auto& child) {
      // The bind mount lives only in the child's namespace; if it fails, the child stops rather
      // than running with the real FFmpeg in view.
      if (::mount("/bin/false", "/usr/bin/ffmpeg", nullptr, MS_BIND, nullptr) != 0) child.fail("hiding FFmpeg");
      auto db = open_catalog(catalog);
      if (!db) child.fail("opening the catalogue");
      return body(*db);
    });
  }

  // EXPECT_TRUE flags a missing file row; value() throws if no blob key can be formed for the
  // uuid.
  std::filesystem::path thumbnail_of(const std::string& rel, ThumbnailFormat format = ThumbnailFormat::WebP) {
    auto s = db_.prepare("SELECT uuid FROM files WHERE rel_path = ?1");
    s->bind(1, rel);
    EXPECT_TRUE(s->step().value_or(false));
    return thumbnail_blob_key(thumbs_, s->column_text(0), CacheImageKind::Thumbnail, format).value();
  }
};

}  // namespace

// The cap equals the first file's size exactly, so the limit is inclusive: 1,048,576 bytes are
// hashed from memory, while 1,048,577, one byte more, are streamed through the reader.
TEST_F(ProcessingRunTest, ABudgetOfOneMebibyteHoldsAFileOfExactlyThatSizeAndStreamsALargerOne) {
  const auto exact = random_bytes(1'048'576, 1);
  const auto larger = random_bytes(1'048'577, 2);
  add_file("exact.jpg", exact);
  add_file("larger.jpg", larger);
  auto ctx = context(/*media=*/false);
  ctx.limits.memory_budget = ctx.limits.per_file_cap = 1'048'576;

  set_scan_timing_enabled(true);
  // Stage counts are taken as the difference of snapshots around this scan, so timing recorded by
  // other work does not leak into the counts.
  const auto before = scan_timing().snapshot_stage_stats();
  auto counters = scan(ctx);
  const auto after = scan_timing().snapshot_stage_stats();
  set_scan_timing_enabled(false);
  ASSERT_TRUE(counters) << counters.error().to_string();

  auto count = [&](TimingStage s) {
    return after[static_cast<std::size_t>(s)].count - before[static_cast<std::size_t>(s)].count;
  };
  EXPECT_EQ(count(TimingStage::HashMemory), 1u);
  EXPECT_EQ(count(TimingStage::ReaderHashStream), 1u);
  EXPECT_EQ(digest_of("exact.jpg"), hex_digest(exact));
  EXPECT_EQ(digest_of("larger.jpg"), hex_digest(larger));
  // Both files count as done, whichever path read them.
  EXPECT_EQ(counters->algorithms[0].done, 2u);
}

// add_file records each file in the catalogue first; changing or removing it on disk afterwards
// makes the planned version out of date.
TEST_F(ProcessingRunTest, FilesChangedOrDeletedAfterPlanningAreStaleAndWriteNothing) {
  add_file("changed.jpg", picture_bytes(16, 16, 1));
  add_file("deleted.jpg", picture_bytes(16, 16, 2));
  add_file("kept.jpg", picture_bytes(16, 16, 3));
  // The catalogue still describes the files as they were.
  fixtures::write_file(root_ / "changed.jpg", picture_bytes(20, 20, 4));
  std::filesystem::remove(root_ / "deleted.jpg");

  auto counters = scan(context());
  ASSERT_TRUE(counters) << counters.error().to_string();
  // Only kept.jpg is processed: one thumbnail row and one pdq fingerprint, and no digest for
  // either stale file.
  EXPECT_EQ(counters->stale, 2u);
  EXPECT_EQ(counters->thumbnails_done, 1u);
  EXPECT_FALSE(digest_of("changed.jpg"));
  EXPECT_FALSE(digest_of("deleted.jpg"));
  EXPECT_TRUE(digest_of("kept.jpg"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thumbnails"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM content_fingerprint WHERE algo = 'pdq'"), 1);
}

TEST_F(ProcessingRunTest, ABrokenPictureReplacedByAGoodOneGetsItsThumbnailOnTheNextScan) {
  // 3000 random bytes cannot be decoded, so the first scan records a failure on the row and leaves
  // a marker file beside the thumbnail key.
  add_file("p.jpg", random_bytes(3000, 5));
  ASSERT_TRUE(scan(context()));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE thumbnail_failure IS NOT NULL"), 1);
  EXPECT_TRUE(std::filesystem::exists(thumbnail_fail_marker_path(thumbnail_of("p.jpg"))));
  auto failed_again = scan(context());  // the failure holds for this version: not tried again
  ASSERT_TRUE(failed_again);
  // files_total of 0 shows that the file was not even planned for work.
  EXPECT_EQ(failed_again->files_total, 0u);

  // A new size and modification time make a new version of the file, which the recorded failure no
  // longer covers.
  add_file("p.jpg", picture_bytes(64, 48), false, 1'600'000'100'000);
  auto counters = scan(context());
  ASSERT_TRUE(counters) << counters.error().to_string();
  EXPECT_EQ(counters->thumbnails_done, 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(thumbnail_of("p.jpg")));
  EXPECT_FALSE(std::filesystem::exists(thumbnail_fail_marker_path(thumbnail_of("p.jpg"))));
  // The thumbnail row carries the size and mtime of the version it was made from, and they must
  // match the file's current row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thumbnails t JOIN files f ON f.id = t.file_id AND t.source_size = f.size "
                   "AND t.source_mtime_ms = f.mtime_ms"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE thumbnail_failure IS NOT NULL"), 0);
}

TEST_F(ProcessingRunTest, AFailedThumbnailIsMadeAfterTheUserRetriesIt) {
  const auto good = picture_bytes(64, 48, 9);
  // Same size and time as the good picture, so only a retry can start a new attempt.
  add_file("q.jpg", random_bytes(good.size(), 6));
  ASSERT_TRUE(scan(context()));
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM files WHERE thumbnail_failure IS NOT NULL"), 1);
  fixtures::write_file(root_ / "q.jpg", good);
  // Content has changed, but size and time have not, so the failure is still taken to hold and
  // nothing is planned.
  set_mtime(root_ / "q.jpg", 1'600'000'000'000);
  EXPECT_EQ(scan(context())->thumbnails_total, 0u);

  // Clearing the recorded failure is what lets the next scan plan the file again.
  ASSERT_TRUE(retry_failed_files(db_, 1, ""));
  auto counters = scan(context());
  ASSERT_TRUE(counters) << counters.error().to_string();
  EXPECT_EQ(counters->thumbnails_done, 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(thumbnail_of("q.jpg")));
  EXPECT_FALSE(std::filesystem::exists(thumbnail_fail_marker_path(thumbnail_of("q.jpg"))));
}

TEST_F(ProcessingRunTest, ACancelledMotionPreviewLeavesNoMarkerAndTheRescanMakesIt) {
  auto clips = morvane::catalog::testing::VideoClips::make(dir());
  ThumbnailRequest request;
  request.uuid = "0a1b2c3d-0000-4000-8000-000000000000";
  request.path = clips.clip;
  request.ext = "mp4";
  request.availability = "local";
  request.is_video = true;
  // Named none and built with an empty first member.
  VideoFrames none{{}, clips.clip, 2};
  const auto target = thumbnail_blob_key(thumbs_, request.uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP).value();
  {
    // The flag is set before the scope is entered, so scan_cancel_requested() inside it is true
    // and the callback reports that work should stop.
    ScanContext cancelled{make_cancel_flag(), std::make_shared<InFlightFile>(clips.clip.string(), "", 1)};
    cancelled.cancel->store(true);
    ScanContextScope scope(cancelled);
    auto made = ensure_motion_preview(thumbs_, request, 80, none, ExistingImage::Fresh,
                                      [] { return !scan_cancel_requested(); });
    // A cancel says nothing about the video, so it must leave neither a failure marker nor a
    // partial file at the target.
    ASSERT_FALSE(made);
  }
  EXPECT_FALSE(std::filesystem::exists(thumbnail_fail_marker_path(target)));
  EXPECT_FALSE(std::filesystem::exists(target));

  // Outside the cancelled scope the callback always allows the work to go on, and the preview must
  // land at the same key.
  auto made = ensure_motion_preview(thumbs_, request, 80, none, ExistingImage::Fresh, [] { return true; });
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(*made, target);
  // An animated WebP: RIFF container with an animation chunk.
  const auto bytes = fixtures::read_file(target);
  ASSERT_GT(bytes.size(), 32u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WEBP");
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("ANIM"), std::string::npos);
}

// A video and a photo go through one scan; both count in thumbnails_done, but only the video gets
// a 'motion' thumbnail row.
TEST_F(ProcessingRunTest, VideosGetDescriptorsAndAMotionPreviewInTheirOwnRun) {
  auto clips = morvane::catalog::testing::VideoClips::make(dir());
  add_file("v.mp4", fixtures::read_file(clips.clip), true);
  add_file("a.jpg", picture_bytes(32, 32));
  auto counters = scan(context());
  ASSERT_TRUE(counters) << counters.error().to_string();
  EXPECT_EQ(counters->files_total, 2u);
  // On failure the first reported error is printed to help diagnosis.
  EXPECT_EQ(counters->thumbnails_done, 2u) << (errors().empty() ? "" : errors()[0].message);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thumbnails WHERE kind = 'motion'"), 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(thumbnail_of("v.mp4")));
}

TEST(ExifToolPool, CancellingEndsEveryWaitForAnInstance) {
  // A pool of one instance; the paths point at nothing, and the take() calls in this test are
  // expected to work without starting a process.
  ExifToolPool pool(ExifToolCommand{"/nonexistent/perl", "/nonexistent/exiftool"}, 1);
  std::atomic<bool> cancel{false};
  auto held = pool.take([&] { return cancel.load(); });
  ASSERT_TRUE(held);  // every other worker now waits
  std::atomic<int> ended{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      // Each call waits for the one instance and must come back empty once the cancel predicate
      // turns true.
      auto got = pool.take([&] { return cancel.load(); });
      EXPECT_FALSE(got);
      ++ended;
    });
  }
  // The pause gives the workers time to reach the wait; ended still 0 shows that take() blocks
  // instead of failing early.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(ended.load(), 0);
  cancel.store(true);
  for (auto& w : workers) w.join();
  EXPECT_EQ(ended.load(), 4);
  // Giving the held instance back after the cancel returns it to the pool, so one is idle again.
  pool.give_back(std::move(held));
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(MotionPreview, FrameCountsMomentsAndSizes) {
  struct Case {
    double duration;
    std::vector<double> moments;
  } cases[] = {
      {3.0, {0.15, 2.7}},
      {30.0, {1.5, 6.6, 11.7, 16.8, 21.9, 27.0}},
      {0.04, {0.0, 0.0}},
  };
  for (const auto& c : cases) {
    const auto got = motion_preview_moments(c.duration, motion_preview_frame_count(c.duration));
    ASSERT_EQ(got.size(), c.moments.size()) << c.duration;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.moments[i], 1e-9) << c.duration;
  }
  // The frame count grows with duration: 300 s gives 10 frames, and 5000 s gives 15.
  EXPECT_EQ(motion_preview_frame_count(300.0), 10u);
  EXPECT_EQ(motion_preview_frame_count(5000.0), 15u);
  // Each frame comes out 384 wide with its aspect ratio kept: 1920x1080 gives 1080 * 384 / 1920 =
  // 216, 200x100 is scaled up to 384x192, and 384x384 stays as it is.
  for (auto [w, h, ew, eh] : {std::tuple{200u, 100u, 384u, 192u}, {1920u, 1080u, 384u, 216u}, {384u, 384u, 384u, 384u}}) {
    auto frame = DecodedImage::create(w, h, PixelFormat::Rgb8).value();
    auto fitted = fit_motion_frame(frame);
    EXPECT_EQ(fitted.width(), ew);
    EXPECT_EQ(fitted.height(), eh);
  }
}

// The precedence shown is read error, then stale, then metadata failure, then thumbnail failure,
// then "ok".
TEST(FileOutcome, TheFirstFailureInOrderWins) {
  FileWorkResult r;
  EXPECT_EQ(choose_file_outcome(std::nullopt, r), "ok");
  r.thumbnail_error = "x";
  EXPECT_EQ(choose_file_outcome(std::nullopt, r), "thumbnail_failed");
  r.metadata_failed = true;
  EXPECT_EQ(choose_file_outcome(std::nullopt, r), "metadata_failed");
  r.stale = true;
  EXPECT_EQ(choose_file_outcome(std::nullopt, r), kStaleOutcome);
  // A read error wins over every flag set on r, and its text follows "read_failed: ".
  EXPECT_EQ(choose_file_outcome(std::string("short read"), r), "read_failed: short read");
}

// Without FFmpeg a video's preview cannot be made, which says nothing about
// the video: no marker, no recorded failure, and the next scan with FFmpeg
// makes it. FFmpeg is hidden in a child process's private mount namespace.
TEST_F(ProcessingRunTest, AMissingFfmpegRecordsNoFailureAndTheNextScanMakesThePreview) {
  auto clips = morvane::catalog::testing::VideoClips::make(dir());
  add_file("v.mp4", fixtures::read_file(clips.clip), true);
  const auto report = without_ffmpeg([&](Database& db) {
    // The child returns 0 only when the video's thumbnail was counted as failed and none was made;
    // 96 marks any other result.
    auto counters = plan_file_work(db, 1, context(), make_cancel_flag(), {});
    return counters && counters->thumbnails_failed == 1 && counters->thumbnails_done == 0 ? 0 : 96;
  });
  ASSERT_EQ(report.exit_code, 0) << report.output;
  // The failure is counted but treated as transient, so neither a marker nor a failure on the row
  // is left for the next scan to respect.
  EXPECT_FALSE(std::filesystem::exists(thumbnail_fail_marker_path(thumbnail_of("v.mp4"))));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE thumbnail_failure IS NOT NULL"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thumbnails"), 0);

  auto counters = scan(context());
  ASSERT_TRUE(counters) << counters.error().to_string();
  EXPECT_EQ(counters->thumbnails_done, 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thumbnails WHERE kind = 'motion'"), 1);
}

// Photos need FFmpeg only to judge a failure (a missing tool is no fault of
// the file): a run of photos that all succeed never starts it, while a photo
// that fails makes the run look it up and, FFmpeg missing, records no
// failure. FFmpeg is a stand-in here that notes each start and fails.
TEST_F(ProcessingRunTest, PhotosLookUpFfmpegOnlyToJudgeAFailure) {
  add_file("good.jpg", picture_bytes(64, 64, 1));
  // 300 bytes all of one value cannot be decoded, so this photo's thumbnail fails.
  add_file("broken.jpg", fixtures::Bytes(300, 0x5A));
  const auto starts = dir() / "ffmpeg-starts";
  const auto stand_in = dir() / "ffmpeg";
  fixtures::write_file(stand_in, [&] {
    // Each start of the script appends one line, so the number of lines in the file is the number
    // of starts.
    const std::string script = "#!/bin/sh\necho started >> '" + starts.string() + "'\nexit 1\n";
    return fixtures::Bytes(script.begin(), script.end());
  }());
  // The script must be executable to run in FFmpeg's place.
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
  auto count_starts = [&] {
    std::ifstream in(starts);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  const auto catalog = dir() / "catalog.sqlite";
  const auto report = morvane::catalog::testing::run_with_private_mounts([&](const auto& child) {
    // Bind-mounting the script over /usr/bin/ffmpeg changes only this child's view.
    if (::mount(stand_in.c_str(), "/usr/bin/ffmpeg", nullptr, MS_BIND, nullptr) != 0) child.fail("replacing FFmpeg");
    auto db = open_catalog(catalog);
    if (!db) child.fail("opening the catalogue");
    // The first run holds the broken photo back as skipped by the user; the
    // second finds only it left to do.
    if (!db->execute("INSERT INTO scan_skipped SELECT id, 0, 'held back' FROM files WHERE rel_path = 'broken.jpg'")) {
      child.fail("holding back the broken photo");
    }
    // With the broken photo held back, only good.jpg is planned, and its success must not start
    // FFmpeg.
    auto good = plan_file_work(*db, 1, context(), make_cancel_flag(), {});
    if (!good || good->files_total != 1 || good->thumbnails_done != 1) return 94;
    if (count_starts() != 0) return 95;
    if (!db->execute("DELETE FROM scan_skipped")) child.fail("releasing the broken photo");
    // Now only the broken photo is left, and its failure should make the run look FFmpeg up, which
    // the line count shows.
    auto broken = plan_file_work(*db, 1, context(), make_cancel_flag(), {});
    if (!broken || broken->thumbnails_failed != 1) return 96;
    return count_starts() > 0 ? 0 : 97;
  });
  EXPECT_EQ(report.exit_code, 0) << "94: the good photo was not planned alone or made no thumbnail; 95: FFmpeg was started for photos that "
                                    "all succeeded; 96: the broken photo's thumbnail did not fail; 97: FFmpeg was "
                                    "never looked up to judge the failure; "
                                 << report.output;
  // FFmpeg failing to run makes the failure transient, so nothing about the broken photo is
  // recorded.
  EXPECT_FALSE(std::filesystem::exists(thumbnail_fail_marker_path(thumbnail_of("broken.jpg"))));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE thumbnail_failure IS NOT NULL"), 0);
}

// A cancel leaves files read but never taken by a worker in the run's queue;
// their timing records close with the run, so no later timing report shows
// them in flight. The first picture cannot be decoded and its error cancels
// the run, after a pause in which the readers fill the queue.
TEST_F(ProcessingRunTest, ACancelledRunLeavesNoFileTimedAsInFlight) {
  add_file("a-broken.jpg", fixtures::Bytes(300, 0x5A));
  // "a-broken.jpg" sorts before p00 to p29, and thirty good pictures give the readers enough to
  // fill the queue.
  for (unsigned i = 0; i < 30; ++i) add_file(fmt::format("p{:02}.jpg", i), picture_bytes(64, 64, i));
  const CancelFlag cancel = make_cancel_flag();
  auto ctx = context();
  ctx.media_settings->error_sink = [&](const FileErrorEntry& e) {
    // The cancel check makes the sink act once: it waits 300 ms, letting readers queue files, and
    // then cancels the run.
    if (e.path.ends_with("a-broken.jpg") && !cancel->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel->store(true);
    }
  };
  set_scan_timing_enabled(true);
  auto counters = scan(ctx, cancel);
  // The active files are read before timing is turned off, while the run's records would still
  // show.
  const auto active = scan_timing().active_files();
  set_scan_timing_enabled(false);
  ASSERT_TRUE(counters) << counters.error().to_string();
  ASSERT_TRUE(cancel->load());
  for (const auto& file : active) {
    // Any entry under root_ would be a file of this run left open after the cancel.
    EXPECT_FALSE(file.path.starts_with(root_.string())) << file.path << " is still shown in flight";
  }
}

// FFmpeg installed while the program runs is used by the next scan: the
// program (a child process) first runs without it, then sees it come back.
TEST_F(ProcessingRunTest, FfmpegInstalledWhileTheProgramRunsServesTheNextScan) {
  auto clips = morvane::catalog::testing::VideoClips::make(dir());
  add_file("v.mp4", fixtures::read_file(clips.clip), true);
  const auto report = without_ffmpeg([&](Database& db) {
    auto without = plan_file_work(db, 1, context(), make_cancel_flag(), {});
    if (!without || without->thumbnails_done != 0) return 95;
    // MNT_DETACH removes the bind mount, exposing the real FFmpeg to the still-running child
    // without a restart.
    if (::umount2("/usr/bin/ffmpeg", MNT_DETACH) != 0) return 96;
    auto with = plan_file_work(db, 1, context(), make_cancel_flag(), {});
    return with && with->thumbnails_done == 1 ? 0 : 98;
  });
  EXPECT_EQ(report.exit_code, 0) << "95: a scan without FFmpeg made a preview; 98: the scan after FFmpeg came back "
                                    "made none; "
                                 << report.output;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thumbnails WHERE kind = 'motion'"), 1);
}
