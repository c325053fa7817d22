// The program's poll against a real morvane-agent: paired as the user
// pairs, then polled second by second on a clock the test moves, while the
// agent is stopped and started again on the same port.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agents/agent_registry_fixture.h"
#include "morvane/desktop/agents/agent_pairing.h"
#include "morvane/desktop/agents/agent_polling.h"
#include "morvane/desktop/program/desktop_setup.h"
#include "morvane/desktop/state/app_state.h"
#include "support/running_agent.h"

namespace morvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::RunningAgent;

class AgentPollingRealAgentTest : public testing::AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    wall.set(std::chrono::system_clock::now());
    state_ = std::make_unique<AppState>(AppStateInit{.data_dir = data()});
  }

  // status|poll_failures|next_poll_at - now|last_error of the one agent.
  std::string row() {
    return sql("SELECT status||'|'||poll_failures||'|'||(next_poll_at-" + std::to_string(base::unix_secs_of(wall)) +
               ")||'|'||coalesce(last_error,'') FROM agents");
  }
  std::optional<std::vector<RemoteAgent>> poll() {
    auto polled = poll_due_agents(app_agent_polling(*state_, {wall, steady}));
    EXPECT_TRUE(polled) << polled.error();
    return polled ? std::move(*polled) : std::nullopt;
  }

  std::unique_ptr<AppState> state_;
};

TEST_F(AgentPollingRealAgentTest, TheScheduleFollowsTheAgentAwayAndBack) {
  std::optional<RunningAgent> agent;
  agent.emplace(dir() / "agent");
  ASSERT_TRUE(agent->wait_serving()) << agent->out() << agent->err();
  const auto setup = agent->local_setup();
  ASSERT_TRUE(setup);
  const PairAgentRequest request{.endpoint = setup->endpoint, .pair_code = setup->pair_code,
                                 .fingerprint = setup->fingerprint, .console_name = "Poll test"};
  auto paired = pair_agent(*state_, request, {.clocks = {wall, steady}, .host_name = {}});
  ASSERT_TRUE(paired) << paired.error();
  ASSERT_EQ(row(), "online|0|300|\n");  // pairing checked it once

  // Start-up puts every agent due: the first poll checks it, the next has nothing to do.
  ASSERT_TRUE(reset_agent_session_counters(*state_));
  const std::string events_before = sql("SELECT COUNT(*) FROM agent_events WHERE kind='connect'");
  auto first = poll();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].status, "online");
  EXPECT_EQ((*first)[0].last_poll_at, base::unix_secs_of(wall));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM agent_events WHERE kind='connect'"),
            std::to_string(std::stoi(events_before) + 1) + "\n");
  EXPECT_EQ(poll(), std::nullopt);

  // Stopped: due again 1, 2 and 4 s after each failed check, offline at the third.
  const std::uint16_t port = agent->port();
  agent.reset();
  wall.advance(300s);
  std::vector<std::string> seen;
  for (int second = 0; second <= 6; ++second) {
    if (auto polled = poll()) seen.push_back(std::to_string(second) + ":" + row());
    wall.advance(1s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "0:online|1|1|\n",
                      "1:online|2|2|\n",
                      "3:offline|3|4|Could not reach this agent in 3 consecutive checks.\n",
                  }));
  EXPECT_EQ(sql("SELECT succeeded, detail LIKE 'cannot connect to agent https://%' FROM agent_events "
                "WHERE kind='connect' ORDER BY id DESC LIMIT 1"),
            "0|1\n");

  // Started again where it listened: the next due poll finds it online.
  agent.emplace(dir() / "agent", std::vector<std::string>{}, port);
  ASSERT_TRUE(agent->wait_serving()) << agent->out() << agent->err();
  wall.advance(1s);
  auto back = poll();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].status, "online");
  EXPECT_EQ(row(), "online|0|300|\n");
}

}  // namespace
}  // namespace morvane::desktop
