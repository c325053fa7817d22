// Installing and repairing the agent on this computer with the real agent
// program behind a stand-in for the user's service manager; pairing runs
// over real TLS. Failures of each pairing step with a scripted agent.
#include "morvane/desktop/local_agent/local_agent_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "agents/agent_registry_fixture.h"
#include "morvane/desktop/local_agent/agent_program.h"
#include "morvane/desktop/local_agent/local_agent_pairing.h"
#include "morvane/desktop/state/app_state.h"
#include "support/bound_port.h"
#include "support/fake_agent_program.h"
#include "support/fake_desktop.h"
#include "support/service_stand_in.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalAgentInstallTest : public testing::AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    agent_dir_ = dir() / "agent";
    service_.emplace(dir() / "service", agent_dir_);
    AppStateInit init;
    init.data_dir = data();
    state_ = std::make_shared<AppState>(std::move(init));
  }
  void TearDown() override { service_.reset(); }

  // One line per registry row in the form "id|managed|kind|status\n", ordered by id, so a test can
  // compare the whole registry with a single string.
  std::string managed_rows() const {
    return sql("SELECT agent_id, managed, connection_kind, status FROM agents ORDER BY agent_id");
  }
  // The key file the registration names now.
  fs::path key_path() const {
    // sql ends its row with a newline, and substr drops that last character; this relies on there
    // being exactly one registered agent.
    const std::string text = sql("SELECT key_path FROM agents");
    return text.substr(0, text.size() - 1);
  }

  fs::path agent_dir_;
  std::optional<testing::ServiceStandIn> service_;
  std::shared_ptr<AppState> state_;
};

TEST_F(LocalAgentInstallTest, InstallReplacesAnotherManagedAgentAndPairsOverTls) {
  // An older agent of this computer, registered with its key file.
  const fs::path old_key = data() / "agent-credentials" / "old.key.pem";
  // An older managed agent with a real key file under agent-credentials, so the test can check
  // that installing removes both the row and the file.
  testing::write_text(old_key, "old key");
  add_agent("old-agent", "before", "managed=1, key_path='" + old_key.string() + "'");

  const auto agent = install_local_agent(*state_);
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(service_->calls(), "service install --user --restart\nlocal-setup\n");
  EXPECT_TRUE(agent->managed);
  EXPECT_EQ(agent->connection_kind, "local");
  EXPECT_EQ(agent->status, "online");
  // Exactly one row is left, which shows the old-agent row was dropped and not kept beside the new
  // one.
  EXPECT_EQ(managed_rows(), agent->id + "|1|local|online\n");
  EXPECT_FALSE(fs::exists(old_key));
  EXPECT_TRUE(fs::exists(key_path()));

  // Installing again keeps the same registration, paired afresh.
  const auto again = install_local_agent(*state_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, agent->id);
  EXPECT_EQ(managed_rows(), agent->id + "|1|local|online\n");
}

TEST_F(LocalAgentInstallTest, RepairPairsAgainAndAFailedRemovalIsOnlyAWarning) {
  const auto agent = install_local_agent(*state_);
  ASSERT_TRUE(agent) << agent.error();
  // This call's result is discarded so the recorded install calls are cleared; the next check then
  // sees only the repair's three commands.
  service_->calls();

  std::ostringstream warnings;
  const auto repaired = repair_local_agent(*state_, warnings);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(service_->calls(), "service uninstall --user\nservice install --user --restart\nlocal-setup\n");
  EXPECT_EQ(warnings.str(), "");
  EXPECT_EQ(repaired->id, agent->id);
  EXPECT_EQ(managed_rows(), agent->id + "|1|local|online\n");

  // The registration is dropped directly, its key file with it, and the
  // agent paired again.
  const fs::path key_before = key_path();
  // From here on, uninstall fails with this message.
  service_->fail("uninstall", "the user service manager is not running");
  const auto after_failure = repair_local_agent(*state_, warnings);
  ASSERT_TRUE(after_failure) << after_failure.error();
  // The failure reaches the warning stream as one line, and repair still returns the agent.
  EXPECT_EQ(warnings.str(),
            "warning: could not remove the old local agent registration: the user service manager is not running\n");
  // Uninstall is still attempted, and install and local-setup follow it as before.
  EXPECT_EQ(service_->calls(), "service uninstall --user\nservice install --user --restart\nlocal-setup\n");
  EXPECT_EQ(managed_rows(), agent->id + "|1|local|online\n");
  // The registration was dropped directly, so pairing again wrote a new key file and deleted the
  // old one.
  EXPECT_NE(key_path(), key_before);
  EXPECT_FALSE(fs::exists(key_before));
}

TEST_F(LocalAgentInstallTest, WithoutTheProgramNothingChanges) {
  add_agent("registered", "before", "managed=1");
  // Points the agent program variable at a path that does not exist.
  service_->env().set(std::string(kAgentBinVariable), (dir() / "missing").string());
  const auto repaired = repair_local_agent(*state_, std::cerr);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), kAgentNotIncludedText);
  const auto installed = install_local_agent(*state_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kAgentNotIncludedText);
  // Neither call touched the registry or the service manager.
  EXPECT_EQ(sql("SELECT agent_id, managed FROM agents"), "registered|1\n");
  EXPECT_EQ(service_->calls(), "");
}

TEST_F(LocalAgentInstallTest, PairingStopsAtTheFirstFailingStepAndLeavesTheRegistry) {
  add_agent("registered", "before", "managed=1");
  testing::FakeAgentProgram fake(dir() / "fake");
  service_->env().set(std::string(kAgentBinVariable), fake.program().string());
  const testing::BoundPort silent;  // never listens
  // The agent's local-setup answer as a template; setup_with puts a chosen endpoint in place of
  // ENDPOINT.
  const std::string setup = "{\"agentId\":\"other\",\"endpoint\":\"ENDPOINT\",\"fingerprint\":\"ab\",\"pairCode\":\"p\"}";
  auto setup_with = [&](const std::string& endpoint) {
    std::string text = setup;
    // 8 is the length of "ENDPOINT".
    text.replace(text.find("ENDPOINT"), 8, endpoint);
    // Shell text for the fake program: it prints the JSON only when its third argument is
    // local-setup, and any other run prints nothing and exits 0.
    return "if [ \"$3\" = local-setup ]; then echo '" + text + "'; fi";
  };
  struct Case {
    const char* name;
    std::string behaviour;
    // For example "service" when the service install was the last run, or "local-setup".
    std::string last_words;  // of the last run
    std::string error;
  };
  // The cases fail at successive steps: the service install, the form of the setup output, the
  // endpoint check, and then reaching the endpoint.
  const Case cases[] = {
      {"the service install fails", "echo 'error: Failed to connect to bus' >&2; exit 1", "service",
       "Failed to connect to bus"},
      {"local-setup prints something else", "if [ \"$3\" = local-setup ]; then echo 'starting'; fi", "local-setup",
       "unexpected agent output: "},
      {"the endpoint names a host", setup_with("localhost:7443"), "local-setup",
       "the agent reported an invalid endpoint localhost:7443"},
      {"nothing listens", setup_with("127.0.0.1:" + std::to_string(silent.port)), "local-setup",
       "the agent did not start; see its log in " + (agent_dir_ / "logs").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.write(c.behaviour);
    // Short waits keep the "nothing listens" case quick before pairing gives up.
    const auto paired = pair_local_agent(*state_, {.attempt = 100ms, .pause = 20ms, .give_up = 300ms});
    ASSERT_FALSE(paired);
    // A prefix match, because some errors carry more text after it, such as the output that
    // followed "unexpected agent output: ".
    EXPECT_TRUE(paired.error().starts_with(c.error)) << paired.error();
    // Index 2 is the third argument of the fake's last run, which names the step pairing stopped
    // at.
    ASSERT_GE(fake.arguments().size(), 3u);
    EXPECT_EQ(fake.arguments()[2], c.last_words);
    // A failure at any step leaves the earlier managed registration in place.
    EXPECT_EQ(sql("SELECT agent_id, managed FROM agents"), "registered|1\n");
  }
}

}  // namespace
}  // namespace morvane::desktop
