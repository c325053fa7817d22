// The poll's schedule and the refreshes, over a real controller.sqlite and
// the real check bookkeeping; the refresh step answers as a reachable or an
// unreachable agent would, so each check's outcome lands in the rows the
// answers are read from.
#include "morvane/desktop/agents/agent_polling.h"

#include <set>
#include <string>
#include <vector>

#include "agents/agent_registry_fixture.h"
#include "morvane/desktop/agents/agent_check.h"

namespace morvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::AgentRegistryTest;

constexpr std::int64_t kNow = 1'800'000'000;  // the fixture's wall clock

class AgentPollingTest : public AgentRegistryTest {
 protected:
  AgentPolling polling() {
    AgentPolling p;
    p.data_folder = data();
    p.library_dir = [] { return std::string("/library"); };
    p.clock = &wall;
    p.check = [this](std::string_view id) {
      checked.emplace_back(id);
      AgentCheckSteps steps;
      steps.sync = [this](std::string_view agent) -> SyncOutcome {
        if (unreachable.contains(std::string(agent))) {
          return std::unexpected("cannot connect to agent https://127.0.0.1:7443: transport error");
        }
        return SyncSuccess{};
      };
      return check_agent(data(), id, steps, {wall, steady});
    };
    p.after_checks = [this] { ++after_checks; };
    return p;
  }

  static std::vector<std::string> ids(const std::vector<RemoteAgent>& agents) {
    std::vector<std::string> out;
    for (const auto& agent : agents) out.push_back(agent.id);
    return out;
  }

  std::vector<std::string> checked;
  std::set<std::string> unreachable;
  int after_checks = 0;
};

TEST_F(AgentPollingTest, DueAgentsAreThoseWhoseTimeHasComeInScheduleThenIdOrder) {
  add_agent("b", "Bee", "next_poll_at=" + std::to_string(kNow));
  add_agent("a", "Ay", "next_poll_at=" + std::to_string(kNow));
  add_agent("c", "Cee", "next_poll_at=" + std::to_string(kNow + 1));
  add_agent("z", "Zed", "next_poll_at=5");

  auto db = open_controller_db(data());
  ASSERT_TRUE(db) << db.error();
  struct Case {
    std::int64_t now;
    std::vector<std::string> due;
  };
  const Case cases[] = {
      {kNow, {"z", "a", "b"}},          // equal times by id; now itself is due
      {kNow + 1, {"z", "a", "b", "c"}},
      {4, {}},
      {0, {}},                          // a clock before 1970 reads 0
  };
  for (const auto& c : cases) {
    auto due = due_agent_ids(*db, c.now);
    ASSERT_TRUE(due) << due.error();
    EXPECT_EQ(*due, c.due) << "now " << c.now;
  }
}

TEST_F(AgentPollingTest, APollChecksTheDueAgentsOnceAndAnswersEveryRecord) {
  // Nothing paired: null, nothing checked, no retry of queued work.
  auto none = poll_due_agents(polling());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  add_agent("b", "Bee");  // next_poll_at 0, as after start-up
  add_agent("a", "Ay", "next_poll_at=" + std::to_string(kNow + 60));
  auto first = poll_due_agents(polling());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ(checked, std::vector<std::string>{"b"});
  EXPECT_EQ(ids(**first), (std::vector<std::string>{"a", "b"}));  // all of them, not only the one checked
  EXPECT_EQ(after_checks, 1);
  EXPECT_EQ(sql("SELECT agent_id, status, next_poll_at - " + std::to_string(kNow) +
                " FROM agents ORDER BY agent_id"),
            "a|offline|60\nb|online|300\n");

  // Nothing due now: null, no check, no retry.
  auto idle = poll_due_agents(polling());
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_FALSE(*idle);
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_EQ(after_checks, 1);
}

TEST_F(AgentPollingTest, AFailingAgentComesBackAfterOneTwoFourSecondsAndGoesOfflineAtTheThird) {
  add_agent("a", "Ay");
  ASSERT_TRUE(poll_due_agents(polling()));
  unreachable.insert("a");
  wall.advance(300s);

  // Polls every second; the backed-off agent is checked only when due.
  std::vector<std::string> seen;  // second after the first failure -> status|failures
  const std::int64_t start = kNow + 300;
  for (int second = 0; second <= 6; ++second) {
    const std::size_t before = checked.size();
    auto polled = poll_due_agents(polling());
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_EQ(polled->has_value(), checked.size() > before);
    if (checked.size() > before) {
      seen.push_back(std::to_string(second) + ":" +
                     sql("SELECT status||'|'||poll_failures||'|'||(next_poll_at-" + std::to_string(start) +
                         ")||'|'||coalesce(last_error,'') FROM agents"));
    }
    wall.advance(1s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "0:online|1|1|\n",
                      "1:online|2|3|\n",
                      "3:offline|3|7|Could not reach this agent in 3 consecutive checks.\n",
                  }));

  // Back: the next due check puts it online again.
  unreachable.clear();
  wall.advance(300s);
  auto back = poll_due_agents(polling());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((**back)[0].status, "online");
  EXPECT_EQ((**back)[0].poll_failures, 0u);
}

TEST_F(AgentPollingTest, RefreshingAllChecksEveryAgentWhateverItsScheduleOrStatus) {
  auto empty = refresh_all_agents(polling());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(checked.empty());

  add_agent("r", "Revoked", "status='revoked', next_poll_at=" + std::to_string(kNow + 200));
  add_agent("u", "Upgrade", "status='upgrade_required', next_poll_at=" + std::to_string(kNow + 200));
  add_agent("m", "Mine", "managed=1, next_poll_at=" + std::to_string(kNow + 200));
  unreachable = {"r", "u"};
  auto all = refresh_all_agents(polling());
  ASSERT_TRUE(all) << all.error();
  // List order: the agent on this computer first, then by name.
  EXPECT_EQ(checked, (std::vector<std::string>{"m", "r", "u"}));
  EXPECT_EQ(ids(*all), checked);
  EXPECT_EQ(after_checks, 0);  // no retry of queued work on a refresh
  EXPECT_EQ(sql("SELECT agent_id, status, poll_failures, last_poll_at - " + std::to_string(kNow) +
                " FROM agents ORDER BY agent_id"),
            "m|online|0|0\nr|revoked|1|0\nu|upgrade_required|1|0\n");
}

TEST_F(AgentPollingTest, RefreshingOneAnswersItsRecordOrTheFailure) {
  add_agent("a", "Ay");
  add_agent("b", "Bee");
  auto one = refresh_one_agent(polling(), "b");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->id, "b");
  EXPECT_EQ(one->status, "online");
  EXPECT_EQ(checked, std::vector<std::string>{"b"});

  // An unreachable agent is answered with its recorded outcome, not a failure.
  unreachable.insert("a");
  auto away = refresh_one_agent(polling(), "a");
  ASSERT_TRUE(away) << away.error();
  EXPECT_EQ(away->poll_failures, 1u);

  // No such agent (ids match byte for byte): a failed check has no row to
  // record in and answers that; a check that passes finds no record.
  unreachable.insert("A");
  auto unknown = refresh_one_agent(polling(), "A");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kNoRowsText);
  auto missing = refresh_one_agent(polling(), "B");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kAgentNotFound);
}

}  // namespace
}  // namespace morvane::desktop
