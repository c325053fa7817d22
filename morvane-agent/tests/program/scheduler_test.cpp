/*
 * Checks when the scheduler considers a folder due, and what a single scheduler pass and the
 * periodic scheduler do with real folders. The scan_due cases call the check directly, with
 * wall-clock seconds and a steady-clock cancellation stamp. SchedulerTest opens a real agent store
 * and scanner, publishes folders with chosen catalogue times and intervals, and runs passes
 * through run_scheduler_pass or spawn_scan_scheduler. Each folder a test adds is recorded, so
 * TearDown can cancel and settle its scans before the executor that runs them shuts down.
 */
#include "morvane/agent/program/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "morvane/agent/events/event_log.h"
#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/settings/processing_switches.h"
#include "morvane/base/executor/executor.h"
#include "support/agent_fixture.h"
#include "support/scan_settling.h"
#include "support/wait_helpers.h"

namespace morvane::agent {
namespace {

using std::chrono::seconds;
using steady_point = std::chrono::steady_clock::time_point;

// Builds a folder record for scan_due with a fixed id, so only the two times and the interval vary
// between cases.
AgentFolder folder_with(std::optional<std::int64_t> last_scanned, std::optional<std::int64_t> processed,
                        std::uint64_t interval) {
  AgentFolder folder;
  folder.folder_id = "f";
  folder.source.last_scanned_at = last_scanned;
  folder.processed_at = processed;
  folder.scan_interval_seconds = interval;
  return folder;
}

// The base time is the later of last listing and processing, with negative times read as 0, and a
// folder is due once now reaches base plus interval. Listed at 1000 with 3600 s gives 4600, while
// a later processing at 5000 moves it to 8600. With nothing recorded the base is 0, so a 60 s
// interval is not yet due at now 0.
TEST(ScanDue, DueTimeCountsFromTheLaterOfListingAndProcessing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::optional<std::int64_t> last_scanned, processed;
    std::uint64_t interval;
    std::int64_t now;
    bool due;
  };
  // In the last case the largest listing time plus the largest interval would overflow int64, and
  // the folder is expected not due even at the largest now.
  const Case cases[] = {
      {"listed at 1000, not yet", 1000, std::nullopt, 3600, 4599, false},
      {"listed at 1000, due at 4600", 1000, std::nullopt, 3600, 4600, true},
      {"processed later moves it", 1000, 5000, 3600, 4600, false},
      {"processed later, due", 1000, 5000, 3600, 8600, true},
      {"listed later moves it", 5000, 1000, 3600, 8599, false},
      {"listed later, due", 5000, 1000, 3600, 8600, true},
      {"negative times count as 0", -500, -9000, 60, 60, true},
      {"negative times count as 0, not yet", -500, -9000, 60, 59, false},
      {"never listed nor processed", std::nullopt, std::nullopt, 3600, 3600, true},
      {"clock before 1970 reads 0", std::nullopt, std::nullopt, 60, 0, false},
      {"due time saturates", kMax, std::nullopt, std::numeric_limits<std::uint64_t>::max(), kMax, false},
  };
  // No case here passes a cancellation, so this steady time only fills the argument.
  const steady_point steady_now(seconds(100'000));
  for (const Case& c : cases) {
    EXPECT_EQ(scan_due(folder_with(c.last_scanned, c.processed, c.interval), c.now, std::nullopt, steady_now), c.due)
        << c.what;
  }
}

// The hold lasts one scan interval of the folder, measured on the steady clock. A cancellation
// 3599 s before now still blocks, one 3600 s before releases, and a stamp later than now also
// blocks.
TEST(ScanDue, ACancelledScanHoldsTheFolderBackForOneInterval) {
  const AgentFolder due_by_times = folder_with(1000, std::nullopt, 3600);
  const steady_point now(seconds(100'000));
  struct Case {
    const char* what;
    std::optional<steady_point> cancelled_at;
    bool due;
  };
  const Case cases[] = {
      {"never cancelled", std::nullopt, true},
      {"cancelled 10 s ago", now - seconds(10), false},
      {"cancelled 3599 s ago", now - seconds(3599), false},
      {"cancelled one interval ago", now - seconds(3600), true},
      {"cancellation stamped after now", now + seconds(5), false},
  };
  // A wall-clock now of 1'000'000 is long past the 4600 due time, so only the cancellation stamp
  // decides each case.
  for (const Case& c : cases) EXPECT_EQ(scan_due(due_by_times, 1'000'000, c.cancelled_at, now), c.due) << c.what;
}

// Runs against a real agent state in the fixture's data folder, with a scanner whose scans run on
// executor_ to their end.
class SchedulerTest : public testing::AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    // Real clocks: the scans queued here run to their end.
    auto opened = open_agent_state(data_dir());
    ASSERT_TRUE(opened) << opened.error().full_text();
    real_store_.emplace(std::move(*opened));
    auto identity = init_agent_identity(store(), "scheduler test agent", "127.0.0.1:0");
    ASSERT_TRUE(identity) << identity.error().full_text();
    auto scanner = open_scanner(store(), executor_);
    ASSERT_TRUE(scanner) << scanner.error().full_text();
    scanner_.emplace(std::move(*scanner));
  }
  // Queued or running scans of the added folders are cancelled and waited out for up to 60 s
  // first, so no scan still uses the executor when it shuts down.
  void TearDown() override {
    if (scanner_) {
      testing::cancel_and_settle_scans(*scanner_, folders_, seconds(60));
    }
    executor_.shutdown();
  }

  // A published empty folder with its catalogue times and interval.
  std::string add_folder(const std::string& id, std::optional<std::int64_t> last_scanned,
                         std::optional<std::int64_t> processed, std::int64_t interval) {
    const auto root = tmp() / ("root-" + id);
    std::filesystem::create_directories(root);
    const auto published = publish(root.string(), id);
    // The catalogue's source row takes the chosen times directly, while the interval is kept in
    // the agent's folders table.
    auto catalog = catalog_db();
    testing::exec(catalog, "UPDATE sources SET last_scanned_at = ?2, processed_at = ?3 WHERE id = ?1",
                  published.source_id, last_scanned, processed);
    auto agent = agent_db();
    testing::exec(agent, "UPDATE folders SET scan_interval_seconds = ?2 WHERE folder_id = ?1", id, interval);
    // Refreshed after both updates so the agent's state for this folder reflects the new times and
    // interval.
    auto state = refresh_folder_catalog_state(store(), id);
    EXPECT_TRUE(state) << state.error().full_text();
    // Recorded so TearDown cancels and settles this folder's scans.
    folders_.push_back(id);
    return id;
  }

  // Collects the fields of each scheduler_catalog_unavailable event as JSON text, in the order the
  // log lines are read, for exact comparison.
  std::vector<std::string> scheduler_events() {
    std::vector<std::string> out;
    for (const auto& line : read_event_log_lines(data_dir())) {
      auto event = nlohmann::json::parse(line);
      if (event["event"] == "scheduler_catalog_unavailable") out.push_back(event["fields"].dump());
    }
    return out;
  }

  AgentStore& store() { return *real_store_; }

  // Optional so SetUp can place the store once it has opened; store() assumes SetUp succeeded.
  std::optional<AgentStore> real_store_;
  // Declared before scanner_, so the scanner is destroyed first when the fixture goes away.
  base::Executor executor_;
  std::optional<Scanner> scanner_;
  std::vector<std::string> folders_;
};

TEST_F(SchedulerTest, APassQueuesDueFoldersInIdOrderAndNothingWithTrackingOff) {
  const std::int64_t now = store().now_secs();
  add_folder("c-due", 1000, std::nullopt, 3600);
  add_folder("a-due", std::nullopt, std::nullopt, 3600);
  // Listed a minute ago with a 3600 s interval, so not due.
  add_folder("b-not-due", now - 60, std::nullopt, 3600);
  // Due by its times, but the cancellation stamped 10 s ago below holds it back.
  add_folder("d-cancelled", 1000, std::nullopt, 3600);
  {
    // The cancellation map is written under the mutex that guards it in the scanner's state.
    std::lock_guard lock(scanner_->state().last_cancelled_mutex);
    scanner_->state().last_cancelled["d-cancelled"] = store().steady_clock().now() - seconds(10);
  }

  ProcessingSettings off;
  off.change_tracking = false;
  ASSERT_TRUE(save_processing_settings(store(), off));
  // With change tracking off, a pass queues nothing, even for due folders, and leaves them idle.
  EXPECT_TRUE(run_scheduler_pass(store(), *scanner_).empty());
  EXPECT_EQ(get_scan_status(*scanner_, "a-due").phase, "idle");

  ASSERT_TRUE(save_processing_settings(store(), ProcessingSettings{}));
  // With default settings only a-due and c-due are queued, in id order, although c-due was added
  // first.
  EXPECT_EQ(run_scheduler_pass(store(), *scanner_), (std::vector<std::string>{"a-due", "c-due"}));
  // What the scheduler queued runs through the scan driver to its end.
  for (const char* folder : {"a-due", "c-due"}) {
    EXPECT_TRUE(test_support::eventually([&] { return get_scan_status(*scanner_, folder).phase == "done"; },
                                         seconds(60)))
        << folder << " " << get_scan_status(*scanner_, folder).phase << ": " << get_scan_status(*scanner_, folder).message;
  }
  EXPECT_EQ(get_scan_status(*scanner_, "b-not-due").phase, "idle");
  EXPECT_EQ(get_scan_status(*scanner_, "d-cancelled").phase, "idle");
  // Passes whose listing succeeds log no catalogue-unavailable event.
  EXPECT_TRUE(scheduler_events().empty());
}

TEST_F(SchedulerTest, AFailingListingLogsOneEventPerPassAndQueuesNothing) {
  add_folder("a", std::nullopt, std::nullopt, 3600);
  {
    auto agent = agent_db();
    // With the table renamed, each pass's folder listing fails and the pass returns an empty list.
    testing::exec(agent, "ALTER TABLE folders RENAME TO folders_elsewhere");
  }
  EXPECT_TRUE(run_scheduler_pass(store(), *scanner_).empty());
  EXPECT_TRUE(run_scheduler_pass(store(), *scanner_).empty());
  // One event per failed pass, each naming the failed operation.
  EXPECT_EQ(scheduler_events(), (std::vector<std::string>(2, R"({"operation":"list_folders"})")));
  EXPECT_EQ(get_scan_status(*scanner_, "a").phase, "idle");
}

TEST_F(SchedulerTest, PassesRunAtOnceThenOnePeriodAfterTheEndOfThePrevious) {
  base::ManualClock clock;
  base::Timers timers(clock);  // callbacks on the timer thread, in time order
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::duration> pass_times;
  // The after_pass hook records the manual clock's time on the timer thread, and the mutex and cv
  // hand that record to the test thread.
  spawn_scan_scheduler(store(), *scanner_, timers,
                       {.period = seconds(30), .after_pass = [&](const std::vector<std::string>&) {
                          std::lock_guard lock(mutex);
                          pass_times.push_back(clock.now().time_since_epoch());
                          cv.notify_all();
                        }});
  const auto passes = [&] {
    std::lock_guard lock(mutex);
    return pass_times.size();
  };
  // A timer set now runs after every timer that is due already, so once it
  // has run, a due pass has run too.
  const auto settle = [&] {
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    timers.at(clock.now(), [&] {
      std::lock_guard lock(done_mutex);
      done = true;
      done_cv.notify_all();
    });
    std::unique_lock lock(done_mutex);
    ASSERT_TRUE(done_cv.wait_for(lock, seconds(60), [&] { return done; }));
  };

  {
    std::unique_lock lock(mutex);
    // The first pass runs at spawn, without any clock advance.
    ASSERT_TRUE(cv.wait_for(lock, seconds(60), [&] { return !pass_times.empty(); }));
  }
  settle();
  EXPECT_EQ(passes(), 1u);
  const auto advance = [&](seconds by) {
    clock.advance(by);
    // Wakes the timer thread to look again at the advanced manual clock before settle queues its
    // marker.
    timers.poke();
    settle();
    return passes();
  };
  // Passes take no manual time, so the next one is due 30 s after time 0: not at 29 s, but at 30
  // s, and again at 60 s.
  EXPECT_EQ(advance(seconds(29)), 1u);
  EXPECT_EQ(advance(seconds(1)), 2u);
  EXPECT_EQ(advance(seconds(30)), 3u);
  timers.shutdown();
  std::lock_guard lock(mutex);
  EXPECT_EQ(pass_times, (std::vector<std::chrono::steady_clock::duration>{seconds(0), seconds(30), seconds(60)}));
}

}  // namespace
}  // namespace morvane::agent
