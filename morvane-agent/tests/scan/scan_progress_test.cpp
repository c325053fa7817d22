/*
 * Covers three parts of the scan progress layer. First, the text each catalogue phase maps to.
 * Second, how progress_pipeline merges a folder's stored baseline with the engine's live counts.
 * Third, how ScanProgressSink and the item sink divide reports between live status, the persisted
 * folder row and the event log. The sink tests run a real scanner on a one-thread executor over a
 * published folder, using the folder's freshly refreshed row as baseline and a steady_ clock the
 * test advances to pass the throttle.
 */
#include "morvane/agent/scan/scan_progress.h"

#include <gtest/gtest.h>

#include <limits>

#include "morvane/agent/events/event_log.h"
#include "morvane/base/executor/executor.h"
#include "support/agent_fixture.h"

namespace morvane::agent::testing {
namespace {

using catalog::FolderScanProgress;
using catalog::ScanPhase;
using namespace std::chrono_literals;

// Done is expected to read "finishing", not "done".
TEST(ScanPhaseText, NamesEveryCatalogPhase) {
  const std::vector<std::pair<ScanPhase, std::string_view>> table = {
      {ScanPhase::Queued, "queued"},         {ScanPhase::Walking, "walking"},
      {ScanPhase::Planning, "planning"},     {ScanPhase::Processing, "processing"},
      {ScanPhase::Finishing, "finishing"},   {ScanPhase::Done, "finishing"},
      {ScanPhase::Cancelled, "cancelled"},   {ScanPhase::Failed, "failed"},
  };
  for (const auto& [phase, text] : table) EXPECT_EQ(scan_phase_text(phase), text);
}

// Worked example: metadata done is (kMax−5)+10, and total is max(10, (kMax−5)+2+20); both saturate
// at kMax instead of wrapping. Thumbnails done is 4+2 = 6.
TEST(ProgressPipeline, AddsStageCountsToTheBaselineWithoutWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  SourcePipeline baseline;
  baseline.files = 7;
  baseline.metadata = Stage{"metadata", 10, kMax - 5, 2};
  baseline.thumbnails = Stage{"thumbnails", 10, 4, 1};
  FolderScanProgress report;
  report.phase = ScanPhase::Processing;
  report.engine.metadata_total = 20;
  report.engine.metadata_done = 10;
  report.engine.thumbnails_total = 3;
  report.engine.thumbnails_done = 2;
  const auto p = progress_pipeline(baseline, report);
  EXPECT_EQ(p.metadata.done, kMax);
  EXPECT_EQ(p.metadata.total, kMax);
  EXPECT_EQ(p.thumbnails, (Stage{"thumbnails", 10, 6, 1}));  // max(10, 4 + 1 + 3)
  EXPECT_EQ(p.files, 7u);

  // Planning passes the baseline through. Walking takes files and bytes from the walk's found
  // counts and leaves the stages as they were.
  report.phase = ScanPhase::Planning;
  EXPECT_EQ(progress_pipeline(baseline, report), baseline);
  report.phase = ScanPhase::Walking;
  report.found = 3;
  report.photos = 2;
  report.videos = 1;
  report.found_bytes = 99;
  const auto walking = progress_pipeline(baseline, report);
  EXPECT_EQ(walking.files, 3u);
  EXPECT_EQ(walking.bytes, 99u);
  EXPECT_EQ(walking.metadata, baseline.metadata);
}

class ProgressSinkTest : public AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    auto scanner = open_scanner(store(), executor_);
    ASSERT_TRUE(scanner) << scanner.error().full_text();
    scanner_.emplace(std::move(*scanner));
    // The folder's refreshed state row becomes the baseline.
    folder_ = publish((tmp() / "media").string()).folder_id;
    auto row = refresh_folder_catalog_state(store(), folder_);
    ASSERT_TRUE(row) << row.error().full_text();
    baseline_ = *row;
  }

  ScanProgressSink make_sink(std::string folder) {
    return ScanProgressSink(*scanner_, std::move(folder), failures_, baseline_);
  }
  FolderCatalogState row() {
    auto found = find_folder_catalog_state(store().agent_path, folder_);
    EXPECT_TRUE(found);
    return found.value_or(FolderCatalogState{});
  }
  // Unlike the driver fixture's events, this parses every line with exceptions enabled and ignores
  // the folder.
  std::vector<nlohmann::json> logged(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& line : read_event_log_lines(data_dir())) {
      auto parsed = nlohmann::json::parse(line);
      if (parsed["event"] == name) out.insert(out.begin(), parsed);
    }
    return out;
  }

  base::Executor executor_{base::steady_clock(), 1};
  std::optional<Scanner> scanner_;
  std::string folder_;
  FolderCatalogState baseline_;
  // Shared counter that the item sink adds failures to.
  FailureCounter failures_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(ProgressSinkTest, PersistsEachPhaseChangeAndAtMostOnceASecond) {
  auto sink = make_sink(folder_);
  FolderScanProgress report;
  report.phase = ScanPhase::Queued;
  // A phase change is written to the row and logged at once.
  sink(report);
  EXPECT_EQ(row().scan_phase, "queued");
  EXPECT_EQ(logged("scan_progress").size(), 1u);

  report.phase = ScanPhase::Walking;
  report.found = 1;
  sink(report);
  report.found = 2;
  sink(report);  // same phase, no time passed: live status only
  EXPECT_EQ(row().scan_found, 1);
  EXPECT_EQ(row().files, 1);
  EXPECT_EQ(get_scan_status(*scanner_, folder_).found, 2u);
  EXPECT_EQ(logged("scan_progress").size(), 2u);

  // After one second the row catches up to 2 found, but the log stays quiet.
  steady_.advance(1s);
  sink(report);
  EXPECT_EQ(row().scan_found, 2);
  EXPECT_EQ(row().files, 2);
  EXPECT_EQ(logged("scan_progress").size(), 2u);  // same phase and message within a minute

  // Done is stored and reported as "finishing". The metadata counts reach the row, the event's
  // exif stage, and both the pipeline and flat metadata keys of the details.
  report.phase = ScanPhase::Done;
  report.engine.metadata_total = 2;
  report.engine.metadata_done = 2;
  sink(report);
  EXPECT_EQ(row().scan_phase, "finishing");
  EXPECT_EQ(row().metadata_done, 2);
  EXPECT_EQ(get_scan_status(*scanner_, folder_).phase, "finishing");
  const auto events = logged("scan_progress");
  EXPECT_EQ(events.back()["fields"]["phase"], "finishing");
  EXPECT_EQ(events.back()["fields"]["stage_counts"]["exif"]["done"], 2);
  const auto details = parse_details(get_scan_status(*scanner_, folder_).details_json);
  EXPECT_EQ(details["pipeline"]["metadata"]["done"], 2);
  EXPECT_EQ(details["metadata"]["total"], 2);
}

TEST_F(ProgressSinkTest, AWalkingReportForAFolderWithoutARowLogsBothFailures) {
  // A folder without a state row: a walking report fails twice, and each failure logs the same
  // cause.
  auto sink = make_sink("no-such-folder");
  FolderScanProgress report;
  report.phase = ScanPhase::Walking;
  sink(report);
  const auto failures = logged("scan_state_persist_failed");
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) EXPECT_EQ(f["fields"]["cause"], "unknown agent folder no-such-folder");
}

// A "link" entry counts as a skip; only the read error counts as a failure, logged at error level
// with its path replaced.
TEST_F(ProgressSinkTest, ItemSinkCountsFailuresNotSkipsAndRedactsThePath) {
  auto items = make_scan_item_sink(store().shared->events, folder_, failures_);
  items(catalog::FileErrorEntry{"/m/a.jpg", "is a link", "link"});
  items(catalog::FileErrorEntry{"/m/b.jpg", "cannot read /m/b.jpg: denied", "read"});
  EXPECT_EQ(failures_->load(), 1u);
  EXPECT_EQ(logged("scan_item_skipped").size(), 1u);
  const auto failed = logged("scan_item_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["fields"]["cause"], "cannot read [redacted]: denied");
  EXPECT_EQ(failed[0]["fields"]["stage"], "read");
}

}  // namespace
}  // namespace morvane::agent::testing
