// SetProcessing over a real agent state and a real scanner: what each switch
// stores, answers and changes in the running agent, and what a failing
// change-tracking switch leaves behind.
#include "morvane/agent/control/processing_switches.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/paired_console_fixture.h"
#include "control/served_console_fixture.h"
#include "morvane/agent/operations/operation_registry.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/base/executor/executor.h"
#include "morvane/catalog/scan_control/scan_control.h"
#include "morvane/catalog/scan_control/scan_timing.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Keys in the order all_switches prints them, so an expected string such as "0 0 0 0 1 " reads
// paused, dino, timing, fast, change tracking.
constexpr const char* kSwitchKeys[] = {"processing_paused", "dino_enabled", "timing_logs", "fast_mode",
                                       "change_tracking"};

// The process-wide scan switches are left off, as every other test expects.
void reset_scan_switches() {
  // Fast mode and scan timing are process-wide, so leaving either on would change every later test
  // in the same binary.
  catalog::set_fast_mode(false);
  catalog::set_scan_timing_enabled(false);
}

// Opens a real scanner over the paired store and hands it to the service, so that a pause request
// can be seen in the scanner's state and its operation registry.
class ProcessingSwitchesTest : public testing::PairedConsoleTest {
 protected:
  void SetUp() override {
    PairedConsoleTest::SetUp();
    auto opened = open_scanner(store(), executor_);
    ASSERT_TRUE(opened) << opened.error().full_text();
    scanner_ = std::make_shared<const Scanner>(std::move(*opened));
    service().scanner = scanner_;
  }
  void TearDown() override {
    // Stops the scanner's executor before clearing the process-wide switches that these tests may
    // have turned on.
    executor_.shutdown();
    reset_scan_switches();
  }

  // Runs the body as the paired desk console, with hook_ as the change-tracking switch. hook_ is
  // passed at call time, so a test assigns it before calling set.
  std::expected<pb::ProcessingState, grpc::Status> set(pb::ProcessingRequest request) {
    return set_processing_body(service(), desk_call(), hook_, from_desk(std::move(request)));
  }
  // The stored text of a key, "-" when there is no row.
  std::string meta(std::string_view key) {
    auto db = agent_db();
    // COALESCE over a scalar subquery yields '-' when the key has no row, which tells a missing
    // key apart from a stored "0".
    return testing::query_text(db, "SELECT COALESCE((SELECT value FROM agent_meta WHERE key = ?1), '-')", key);
  }
  std::string all_switches() {
    std::string out;
    // Each value is followed by a space, so a store with no keys gives "- - - - - ".
    for (const char* key : kSwitchKeys) out += meta(key) + " ";
    return out;
  }
  bool scanner_paused() const { return scanner_->state().paused->load(); }
  bool operations_paused() const { return scanner_->registry().operations_paused(); }

  base::Executor executor_;
  std::shared_ptr<const Scanner> scanner_;
  // Empty means no change-tracking switch is installed; the failing-switch test sets it to nullptr
  // for its "not installed" case.
  ChangeTrackingSwitch hook_;
};

// Turns each switch away from its default and back. Each step checks the answer, the stored "1" or
// "0", that the other four keys now have rows, the live effect, and exactly one
// processing_settings_changed event.
TEST_F(ProcessingSwitchesTest, EachSwitchIsStoredAnsweredAndAppliedAlone) {
  std::vector<bool> hook_calls;
  hook_ = [&](bool on) -> AgentResult<void> {
    hook_calls.push_back(on);
    return {};
  };
  struct Case {
    const char* key;
    bool initial;  // the value when the key is missing
    std::function<void(pb::ProcessingRequest&, bool)> request;
    std::function<bool(const pb::ProcessingState&)> answer;
    std::function<bool()> live;  // none: the switch acts on nothing live
  };
  // Change tracking defaults to true, so its first request sends false and its second sends true;
  // these are the only calls that reach the hook, giving {false, true}.
  const Case cases[] = {
      {"processing_paused", false, [](auto& r, bool v) { r.set_paused(v); }, [](auto& a) { return a.paused(); },
       [&] { return scanner_paused() && operations_paused(); }},
      {"dino_enabled", false, [](auto& r, bool v) { r.set_dino_enabled(v); },
       [](auto& a) { return a.dino_enabled(); }, nullptr},
      {"timing_logs", false, [](auto& r, bool v) { r.set_timing_logs(v); }, [](auto& a) { return a.timing_logs(); },
       [] { return catalog::scan_timing_enabled(); }},
      {"fast_mode", false, [](auto& r, bool v) { r.set_fast_mode(v); }, [](auto& a) { return a.fast_mode(); },
       [] { return catalog::fast_mode(); }},
      {"change_tracking", true, [](auto& r, bool v) { r.set_change_tracking(v); },
       [](auto& a) { return a.change_tracking(); }, [&] { return !hook_calls.empty() && hook_calls.back(); }},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A flip away from the default followed by a flip back makes both requests real changes, so
    // each must alter the stored set and log an event.
    for (const bool value : {!c.initial, c.initial}) {
      const std::string before = all_switches();
      pb::ProcessingRequest request;
      c.request(request, value);
      auto answer = set(request);
      ASSERT_TRUE(answer) << answer.error().error_message();
      EXPECT_EQ(c.answer(*answer), value);
      EXPECT_EQ(meta(c.key), value ? "1" : "0");
      // Every change writes all five keys; the others keep their values.
      for (const char* other : kSwitchKeys) {
        if (std::string_view(other) != c.key) EXPECT_NE(meta(other), "-") << other;
      }
      EXPECT_NE(all_switches(), before);
      if (c.live) EXPECT_EQ(c.live(), value);
      // Counts every change across all cases: five switches times two requests gives ten events by
      // the end.
      ASSERT_EQ(events_named("processing_settings_changed").size(), ++logged);
    }
  }
  EXPECT_EQ(hook_calls, (std::vector<bool>{false, true}));
  // After every switch has returned to its default, all five keys are stored: four as "0" and
  // change_tracking as "1".
  EXPECT_EQ(all_switches(), "0 0 0 0 1 ");

  // The first event came from pausing. Its fields show paused true and the other three switches at
  // false; change_tracking is not among them.
  const auto fields = events_named("processing_settings_changed").front()["fields"];
  EXPECT_EQ(fields, nlohmann::json::parse(R"({"dino_enabled":false,"fast_mode":false,"paused":true,"timing_logs":false})"));
}

// Stored rows say paused '1' and fast_mode 'true', while the live state has drifted. A request
// that sets nothing, or sets exactly the stored values, writes no row and logs no event, yet it
// puts the live scanner and global flags back to what is stored.
TEST_F(ProcessingSwitchesTest, AnUnchangedRequestWritesNothingButReappliesTheStoredSwitches) {
  agent_sql("INSERT INTO agent_meta (key, value) VALUES ('processing_paused', '1'), ('fast_mode', 'true')");
  // Live state that drifted from the stored switches.
  set_processing_paused(*scanner_, false);
  catalog::set_fast_mode(true);
  catalog::set_scan_timing_enabled(true);

  struct Case {
    const char* what;
    std::function<void(pb::ProcessingRequest&)> request;
  };
  for (const Case& c : {Case{"no switch", [](auto&) {}},
                        Case{"the stored values", [](auto& r) {
                               r.set_paused(true);
                               r.set_fast_mode(false);  // "true" is not "1": off
                               r.set_change_tracking(true);
                             }}}) {
    SCOPED_TRACE(c.what);
    pb::ProcessingRequest request;
    c.request(request);
    auto answer = set(request);
    ASSERT_TRUE(answer) << answer.error().error_message();
    // The answer comes from the store: paused from '1', fast mode off because only "1" reads as
    // on, and change tracking true because its key is missing.
    EXPECT_TRUE(answer->paused());
    EXPECT_FALSE(answer->fast_mode());
    EXPECT_TRUE(answer->change_tracking());
    // No row is rewritten: 'true' stays as written and the missing keys stay missing.
    EXPECT_EQ(all_switches(), "1 - - true - ");
    EXPECT_TRUE(events_named("processing_settings_changed").empty());
    EXPECT_TRUE(scanner_paused());
    EXPECT_TRUE(operations_paused());
    EXPECT_FALSE(catalog::fast_mode());
    // With no timing_logs row the switch reads as off, so scan timing, turned on directly above,
    // is turned back off.
    EXPECT_FALSE(catalog::scan_timing_enabled());
  }

  // The next change rewrites every key as "1" or "0".
  pb::ProcessingRequest request;
  request.set_dino_enabled(true);
  ASSERT_TRUE(set(request));
  // The dino change rewrites every key: paused stays '1', fast_mode's 'true' becomes '0', and the
  // missing change_tracking is stored as its default '1'.
  EXPECT_EQ(all_switches(), "1 1 0 0 1 ");
}

// Switching change tracking off succeeds, stores "0" and answers false whether the hook is absent,
// succeeds or fails. Only a failing hook logs an error event and writes one line to stderr.
TEST_F(ProcessingSwitchesTest, AFailingChangeTrackingSwitchKeepsTheSuccessAndTheStoredValue) {
  struct Case {
    const char* what;
    std::optional<bool> hook_succeeds;  // none: no switch installed
    bool error_event;
  };
  for (const Case& c : {Case{"not installed", std::nullopt, false}, Case{"succeeds", true, false},
                        Case{"fails", false, true}}) {
    SCOPED_TRACE(c.what);
    // Removing the row restores the default true, so false is a real change in every case, giving
    // three change events at the end.
    agent_sql("DELETE FROM agent_meta WHERE key = 'change_tracking'");
    std::vector<bool> calls;
    // Cleared first so that the "not installed" case does not inherit the hook from an earlier
    // iteration.
    hook_ = nullptr;
    if (c.hook_succeeds) {
      // ok is copied into the lambda, while calls is captured by reference so the test can inspect
      // it after the request.
      hook_ = [&, ok = *c.hook_succeeds](bool on) -> AgentResult<void> {
        calls.push_back(on);
        if (ok) return {};
        // The expected texts show the wrap context placed before the inner message, joined by ":
        // ".
        return fail(AgentError::io(ENOSPC, "inotify watch limit reached").wrap("watch /photos"));
      };
    }
    const auto before = events_named(kChangeTrackingSwitchFailed).size();
    ::testing::internal::CaptureStderr();
    pb::ProcessingRequest request;
    request.set_change_tracking(false);
    auto answer = set(request);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(answer) << answer.error().error_message();
    EXPECT_FALSE(answer->change_tracking());
    EXPECT_EQ(meta("change_tracking"), "0");
    EXPECT_EQ(calls, c.hook_succeeds ? std::vector<bool>{false} : std::vector<bool>{});
    const auto failures = events_named(kChangeTrackingSwitchFailed);
    // before is taken per case because failure events accumulate across the loop.
    ASSERT_EQ(failures.size(), before + (c.error_event ? 1 : 0));
    if (c.error_event) {
      EXPECT_EQ(failures.back()["level"], "error");
      EXPECT_EQ(failures.back()["fields"],
                (nlohmann::json{{"change_tracking", false}, {"error", "watch /photos: inotify watch limit reached"}}));
      EXPECT_EQ(stderr_text, "change tracking could not switch: watch /photos: inotify watch limit reached\n");
    } else {
      EXPECT_EQ(stderr_text, "");
    }
  }
  EXPECT_EQ(events_named("processing_settings_changed").size(), 3u);
}

// With timing_logs false in the request, scan timing stays on only when MORVANE_SCAN_TIMING is
// exactly "1". The values "true", "01", " 1", an empty string or an absent variable all leave it
// off, while the answer still reports the stored false.
TEST_F(ProcessingSwitchesTest, ScanTimingStaysOnOnlyForAnEnvironmentValueOfExactlyOne) {
  const struct {
    std::optional<std::string> value;
    bool timing;
  } cases[] = {{std::nullopt, false}, {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["MORVANE_SCAN_TIMING"] = *c.value;
    // A fixed lookup built from the map stands in for the process environment, so no case touches
    // real environment variables.
    const base::EnvLookup env = base::fixed_env(vars);
    auto applied = apply_processing_request(store(), {.env = &env}, {.timing_logs = false});
    ASSERT_TRUE(applied) << applied.error().full_text();
    EXPECT_FALSE(applied->timing_logs);
    EXPECT_EQ(catalog::scan_timing_enabled(), c.timing);
  }
}

// A trigger aborts every insert into agent_meta. The request fails as INTERNAL carrying SQLite's
// message, and nothing live changes: no pause, no fast mode, no hook call and no event. Live
// changes are therefore applied only after the write succeeds.
TEST_F(ProcessingSwitchesTest, AFailedWriteChangesNothingLive) {
  agent_sql(
      "CREATE TRIGGER refuse_meta BEFORE INSERT ON agent_meta BEGIN SELECT RAISE(ABORT, 'agent_meta is read-only'); "
      "END");
  bool hook_called = false;
  hook_ = [&](bool) -> AgentResult<void> {
    hook_called = true;
    return {};
  };
  pb::ProcessingRequest request;
  request.set_paused(true);
  request.set_fast_mode(true);
  request.set_change_tracking(false);
  auto answer = set(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(answer.error().error_message().find("agent_meta is read-only"), std::string::npos)
      << answer.error().error_message();
  EXPECT_EQ(all_switches(), "- - - - - ");
  EXPECT_FALSE(scanner_paused());
  EXPECT_FALSE(operations_paused());
  EXPECT_FALSE(catalog::fast_mode());
  EXPECT_FALSE(hook_called);
  EXPECT_TRUE(events_named("processing_settings_changed").empty());
}

// Four threads each change a different switch at the same time, over ten rounds. Because every
// change writes all five keys, a request must not write back a stale copy of the others' values.
// The expected string is dino, timing and fast on, change tracking off, and paused at its default
// 0.
TEST_F(ProcessingSwitchesTest, SimultaneousRequestsKeepEveryoneElsesSwitch) {
  const std::function<void(pb::ProcessingRequest&)> setters[] = {
      [](auto& r) { r.set_dino_enabled(true); }, [](auto& r) { r.set_timing_logs(true); },
      [](auto& r) { r.set_fast_mode(true); }, [](auto& r) { r.set_change_tracking(false); }};
  for (int round = 0; round < 10; ++round) {
    agent_sql("DELETE FROM agent_meta WHERE key IN ('dino_enabled','timing_logs','fast_mode','change_tracking')");
    std::vector<std::thread> threads;
    for (const auto& setter : setters) {
      // setter refers to an element of the setters array, which outlives every thread because all
      // threads are joined inside the round.
      threads.emplace_back([&] {
        pb::ProcessingRequest request;
        setter(request);
        EXPECT_TRUE(set(request));
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(all_switches(), "0 1 1 1 0 ") << "round " << round;
  }
}

// Serves requests through a real listener, then clears the process-wide switches after the base
// teardown.
class ProcessingServedTest : public testing::ServedConsoleTest {
 protected:
  void TearDown() override {
    ServedConsoleTest::TearDown();
    reset_scan_switches();
  }
};

// A live SetProcessing call that sets only fast mode. The others are answered from their defaults,
// the flag is on process-wide, and "1" is stored.
TEST_F(ProcessingServedTest, AConsoleTurnsFastModeOnThroughTheListener) {
  serve();
  pb::ProcessingRequest request;
  request.set_fast_mode(true);
  auto answer = call_live<pb::ProcessingState>("SetProcessing", request);
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_TRUE(answer->fast_mode());
  EXPECT_TRUE(answer->change_tracking());
  EXPECT_FALSE(answer->paused());
  EXPECT_TRUE(catalog::fast_mode());
  auto db = agent_db();
  EXPECT_EQ(testing::query_text(db, "SELECT value FROM agent_meta WHERE key = 'fast_mode'"), "1");
}

}  // namespace
}  // namespace morvane::agent
