/*
 * These tests run ScanTiming against a ManualClock so every duration is exact. A span from
 * start_span adds its stage's count, total, max and histogram bucket when it ends, and is counted
 * as active while open. Spans of 5 s or more go to a bounded slow list, except in stages such as
 * Paused and ReaderBudgetWait. begin_file returns a collector, and set_thread_collector attributes
 * this thread's spans to it. finish_file, or dropping the collector, feeds the per-extension
 * statistics and the notable and slowest lists. The take_* and snapshot calls drain what they
 * report.
 */
#include <gtest/gtest.h>

#include "morvane/catalog/scan_control/scan_context.h"
#include "morvane/catalog/scan_control/scan_timing.h"

using namespace morvane::catalog;
using namespace std::chrono_literals;
using morvane::base::ManualClock;

namespace {

// Each test gets its own timing on its own clock. TearDown clears the thread collector so one
// test's file cannot claim later spans.
struct TimingFixture : ::testing::Test {
  ManualClock clock;
  ScanTiming timing{clock};
  void SetUp() override { timing.set_enabled(true); }
  void TearDown() override { set_thread_collector(nullptr); }

  // The span ends by its destructor on leaving `timed`, so its recorded length is exactly `d`.
  void timed(TimingStage stage, std::chrono::nanoseconds d) {
    TimingSpan span = timing.start_span(stage);
    clock.advance(d);
  }
  std::shared_ptr<TimingCollector> file(const std::string& path, std::chrono::nanoseconds d,
                                        std::string_view outcome = "ok", std::int64_t size = 100) {
    auto c = timing.begin_file(path, "JPG", size);
    clock.advance(d);
    timing.finish_file(c, outcome);
    return c;
  }
};

}  // namespace

TEST(TimingStages, NamesAndWaitStages) {
  EXPECT_EQ(stage_name(TimingStage::Paused), "paused");
  EXPECT_EQ(stage_name(TimingStage::PictureRawPreview), "picture.raw_preview");
  EXPECT_EQ(stage_name(TimingStage::CommitGateWait), "commit.gate_wait");
  EXPECT_EQ(stage_name(TimingStage::UiOverview), "ui.overview");
  // Every stage name maps back to its stage. Of all stages, exactly 8 are wait stages, and
  // CommitGateWait is not one of them despite its name.
  EXPECT_EQ(static_cast<int>(TimingStage::UiOverview), 39);
  for (std::size_t i = 0; i < kTimingStageCount; ++i) {
    auto s = static_cast<TimingStage>(i);
    EXPECT_EQ(timing_stage_from_name(stage_name(s)), s);
  }
  int waits = 0;
  for (std::size_t i = 0; i < kTimingStageCount; ++i) waits += is_wait_stage(static_cast<TimingStage>(i));
  EXPECT_EQ(waits, 8);
  EXPECT_FALSE(is_wait_stage(TimingStage::CommitGateWait));
}

TEST(TimingStages, HistogramBuckets) {
  struct Case {
    std::uint64_t ms;
    std::size_t bucket;
  } cases[] = {{0, 0}, {9, 0}, {10, 1}, {99, 1}, {100, 2}, {4999, 5}, {5000, 6}, {299999, 9}, {300000, 10}, {1u << 30, 10}};
  for (const auto& c : cases) EXPECT_EQ(histogram_bucket(c.ms), c.bucket) << c.ms;
}

TEST_F(TimingFixture, SlowSpanRules) {
  struct Case {
    TimingStage stage;
    std::chrono::nanoseconds d;
    bool slow;
  } cases[] = {
      {TimingStage::ReaderFile, 5000ms, true},
      {TimingStage::ReaderFile, 4999ms, false},
      {TimingStage::ReaderFile, 4999999999ns, false},
      {TimingStage::ReaderBudgetWait, 20s, false},
      {TimingStage::Paused, 20s, false},
      {TimingStage::CommitGateWait, 6s, true},
  };
  for (const auto& c : cases) {
    timed(c.stage, c.d);
    auto slow = timing.take_slow_spans();
    EXPECT_EQ(slow.spans.size(), c.slow ? 1u : 0u) << stage_name(c.stage);
  }
  // A span without collector is recorded with path "" and size 0.
  timed(TimingStage::RpcAuthorize, 7s);
  auto slow = timing.take_slow_spans();
  ASSERT_EQ(slow.spans.size(), 1u);
  EXPECT_EQ(slow.spans[0].path, "");
  EXPECT_EQ(slow.spans[0].stage, "rpc.authorize");
  EXPECT_EQ(slow.spans[0].ms, 7000u);
  EXPECT_EQ(slow.spans[0].size_bytes, 0);
}

TEST_F(TimingFixture, SlowSpanListIsBoundedAndCarriesTheFile) {
  auto c = timing.begin_file("/p/a.jpg", "jpg", 42);
  set_thread_collector(c);
  // 51 slow spans exceed the list's capacity. The list keeps 50 and counts 1 as dropped.
  for (int i = 0; i < 51; ++i) timed(TimingStage::PictureDecode, 6s);
  auto slow = timing.take_slow_spans();
  EXPECT_EQ(slow.spans.size(), 50u);
  EXPECT_EQ(slow.dropped, 1u);
  EXPECT_EQ(slow.spans[0].path, "/p/a.jpg");
  EXPECT_EQ(slow.spans[0].size_bytes, 42);
  EXPECT_EQ(c->current_stage(), TimingStage::PictureDecode);
  // The collector still sums all 51 spans, although the slow list kept only 50.
  EXPECT_EQ(c->stage_ns(TimingStage::PictureDecode), 51ull * 6'000'000'000ull);
  // Taking the list also reset the dropped count.
  EXPECT_EQ(timing.take_slow_spans().dropped, 0u);  // drained
}

TEST_F(TimingFixture, StageCountersAndDraining) {
  timed(TimingStage::Walk, 9ms);
  timed(TimingStage::Walk, 11ms);
  // The open span counts as active but not in `count` until it ends.
  TimingSpan open = timing.start_span(TimingStage::Walk);
  auto snap = timing.snapshot_stage_stats();
  const auto& walk = snap[static_cast<std::size_t>(TimingStage::Walk)];
  EXPECT_EQ(walk.count, 2u);
  EXPECT_EQ(walk.total_ns, 20'000'000u);
  EXPECT_EQ(walk.max_ns, 11'000'000u);
  EXPECT_EQ(walk.active, 1);
  // 9 ms falls in bucket 0 and 11 ms in bucket 1.
  EXPECT_EQ(walk.histogram[0], 1u);
  EXPECT_EQ(walk.histogram[1], 1u);
  end_timing_span(open);
  end_timing_span(open);  // a second close records nothing
  auto again = timing.snapshot_stage_stats()[static_cast<std::size_t>(TimingStage::Walk)];
  // The earlier snapshot drained the two finished spans, so only the span just closed is counted.
  EXPECT_EQ(again.count, 1u);
  EXPECT_EQ(again.active, 0);
}

// Whether a span records is decided when it starts. The span started while off records nothing,
// though it ends while on. The span started while on records (and is slow at 10 s), though it ends
// while off.
TEST_F(TimingFixture, SwitchingAffectsOnlyLaterSpans) {
  timing.set_enabled(false);
  TimingSpan off = timing.start_span(TimingStage::Walk);
  timing.set_enabled(true);
  clock.advance(10s);
  off.end();
  TimingSpan on = timing.start_span(TimingStage::Walk);
  timing.set_enabled(false);
  clock.advance(10s);
  on.end();
  auto walk = timing.snapshot_stage_stats()[static_cast<std::size_t>(TimingStage::Walk)];
  EXPECT_EQ(walk.count, 1u);
  EXPECT_EQ(timing.take_slow_spans().spans.size(), 1u);
  // With timing off no collector is made, and finishing none changes nothing.
  EXPECT_EQ(timing.begin_file("x", "jpg", 1), nullptr);
  timing.set_enabled(true);
  timing.finish_file(nullptr, "ok");
  EXPECT_EQ(timing.take_file_statistics(), nullptr);
}

// start_span writes the stage name into the current file's activity even when timing is off.
TEST_F(TimingFixture, SpansSetTheActivityEvenWhileOff) {
  timing.set_enabled(false);
  ScanContext ctx{make_cancel_flag(), std::make_shared<InFlightFile>("a", "", 1)};
  ScanContextScope scope(ctx);
  TimingSpan span = timing.start_span(TimingStage::FingerprintDinoInfer);
  EXPECT_EQ(ctx.unit->activity().first, "fingerprint.dino_infer");
}

// "JPG" is filed under "jpg". Bytes are 3 × 100 plus 0 for the negative size. Total is 4 + 1 + 1 +
// 5 = 11 s. Notable, in arrival order, holds b ("OK" is not "ok"), c (cancelled) and d (5 s is
// slow), while a at 4 s and "ok" is not. Slowest orders d (5 s) before a (4 s).
TEST_F(TimingFixture, FileStatisticsAndLists) {
  file("/a.jpg", 4s, "ok", -5);  // fast and ok: slowest list only
  file("/b.jpg", 1s, "OK");       // failed: notable
  file("/c.jpg", 1s, "cancelled");
  file("/d.jpg", 5s, "ok");  // slow: notable
  auto stats = timing.take_file_statistics();
  ASSERT_NE(stats, nullptr);
  const auto& jpg = stats->by_ext.at("jpg");
  EXPECT_EQ(jpg.count, 4u);
  EXPECT_EQ(jpg.bytes, 300u);  // the negative size adds 0
  EXPECT_EQ(jpg.total_ms, 11000u);
  EXPECT_EQ(jpg.max_ms, 5000u);
  ASSERT_EQ(stats->notable.size(), 3u);
  EXPECT_EQ(stats->notable[0].path, "/b.jpg");
  EXPECT_EQ(stats->notable[2].path, "/d.jpg");
  ASSERT_EQ(stats->slowest.size(), 4u);
  EXPECT_EQ(stats->slowest[0].path, "/d.jpg");
  EXPECT_EQ(stats->slowest[1].path, "/a.jpg");
  EXPECT_EQ(stats->slowest[1].size_bytes, -5);
  // No spans were attributed to a, so its stage breakdown is empty.
  EXPECT_TRUE(stats->slowest[1].stages_ms.empty());
  EXPECT_EQ(timing.take_file_statistics(), nullptr);  // taken
}

TEST_F(TimingFixture, SlowestTenAdmission) {
  // The slowest list keeps 10 entries. A file equal to the current last one is not admitted, while
  // a longer one is and pushes out /ten9. Equal totals stay in arrival order, so /ten8 ends the
  // list.
  for (int i = 0; i < 10; ++i) file("/ten" + std::to_string(i), 100ms);
  file("/equal", 100ms);
  file("/longer", 101ms);
  auto stats = timing.take_file_statistics();
  ASSERT_EQ(stats->slowest.size(), 10u);
  EXPECT_EQ(stats->slowest[0].path, "/longer");
  EXPECT_EQ(stats->slowest[1].path, "/ten0");  // equal totals keep arrival order
  for (const auto& f : stats->slowest) EXPECT_NE(f.path, "/equal");
  EXPECT_EQ(stats->slowest.back().path, "/ten8");
}

TEST_F(TimingFixture, NotableListIsBounded) {
  // Notable is capped at 500, and the overflow is counted in slow_files_dropped.
  for (int i = 0; i < 501; ++i) file("/f" + std::to_string(i), 1ms, "failed");
  auto stats = timing.take_file_statistics();
  EXPECT_EQ(stats->notable.size(), 500u);
  EXPECT_EQ(stats->slow_files_dropped, 1u);
}

TEST_F(TimingFixture, PerFileStageBreakdownAndActiveList) {
  auto c = timing.begin_file("/v.mp4", "MP4", 9);
  set_thread_collector(c);
  timed(TimingStage::VideoProbe, 2ms);
  timed(TimingStage::VideoFrames, 30ms);
  // This 999 µs span is under one millisecond and does not appear in the breakdown below.
  timed(TimingStage::HashMemory, 999us);
  auto active = timing.active_files();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ext, "mp4");
  // The active list lowercases the extension and reports the stage of the most recent span.
  EXPECT_EQ(active[0].current_stage, TimingStage::HashMemory);
  set_thread_collector(nullptr);
  timing.finish_file(c, "error");
  EXPECT_TRUE(timing.active_files().empty());
  auto stats = timing.take_file_statistics();
  ASSERT_EQ(stats->notable.size(), 1u);
  const auto& stages = stats->notable[0].stages_ms;
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0], (std::pair<std::string, std::uint64_t>{"video.frames", 30}));
  EXPECT_EQ(stages[1], (std::pair<std::string, std::uint64_t>{"video.probe", 2}));
}

// The collector dropped without finish_file is closed as "cancelled". Its total is 5 ms: the 3 ms
// span plus the 2 ms advance before reset. The second finish_file on `done` is ignored, so the
// count is 2. `done` is fast and "ok", so it is not notable.
TEST_F(TimingFixture, ARecordLetGoUnfinishedIsClosedAsCancelled) {
  // A file still queued when its scan is cancelled: its item, and the
  // record with it, is destroyed without anyone finishing it.
  auto queued = timing.begin_file("/q/queued.jpg", "jpg", 7);
  auto done = timing.begin_file("/q/done.jpg", "jpg", 8);
  set_thread_collector(queued);
  timed(TimingStage::ReaderFile, 3ms);
  set_thread_collector(nullptr);
  ASSERT_EQ(timing.active_files().size(), 2u);
  clock.advance(2ms);
  queued.reset();
  timing.finish_file(done, "ok");
  timing.finish_file(done, "error");  // closed once only
  done.reset();

  EXPECT_TRUE(timing.active_files().empty()) << "nothing stays in flight";
  auto stats = timing.take_file_statistics();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->by_ext["jpg"].count, 2u);
  ASSERT_EQ(stats->notable.size(), 1u);
  EXPECT_EQ(stats->notable[0].path, "/q/queued.jpg");
  EXPECT_EQ(stats->notable[0].outcome, "cancelled");
  EXPECT_EQ(stats->notable[0].total_ms, 5u);
  EXPECT_EQ(stats->notable[0].stages_ms,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"reader.file", 3}}));
}

// Only the placeholder counted while timing is enabled is reported.
TEST_F(TimingFixture, CloudPlaceholders) {
  timing.count_cloud_placeholder();
  timing.set_enabled(false);
  timing.count_cloud_placeholder();
  EXPECT_EQ(timing.take_slow_spans().cloud_placeholders_at_read, 1u);
}

// Only the exact text "1" enables timing through the environment, while a true first argument
// enables it with no variable set.
TEST(TimingSwitch, EnvironmentMustBeExactlyOne) {
  using morvane::base::fixed_env;
  EXPECT_TRUE(scan_timing_wanted(false, fixed_env({{"MORVANE_SCAN_TIMING", "1"}})));
  for (const char* v : {"true", "yes", " 1", "1 ", ""}) {
    EXPECT_FALSE(scan_timing_wanted(false, fixed_env({{"MORVANE_SCAN_TIMING", v}}))) << v;
  }
  EXPECT_FALSE(scan_timing_wanted(false, fixed_env({})));
  EXPECT_TRUE(scan_timing_wanted(true, fixed_env({})));
}
