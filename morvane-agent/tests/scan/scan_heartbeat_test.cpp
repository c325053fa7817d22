/*
 * Checks the heartbeat's rate, estimate and timing in two ways. HeartbeatMeter is fed hand-built
 * statuses on a manual clock. heartbeat_tick is called once or twice against a real scanner whose
 * status, activity and in-flight files the test sets by hand. The meter tests are table rows: each
 * row advances the clock and observes counts, and only the last reading is compared. The tick
 * tests register an activity for a folder with no pictures, so the heartbeat finds the cancel flag
 * and file set that the test controls.
 */
#include "morvane/agent/scan/scan_heartbeat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "morvane/base/time/clock.h"
#include "scan/scan_fixture.h"

namespace morvane::agent::testing {
namespace {

using namespace std::chrono_literals;

// Builds a status with the given counts and raw details JSON.
ScanStatus counts(std::string folder, std::string phase, std::uint64_t found, std::uint64_t done, std::uint64_t total,
                  std::string details = {}) {
  ScanStatus status = scan_status(std::move(folder), std::move(phase));
  status.found = found;
  status.done = done;
  status.total = total;
  status.details_json = std::move(details);
  return status;
}

// One status seen by the meter; found, done and total default to zero.
struct Observation {
  std::chrono::milliseconds after;  // since the previous observation
  std::string phase;
  std::uint64_t found = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// The reading expected after the last observation.
struct EtaCase {
  std::string name;
  std::vector<Observation> observations;
  bool paused = false;
  double files_per_second = 0;
  std::optional<std::uint64_t> eta_seconds;
  std::string reason;
};

class HeartbeatEta : public ::testing::TestWithParam<EtaCase> {};

TEST_P(HeartbeatEta, ReadsRateEstimateAndReason) {
  const auto& c = GetParam();
  base::ManualClock clock;
  HeartbeatMeter meter(clock.now());
  HeartbeatReading reading;
  // The meter starts at the clock's first instant, and each row advances the clock before it is
  // observed.
  for (const auto& o : c.observations) {
    clock.advance(o.after);
    reading = meter.observe(counts("f", o.phase, o.found, o.done, o.total),
                            c.paused, clock.now());
  }
  EXPECT_DOUBLE_EQ(reading.files_per_second, c.files_per_second);
  EXPECT_EQ(reading.eta_seconds, c.eta_seconds);
  EXPECT_EQ(reading.eta_reason, c.reason);
  EXPECT_EQ(reading.paused, c.paused);
}

// Worked rates from the table. 300 found in 60 s gives 5.0. 100 done in 50 s gives 2.0 and
// (400−100)/2 = 150 s left. 3 done in 4 s gives 0.75, and 7/0.75 = 9.33 rounds up to 10. After 30
// s of walking, 30 done in 10 s of processing gives 3.0 rather than 30/40, and 60/3 = 20. Counts
// unchanged for 60 s keep the rate of 100/60 but drop the estimate.
INSTANTIATE_TEST_SUITE_P(
    Table, HeartbeatEta,
    ::testing::Values(
        EtaCase{"WalkingWithoutTotal",
                {{0ms, "walking"}, {60s, "walking", 300, 0, 0}},
                false, 5.0, std::nullopt, "Total work is still being determined"},
        EtaCase{"ProcessingWithRecentChange",
                {{0ms, "processing", 400, 0, 400}, {50s, "processing", 400, 100, 400}},
                false, 2.0, 150u, "Collecting a processing rate"},
        EtaCase{"ProcessingStalledForAMinute",
                {{0ms, "processing", 400, 100, 400}, {60s, "processing", 400, 100, 400}},
                false, 100.0 / 60.0, std::nullopt, "Waiting for current work to finish"},
        EtaCase{"FirstHalfSecondOfAPhase",
                {{0ms, "processing", 10, 0, 10}, {500ms, "processing", 10, 1, 10}},
                false, 0.0, std::nullopt, "Collecting a processing rate"},
        EtaCase{"Paused",
                {{0ms, "processing", 10, 0, 10}, {10s, "processing", 10, 5, 10}},
                true, 0.0, std::nullopt, "Paused"},
        EtaCase{"Done", {{0ms, "done", 3, 3, 3}}, false, 0.0, 0u, "Collecting a processing rate"},
        EtaCase{"EstimateRoundsUp",
                {{0ms, "processing", 10, 0, 10}, {4s, "processing", 10, 3, 10}},
                false, 0.75, 10u, "Collecting a processing rate"},
        EtaCase{"ANewPhaseRestartsTheRate",
                {{0ms, "walking", 0, 0, 0}, {30s, "walking", 90, 0, 0}, {0ms, "processing", 90, 0, 90},
                 {10s, "processing", 90, 30, 90}},
                false, 3.0, 20u, "Collecting a processing rate"}),
    [](const auto& info) { return info.param.name; });

// Elapsed runs from the meter's creation: 2 s + 3 s = 5000 ms. Unchanged covers the 3 s between
// two observations with identical counts.
TEST(HeartbeatMeter, CountsElapsedAndUnchangedTime) {
  base::ManualClock clock;
  HeartbeatMeter meter(clock.now());
  clock.advance(2s);
  (void)meter.observe(counts("f", "processing", 0, 1, 5), false, clock.now());
  clock.advance(3s);
  const auto reading = meter.observe(counts("f", "processing", 0, 1, 5), false, clock.now());
  EXPECT_EQ(reading.elapsed_ms, 5000u);
  EXPECT_EQ(reading.unchanged_ms, 3000u);
}

// Single ticks over statuses set by hand; no scan runs.
class HeartbeatTick : public ScanDriverTest {
 protected:
  // Registers an activity with the test's own cancel flag and in-flight set, under
  // activities_mutex, so ticks and skip_scan_file see them.
  void SetUp() override {
    ScanDriverTest::SetUp();
    folder_ = publish_pictures("tick", 0);
    cancel_ = catalog::make_cancel_flag();
    files_ = std::make_shared<catalog::InFlightFiles>();
    auto& s = scanner().state();
    std::lock_guard lock(s.activities_mutex);
    s.activities[folder_] = ScanActivity{cancel_, files_};
  }
  void TearDown() override {
    auto& s = scanner().state();
    {
      std::lock_guard lock(s.statuses_mutex);
      s.statuses.clear();  // set by hand: no scan is there to end
    }
    ScanDriverTest::TearDown();
  }
  void set_status(const ScanStatus& status) {
    auto& s = scanner().state();
    std::lock_guard lock(s.statuses_mutex);
    s.statuses[folder_] = status;
  }
  // A heartbeat sharing the registered activity's cancel flag and file set.
  ScanHeartbeat heartbeat() { return ScanHeartbeat(folder_, cancel_, files_, store().steady_clock().now()); }

  std::string folder_;
  catalog::CancelFlag cancel_;
  std::shared_ptr<catalog::InFlightFiles> files_;
};

// Two in-flight files, one started 61 s ago. The path match for skipping is exact, case included,
// and bound to the folder.
TEST_F(HeartbeatTick, WritesItsKeysBesideTheSinksAndListsFilesLongestFirst) {
  set_status(counts(folder_, "processing", 2, 0, 2, R"({"pipeline":{"files":2}})"));
  const auto now = std::chrono::steady_clock::now();
  auto quick = std::make_shared<catalog::InFlightFile>("/m/quick.jpg", "uuid-q", 10, now - 1s);
  auto slow = std::make_shared<catalog::InFlightFile>("/m/slow.jpg", "uuid-s", 20, now - 61s);
  slow->set_activity("picture.decode");
  // The guards keep both files in the set until the test ends.
  catalog::InFlightGuard g1(files_, quick);
  catalog::InFlightGuard g2(files_, slow);
  EXPECT_FALSE(skip_scan_file(scanner(), folder_, "/m/SLOW.jpg"));
  EXPECT_FALSE(skip_scan_file(scanner(), "another-folder", "/m/slow.jpg"));
  EXPECT_TRUE(skip_scan_file(scanner(), folder_, "/m/slow.jpg"));
  cancel_->store(true);

  // Two ticks, so the slow-file and heartbeat events can be checked to be logged only once.
  auto hb = heartbeat();
  EXPECT_TRUE(heartbeat_tick(scanner(), hb));
  EXPECT_TRUE(heartbeat_tick(scanner(), hb));
  const auto details = parse_details(status(folder_).details_json);
  EXPECT_EQ(details["pipeline"]["files"], 2);  // the sink's key survives
  EXPECT_EQ(details["cancellationRequested"], true);
  ASSERT_EQ(details["activeFiles"].size(), 2u);
  EXPECT_EQ(details["activeFiles"][0]["uuid"], "uuid-s");
  EXPECT_EQ(details["activeFiles"][0]["stage"], "picture.decode");
  EXPECT_EQ(details["activeFiles"][0]["skipping"], true);
  EXPECT_EQ(details["activeFiles"][1]["skipping"], false);
  EXPECT_TRUE(details.contains("etaSeconds"));
  // Slow files are reported once; the first tick already logs a heartbeat.
  EXPECT_EQ(events("scan_file_slow", folder_).size(), 1u);
  EXPECT_EQ(events("scan_heartbeat", folder_).size(), 1u);
}

// A final phase ends the heartbeat: the tick writes zeroed keys and reports cancellationRequested
// false even though the flag is set.
TEST_F(HeartbeatTick, EndsAfterAFinalPhaseWithoutOperationOrEvent) {
  set_status(counts(folder_, "done", 3, 3, 3));
  cancel_->store(true);
  auto hb = heartbeat();
  EXPECT_FALSE(heartbeat_tick(scanner(), hb));
  const auto details = parse_details(status(folder_).details_json);
  EXPECT_EQ(details["etaSeconds"], 0);
  EXPECT_EQ(details["filesPerSecond"], 0);
  EXPECT_EQ(details["cancellationRequested"], false);
  EXPECT_EQ(details["activeFiles"], nlohmann::json::array());
  EXPECT_TRUE(events("scan_heartbeat", folder_).empty());
}

TEST_F(HeartbeatTick, StopsWithoutWritingOnceANewerScanOwnsTheFolder) {
  set_status(scan_status(folder_, "queued"));
  // A fresh cancel flag, unlike the registered activity's; the tick must stop and leave
  // details_json empty.
  auto hb = ScanHeartbeat(folder_, catalog::make_cancel_flag(), files_, store().steady_clock().now());
  EXPECT_FALSE(heartbeat_tick(scanner(), hb));
  EXPECT_TRUE(status(folder_).details_json.empty());
}

}  // namespace
}  // namespace morvane::agent::testing
