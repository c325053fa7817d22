/*
 * These tests cover check_agent, which runs the sync step of AgentCheckSteps for one agent and
 * then records the result. The result goes into that agent's row (status, failure count, last and
 * next poll times, last error) and into a connect row in agent_events. The fixture's wall clock
 * fixes the stored times, and its steady clock, advanced inside the steps, fixes each event's
 * duration. The suite covers the status rules, the failure backoff, the expired-certificate note,
 * rollback, the mesh_pair and map_local_folders follow-ups, and one-at-a-time checks per agent.
 * poll_retry_delay is compared with an independent Python computation, and next_agent_status is
 * tested on its own.
 */
#include "morvane/desktop/agents/agent_check.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agents/agent_registry_fixture.h"
#include "morvane/base/process/process.h"

namespace morvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::AgentRegistryTest;

// bookkeeping subtracts this from the stored times, so a check made at the fixture's start shows
// last_poll_at 0 and next_poll_at as the delay.
constexpr std::int64_t kNow = 1'800'000'000;  // the fixture's wall clock

// Every test starts with one registered agent, a1. The helpers run a single check whose refresh
// takes 250 ms on the steady clock.
class AgentCheckTest : public AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    add_agent("a1");
  }

  // One check whose refresh answers `outcome`.
  std::expected<void, std::string> check(SyncOutcome outcome, std::string_view agent = "a1") {
    // The lambda uses `outcome`, a parameter of this call, so it is only valid while check_agent
    // runs inside check. The 250 ms advance is what every connect event below reports as
    // duration_ms.
    AgentCheckSteps steps;
    steps.sync = [&](std::string_view) {
      steady.advance(250ms);
      return outcome;
    };
    return check_agent(data(), agent, steps, {wall, steady});
  }
  std::expected<void, std::string> fail(const std::string& error) { return check(std::unexpected(error)); }
  std::expected<void, std::string> succeed(std::optional<std::string> note = std::nullopt) {
    return check(SyncSuccess{std::move(note)});
  }

  // status|poll_failures|last_poll_at|next_poll_at - now|last_error
  std::string bookkeeping() {
    // NULL is shown as the word NULL, so a cleared error can be told apart from an empty string.
    return sql("SELECT status, poll_failures, last_poll_at - " + std::to_string(kNow) + ", next_poll_at - " +
               std::to_string(kNow) + ", coalesce(last_error, 'NULL') FROM agents WHERE agent_id='a1'");
  }
  std::string events() {
    // Ordered by id, so the events read in the order the checks wrote them.
    return sql("SELECT kind, succeeded, duration_ms, bytes, coalesce(detail, 'NULL') FROM agent_events "
               "ORDER BY id");
  }
};

// After one failure the agent stays online, with poll_failures 1 and the next poll 1 s later, and
// last_error is still NULL. The connect event keeps the refresh's own text, 250 ms and 0 bytes.
TEST_F(AgentCheckTest, AFirstFailedCheckLeavesANewAgentOnlineAndDueInASecond) {
  ASSERT_TRUE(fail("cannot connect to agent https://127.0.0.1:7443: transport error: Connection refused"));
  EXPECT_EQ(bookkeeping(), "online|1|0|1|NULL\n");
  EXPECT_EQ(events(), "connect|0|250|0|cannot connect to agent https://127.0.0.1:7443: transport error: "
                      "Connection refused\n");
}

TEST_F(AgentCheckTest, ConsecutiveFailuresBackOffAndTurnTheAgentOffline) {
  struct Step {
    std::string row;         // status|poll_failures|last_error
    std::int64_t low, high;  // bounds of next_poll_at - now
  };
  // The base delay is 2^(failures-1), capped at 300 s, and the agent goes offline from the third
  // failure. From the fourth failure a spread of up to delay/5 either way is added, and the result
  // is clamped to 300. For example, 4 failures give 8±1 = 7..9; 9 failures give 256±51, capped to
  // 205..300; 10 or more give 300±60, capped to 240..300.
  const Step steps[] = {
      {"online|1|NULL", 1, 1},     {"online|2|NULL", 2, 2},
      {"offline|3|Could not reach this agent in 3 consecutive checks.", 4, 4},
      {"offline|4|Could not reach this agent in 4 consecutive checks.", 7, 9},
      {"offline|5|Could not reach this agent in 5 consecutive checks.", 13, 19},
      {"offline|6|Could not reach this agent in 6 consecutive checks.", 26, 38},
      {"offline|7|Could not reach this agent in 7 consecutive checks.", 52, 76},
      {"offline|8|Could not reach this agent in 8 consecutive checks.", 103, 153},
      {"offline|9|Could not reach this agent in 9 consecutive checks.", 205, 300},
      {"offline|10|Could not reach this agent in 10 consecutive checks.", 240, 300},
      {"offline|11|Could not reach this agent in 11 consecutive checks.", 240, 300},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(fail("timed out"));
    EXPECT_EQ(sql("SELECT status, poll_failures, coalesce(last_error, 'NULL') FROM agents"), step.row + "\n");
    const std::int64_t due = std::stoll(sql("SELECT next_poll_at - last_poll_at FROM agents"));
    EXPECT_GE(due, step.low) << step.row;
    EXPECT_LE(due, step.high) << step.row;
    // Moving the wall clock gives each check a different now; the delay is read relative to
    // last_poll_at, so the advance does not skew it.
    wall.advance(1h);
  }
  // Each failed check adds exactly one connect event, and none of them is marked succeeded.
  EXPECT_EQ(sql("SELECT count(*), sum(succeeded) FROM agent_events WHERE kind='connect'"), "11|0\n");
}

TEST_F(AgentCheckTest, StatusMovesAsTheTableSays) {
  const std::string incompatible = "The agent and controller versions are incompatible.";
  const std::string revoked = "This console is no longer authorized by the agent.";
  const std::string away3 = "Could not reach this agent in 3 consecutive checks.";
  struct Case {
    std::string previous;
    int stored_failures;
    std::optional<std::string> error;  // nullopt: the check succeeds
    std::string status;
    int failures;
    std::optional<int> due_in;  // nullopt from the fourth failure on: spread
    std::string message;
  };
  // Any success sets online, 0 failures, a 300 s next poll and no error, whatever the earlier
  // status. On failure, an error containing "incompatible with console protocol" gives
  // upgrade_required, and one containing "console is not authorized" (case-sensitive) gives
  // revoked. Any other error keeps an exact revoked or upgrade_required status, and otherwise
  // gives online below 3 failures and offline from 3. A negative stored count behaves as 0, so the
  // next count is 1.
  const Case cases[] = {
      {"offline", 7, std::nullopt, "online", 0, 300, "NULL"},
      {"revoked", 7, std::nullopt, "online", 0, 300, "NULL"},
      {"upgrade_required", 0, std::nullopt, "online", 0, 300, "NULL"},
      {"something else", 0, std::nullopt, "online", 0, 300, "NULL"},
      {"online", 0, "agent protocol 7..=9 is incompatible with console protocol 6..=6", "upgrade_required", 1, 1,
       incompatible},
      {"online", 0, "incompatible with console protocol", "upgrade_required", 1, 1, incompatible},
      {"revoked", 1, "incompatible with console protocol", "upgrade_required", 2, 2, incompatible},
      {"online", 0, "code: 'Permission denied', message: \"console is not authorized\"", "revoked", 1, 1, revoked},
      {"upgrade_required", 1, "console is not authorized", "revoked", 2, 2, revoked},
      {"revoked", 0, "transport error", "revoked", 1, 1, revoked},
      {"revoked", 4, "transport error", "revoked", 5, std::nullopt, revoked},
      {"upgrade_required", 2, "transport error", "upgrade_required", 3, 4, incompatible},
      {"Revoked", 2, "transport error", "offline", 3, 4, away3},
      {"offline", 1, "transport error", "online", 2, 2, "NULL"},
      {"offline", -4, "transport error", "online", 1, 1, "NULL"},
      {"online", 2, "Console is not authorized", "offline", 3, 4, away3},
  };
  for (const auto& c : cases) {
    const std::string name = c.previous + " / " + c.error.value_or("success");
    // All cases reuse the single row in turn; the wall clock never moves, so last_poll_at stays at
    // kNow.
    ASSERT_EQ(sql("UPDATE agents SET status='" + c.previous + "', poll_failures=" + std::to_string(c.stored_failures)),
              "");
    ASSERT_TRUE(c.error ? fail(*c.error) : succeed()) << name;
    EXPECT_EQ(sql("SELECT status, poll_failures, last_poll_at - " + std::to_string(kNow) +
                  ", coalesce(last_error, 'NULL') FROM agents"),
              c.status + "|" + std::to_string(c.failures) + "|0|" + c.message + "\n")
        << name;
    if (c.due_in) {
      EXPECT_EQ(sql("SELECT next_poll_at - last_poll_at FROM agents"), std::to_string(*c.due_in) + "\n") << name;
    }
  }
}

TEST_F(AgentCheckTest, EveryCheckAddsOneConnectEventWithTheRefreshsError) {
  ASSERT_TRUE(fail("transport error"));
  ASSERT_TRUE(succeed());
  ASSERT_TRUE(fail(""));
  // A failure with an empty error stores an empty detail, not NULL; only the success row has NULL.
  EXPECT_EQ(events(), "connect|0|250|0|transport error\nconnect|1|250|0|NULL\nconnect|0|250|0|\n");
}

TEST_F(AgentCheckTest, AFailedRenewalStaysVisibleAfterASuccessfulCheck) {
  ASSERT_EQ(sql("UPDATE agents SET status='offline', poll_failures=5, last_error='old'"), "");
  const std::string note = "certificate renewal failed: code: 'Unknown', message: \"Service was not ready: x\"";
  // A success note is kept as last_error and as the connect detail even though the agent is online
  // with 0 failures.
  ASSERT_TRUE(succeed(note));
  EXPECT_EQ(bookkeeping(), "online|0|0|300|" + note + "\n");
  EXPECT_EQ(events(), "connect|1|250|0|" + note + "\n");
  // The next clean check clears it.
  ASSERT_TRUE(succeed());
  EXPECT_EQ(bookkeeping(), "online|0|0|300|NULL\n");
}

TEST_F(AgentCheckTest, AFailedCheckWithAnExpiredCertificateSaysToPairAgain) {
  struct Case {
    std::int64_t expires_in;  // seconds from now
    const char* error;
    std::string row;
  };
  // A certificate that expires at or before now (0 and -86400 here) replaces a failed check's
  // error with the pair-again text. The status still follows the refresh error: transport error
  // stays online, not authorized becomes revoked. Expiry 1 s later leaves the error NULL.
  const Case cases[] = {
      {0, "transport error", "online|1|0|1|This console's certificate for this agent has expired; pair with the agent again."},
      {-86400, "console is not authorized",
       "revoked|1|0|1|This console's certificate for this agent has expired; pair with the agent again."},
      {1, "transport error", "online|1|0|1|NULL"},
  };
  for (const auto& c : cases) {
    // Each case resets status and failures, so every case is a first failure.
    ASSERT_EQ(sql("UPDATE agents SET status='online', poll_failures=0, client_cert_expires_at=" +
                  std::to_string(kNow + c.expires_in)),
              "");
    ASSERT_TRUE(fail(c.error));
    EXPECT_EQ(bookkeeping(), c.row + "\n") << c.expires_in;
  }
  // A successful check with an expired certificate (the agent let it pass)
  // is online as ever.
  ASSERT_TRUE(succeed());
  EXPECT_EQ(bookkeeping(), "online|0|0|300|NULL\n");
}

TEST_F(AgentCheckTest, AnAgentRemovedDuringAFailedRefreshFailsTheCheckAndStoresNothing) {
  AgentCheckSteps steps;
  steps.sync = [&](std::string_view) -> SyncOutcome {
    EXPECT_EQ(sql("DELETE FROM agents WHERE agent_id='a1'"), "");
    return std::unexpected(std::string("transport error"));
  };
  // The failure bookkeeping finds no row, so the check fails with the no-rows text, and no connect
  // event is left behind.
  auto checked = check_agent(data(), "a1", steps, {wall, steady});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), kNoRowsText);
  EXPECT_EQ(sql("SELECT count(*) FROM agent_events"), "0\n");

  // After a successful refresh the update touches no row, and that is fine.
  add_agent("a2");
  steps.sync = [&](std::string_view) -> SyncOutcome {
    EXPECT_EQ(sql("DELETE FROM agents WHERE agent_id='a2'"), "");
    return SyncSuccess{};
  };
  // The same removal after a successful refresh is not an error.
  EXPECT_TRUE(check_agent(data(), "a2", steps, {wall, steady}));
}

TEST_F(AgentCheckTest, ABookkeepingFailureRollsEverythingBack) {
  // The trigger makes the poll_failures update fail with the RAISE text; check_agent must return
  // that text unchanged.
  ASSERT_EQ(sql("UPDATE agents SET poll_failures=1;"
                "CREATE TRIGGER refuse BEFORE UPDATE OF poll_failures ON agents BEGIN "
                "SELECT RAISE(ABORT, 'the registry is read-only'); END;"),
            "");
  auto checked = fail("transport error");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "the registry is read-only");
  EXPECT_EQ(sql("SELECT count(*) FROM agent_events"), "0\n") << "the connect event went with the rollback";
  // The row keeps the failure count and status it had before the check.
  EXPECT_EQ(sql("SELECT poll_failures, status FROM agents"), "1|offline\n");

  // Without a usable data folder the check answers the opener's text.
  const auto file = dir() / "a-file";
  testing::write_text(file, "x");
  AgentCheckSteps steps;
  steps.sync = [](std::string_view) -> SyncOutcome { return SyncSuccess{}; };
  // The data folder path is a regular file, so opening the registry fails before any step runs,
  // and the check returns that opener error.
  auto unopened = check_agent(file, "a1", steps, {wall, steady});
  ASSERT_FALSE(unopened);
  EXPECT_FALSE(unopened.error().empty());
}

TEST_F(AgentCheckTest, FollowUpStepsRunAsTheRefreshAllowsAndNeverFailTheCheck) {
  std::vector<std::string> ran;
  AgentCheckSteps steps;
  bool refresh_ok = true;
  steps.sync = [&](std::string_view id) -> SyncOutcome {
    ran.push_back("sync " + std::string(id));
    if (refresh_ok) return SyncSuccess{};
    return std::unexpected(std::string("transport error"));
  };
  steps.mesh_pair = [&](std::string_view id) -> std::expected<void, std::string> {
    ran.push_back("mesh " + std::string(id));
    steady.advance(40ms);
    return std::unexpected(std::string("console is not authorized"));
  };
  steps.map_local_folders = [&](std::string_view id) -> std::expected<void, std::string> {
    ran.push_back("map " + std::string(id));
    return std::unexpected(std::string("no such source: 8"));
  };

  ::testing::internal::CaptureStderr();
  // After a successful sync both follow-ups run, mesh_pair first; after a failed sync only
  // map_local_folders runs. Neither follow-up's failure fails the check.
  ASSERT_TRUE(check_agent(data(), "a1", steps, {wall, steady}));
  refresh_ok = false;
  ASSERT_TRUE(check_agent(data(), "a1", steps, {wall, steady}));
  const std::string warnings = ::testing::internal::GetCapturedStderr();

  // map_local_folders failures only print a warning to stderr, on both checks. A mesh_pair failure
  // becomes its own event, with a prefixed message.
  EXPECT_EQ(ran, (std::vector<std::string>{"sync a1", "mesh a1", "map a1", "sync a1", "map a1"}));
  EXPECT_EQ(warnings,
            "warning: could not map the local agent's folders: no such source: 8\n"
            "warning: could not map the local agent's folders: no such source: 8\n");
  // The pairing event measures from the check's start; the connect event
  // includes the follow-up steps.
  EXPECT_EQ(events(),
            "mesh_pair|0|40|0|the agent on this computer could not pair with it: console is not authorized\n"
            "connect|1|40|0|NULL\n"
            "connect|0|0|0|transport error\n");
  // The failure count comes from the second refresh alone; the follow-up failures on the first
  // check are not counted.
  EXPECT_EQ(bookkeeping(), "online|1|0|1|NULL\n");
}

TEST_F(AgentCheckTest, ChecksOfOneAgentTakeTurns) {
  constexpr int kChecks = 4;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  AgentCheckSteps steps;
  // Each refresh counts how many refreshes are running at once and keeps the largest count in
  // `most`. A maximum of 1 across four threads shows the checks never overlapped.
  steps.sync = [&](std::string_view) -> SyncOutcome {
    const int now_inside = ++inside;
    int seen = most.load();
    // compare_exchange_weak reloads `seen` when it fails, so the loop retries until `most` holds
    // at least now_inside.
    while (now_inside > seen && !most.compare_exchange_weak(seen, now_inside)) {
    }
    // Long enough for the others to arrive while this refresh runs.
    std::this_thread::sleep_for(30ms);
    --inside;
    return std::unexpected(std::string("transport error"));
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kChecks; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(check_agent(data(), "a1", steps, {wall, steady})); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  // Each check counted on top of the one before it.
  EXPECT_EQ(sql("SELECT poll_failures FROM agents"), "4\n");
}

TEST_F(AgentCheckTest, ChecksOfDifferentAgentsRunSideBySide) {
  add_agent("a2");
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool both_inside = false;
  AgentCheckSteps steps;
  steps.sync = [&](std::string_view) -> SyncOutcome {
    // Each refresh announces its arrival, then waits until both have arrived. The first wakes on
    // the second one's notify, and the second finds the predicate already true.
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    // Both refreshes must be under way at once; a check that waited for the
    // other would time out here instead.
    both_inside = changed.wait_for(lock, 60s, [&] { return arrived == 2; });
    return SyncSuccess{};
  };
  std::thread first([&] { EXPECT_TRUE(check_agent(data(), "a1", steps, {wall, steady})); });
  std::thread second([&] { EXPECT_TRUE(check_agent(data(), "a2", steps, {wall, steady})); });
  first.join();
  second.join();
  EXPECT_TRUE(both_inside);
}

// Python 3.11's hash of bytes is SipHash-1-3 with a zero key when
// PYTHONHASHSEED=0; it computes the spread here independently.
std::vector<std::int64_t> python_delays(const std::vector<std::tuple<std::string, std::uint32_t, std::int64_t>>& cases) {
  // The script prints, per line, min(2^min(n-1, 9), 300). From n = 4 it adds h mod (2j+1) - j,
  // where j = max(delay/5, 1) and h hashes a key built from the agent's bytes, n and now, then
  // clamps the result to 1..300. For example, n = 5 gives 16 with j = 3, so 13..19.
  std::string script =
      "import sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    agent, n, now = line.split(' ')\n"
      "    n, now = int(n), int(now)\n"
      "    delay = min(2 ** min(n - 1, 9), 300)\n"
      "    if n >= 4:\n"
      "        key = agent.encode() + b'\\xff' + n.to_bytes(4, 'little') + (now % 2**64).to_bytes(8, 'little')\n"
      "        h = hash(key) % 2**64\n"
      "        j = max(delay // 5, 1)\n"
      "        delay = min(max(delay - j + h % (2 * j + 1), 1), 300)\n"
      "    print(delay)\n";
  std::string input;
  for (const auto& [agent, n, now] : cases) input += agent + " " + std::to_string(n) + " " + std::to_string(now) + "\n";
  // env sets PYTHONHASHSEED=0 for the interpreter; the cases go in on stdin, one "agent n now"
  // line each.
  auto run = base::run_process({"/usr/bin/env", {"PYTHONHASHSEED=0", "/usr/bin/python3", "-c", script}}, input, {});
  EXPECT_TRUE(run);
  std::vector<std::int64_t> out;
  if (!run) return out;
  EXPECT_EQ(run->exit_code, 0u) << run->err;
  // Splits stdout into one integer per line, in the same order as the cases.
  for (std::size_t at = 0; at < run->out.size();) {
    const auto end = run->out.find('\n', at);
    out.push_back(std::stoll(run->out.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// 3 agents × 12 counts × 3 times gives 108 cases. 4000000000 checks that the exponent cap holds
// for huge counts. The two nearby times check that the spread changes with now. The non-ASCII id
// checks that both sides hash the same bytes.
TEST(AgentCheckSpread, TheRetryDelayIsAPureFunctionOfAgentCountAndTime) {
  std::vector<std::tuple<std::string, std::uint32_t, std::int64_t>> cases;
  for (std::string agent : {"a1", "6f1c1e52-6a0b-4c1e-9d53-1f1b2a3c4d5e", "ägent"}) {
    for (std::uint32_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 21u, 4000000000u}) {
      for (std::int64_t now : {std::int64_t{0}, std::int64_t{1'800'000'000}, std::int64_t{1'800'000'001}}) {
        cases.emplace_back(agent, n, now);
      }
    }
  }
  const auto expected = python_delays(cases);
  ASSERT_EQ(expected.size(), cases.size());
  std::set<std::int64_t> spread_of_ten;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [agent, n, now] = cases[i];
    const std::int64_t delay = poll_retry_delay(agent, n, now);
    EXPECT_EQ(delay, expected[i]) << agent << " " << n << " " << now;
    // A second call with the same inputs must give the same delay: nothing but agent, count and
    // time feeds it.
    EXPECT_EQ(poll_retry_delay(agent, n, now), delay);
    // For n ≥ 10 the base delay is always 300, so any variety here comes from the spread alone.
    if (n >= 10) spread_of_ten.insert(delay);
  }
  EXPECT_GT(spread_of_ten.size(), 1u) << "agents failing together come back at different moments";
}

TEST(AgentCheckStatus, NextStatusKeepsOnlyTheTwoExactWords) {
  struct Case {
    const char* stored;
    std::uint32_t failures;
    const char* next;
  };
  // Only the exact words revoked and upgrade_required survive, whatever the count. Anything else,
  // "Revoked" and "" included, becomes online below 3 failures and offline from 3.
  const Case cases[] = {
      {"revoked", 1, "revoked"},          {"upgrade_required", 9, "upgrade_required"},
      {"offline", 2, "online"},           {"online", 3, "offline"},
      {"Revoked", 5, "offline"},          {"online", 0, "online"},
      {"", 3, "offline"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_agent_status(c.stored, c.failures), c.next) << c.stored << c.failures;
}

}  // namespace
}  // namespace morvane::desktop
