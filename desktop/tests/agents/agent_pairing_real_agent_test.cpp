// Pairing and checking against a real morvane-agent with local-setup's code
// and fingerprint, reached through a TCP relay (an agent on another port): a wrong pin first, a reused code after, pairing again,
// a renewal when the desktop's clock runs 80 days ahead, an expired
// certificate when both run 91 days ahead, and an agent an hour ahead.
#include <gtest/gtest.h>

#include <chrono>

#include "agents/pairing_fixture.h"
#include "morvane/desktop/agents/agent_sync.h"
#include "support/tcp_relay.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::run_tool;

using namespace std::chrono_literals;
using testing::LocalSetup;
using testing::PairingTest;
using testing::RunningAgent;

constexpr auto kDay = 24h;

class AgentPairingRealTest : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    wall.set(std::chrono::system_clock::now());
    pictures_ = dir() / "pictures";
    fs::create_directories(pictures_);
    ASSERT_TRUE(base::atomic_write_file(pictures_ / "a.jpg", "not really a picture"));
  }

  // Starts the agent on `agent_dir` and publishes the pictures folder once.
  std::unique_ptr<RunningAgent> start_agent(std::vector<std::string> prefix = {}, bool publish = true) {
    auto agent = std::make_unique<RunningAgent>(dir() / "agent", std::move(prefix));
    EXPECT_TRUE(agent->wait_serving()) << agent->out() << agent->err();
    if (publish) {
      const auto added = testing::run_tool(MORVANE_AGENT_PROGRAM,
                                           {"--data-dir", (dir() / "agent").string(), "local-add-folder",
                                            pictures_.string()});
      EXPECT_EQ(added.exit_code, 0u) << added.out << added.err;
    }
    return agent;
  }

  // local-setup run under the same clock as the agent, so that its pair
  // code is still valid for it.
  std::optional<LocalSetup> local_setup_under(std::vector<std::string> prefix) {
    prefix.insert(prefix.end(), {MORVANE_AGENT_PROGRAM, "--data-dir", (dir() / "agent").string(), "local-setup"});
    const std::string program = prefix.front();
    prefix.erase(prefix.begin());
    const auto run = testing::run_tool(program, prefix);
    const auto answer = nlohmann::json::parse(run.out, nullptr, false);
    if (run.exit_code != 0 || !answer.is_object()) {
      ADD_FAILURE() << run.out << run.err;
      return std::nullopt;
    }
    return LocalSetup{answer.value("agentId", ""), answer.value("endpoint", ""), answer.value("fingerprint", ""),
                      answer.value("pairCode", "")};
  }

  PairAgentRequest request(const LocalSetup& setup) {
    return PairAgentRequest{.endpoint = setup.endpoint, .pair_code = setup.pair_code,
                            .fingerprint = setup.fingerprint};
  }

  std::string key_path() {
    std::string path = sql("SELECT key_path FROM agents");
    if (!path.empty()) path.pop_back();
    return path;
  }

  fs::path pictures_;
};

TEST_F(AgentPairingRealTest, WrongPinReusedCodeAndPairingAgain) {
  auto running = start_agent();
  testing::TcpRelay relay(running->port());
  auto setup = running->local_setup();
  ASSERT_TRUE(setup);
  setup->endpoint = "127.0.0.1:" + std::to_string(relay.port());

  // A pin of another certificate: refused at the handshake, nothing stored,
  // and the code is still good.
  auto wrong = request(*setup);
  wrong.fingerprint = std::string(64, 'e');
  auto refused = pair_agent(state(), wrong, options());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cannot connect to agent https://" + setup->endpoint + ": "))
      << refused.error();
  EXPECT_EQ(sql("SELECT count(*) FROM agents"), "0\n");
  EXPECT_TRUE(key_files().empty());

  auto paired = pair_agent(state(), request(*setup), options());
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->id, setup->agent_id);
  EXPECT_EQ(paired->status, "online");
  EXPECT_EQ(paired->connection_kind, "local");
  ASSERT_EQ(paired->folders.size(), 1u);
  EXPECT_EQ(paired->folders[0].path, pictures_.string());

  const std::string first_key = key_path();
  const auto first_files = key_files();
  ASSERT_EQ(first_files.size(), 1u);
  const std::string console_id = first_files.begin()->substr(0, 36);
  EXPECT_EQ(*first_files.begin(), console_id + ".key.pem");
  EXPECT_EQ(sql("SELECT agent_id, console_id, endpoint, fingerprint, status, managed, key_path FROM agents"),
            setup->agent_id + "|" + console_id + "|https://" + setup->endpoint + "|" + setup->fingerprint +
                "|online|0|" + first_key + "\n");
  EXPECT_EQ(sql("SELECT count(*) FROM agent_folders"), "1\n");
  const auto key_text = run_tool("openssl", {"pkey", "-in", first_key, "-noout", "-text"});
  EXPECT_EQ(key_text.exit_code, 0u) << key_text.err;
  EXPECT_NE(key_text.out.find("ASN1 OID: prime256v1"), std::string::npos) << key_text.out;

  // The same code again: the agent's refusal, nothing stored.
  const std::string registry = sql("SELECT * FROM agents");
  auto reused = pair_agent(state(), request(*setup), options());
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().starts_with("code: '")) << reused.error();
  EXPECT_EQ(sql("SELECT * FROM agents"), registry);
  EXPECT_EQ(key_files(), first_files);

  // A new code pairs again: a new console and key, the first key deleted,
  // the row's creation time and history kept.
  const std::string created = sql("SELECT created_at FROM agents");
  wall.advance(10s);
  auto again = running->local_setup();
  ASSERT_TRUE(again);
  again->endpoint = setup->endpoint;
  auto second = pair_agent(state(), request(*again), options());
  ASSERT_TRUE(second) << second.error();
  const auto second_files = key_files();
  ASSERT_EQ(second_files.size(), 1u);
  EXPECT_NE(*second_files.begin(), *first_files.begin());
  EXPECT_FALSE(fs::exists(first_key));
  EXPECT_EQ(sql("SELECT created_at FROM agents"), created);
  EXPECT_EQ(sql("SELECT kind, succeeded FROM agent_events ORDER BY id"), "pair|1\nconnect|1\npair|1\nconnect|1\n");
}

TEST_F(AgentPairingRealTest, ClocksAheadRenewThenExpire) {
  auto running = start_agent();
  auto relay = std::make_unique<testing::TcpRelay>(running->port());
  auto setup = running->local_setup();
  ASSERT_TRUE(setup);
  setup->endpoint = "127.0.0.1:" + std::to_string(relay->port());
  auto paired = pair_agent(state(), request(*setup), options());
  ASSERT_TRUE(paired) << paired.error();
  const std::string first_key = key_path();
  const std::string console_id = fs::path(first_key).filename().string().substr(0, 36);

  // 80 days on, the 90-day certificate is inside the renewal window.
  base::ManualWallClock ahead(wall.now() + 80 * kDay);
  ASSERT_TRUE(check_paired_agent(state(), setup->agent_id, {ahead, steady}));
  const std::string renewed_key = key_path();
  const std::string renewed_name = fs::path(renewed_key).filename().string();
  EXPECT_TRUE(renewed_name.starts_with(console_id + "-") && renewed_name.ends_with(".key.pem")) << renewed_name;
  EXPECT_FALSE(fs::exists(first_key));
  EXPECT_EQ(key_files(), std::set<std::string>{renewed_name});
  EXPECT_EQ(sql("SELECT status, coalesce(last_error, 'NULL') FROM agents"), "online|NULL\n");
  // The next check connects with the renewed certificate.
  ASSERT_TRUE(check_paired_agent(state(), setup->agent_id, {ahead, steady}));
  EXPECT_EQ(sql("SELECT status, poll_failures, coalesce(last_error, 'NULL') FROM agents"), "online|0|NULL\n");

  // 91 days on for both: the agent's certificates last 90 days.
  relay.reset();
  running.reset();
  auto late = start_agent({"faketime", "-m", "-f", "+91d"}, false);
  testing::TcpRelay late_relay(late->port());
  ASSERT_EQ(sql("UPDATE agents SET endpoint='https://127.0.0.1:" + std::to_string(late_relay.port()) + "'"), "");
  base::ManualWallClock later(wall.now() + 91 * kDay);
  ASSERT_TRUE(check_paired_agent(state(), setup->agent_id, {later, steady}));
  EXPECT_EQ(sql("SELECT coalesce(last_error, 'NULL') FROM agents"), std::string(kCertificateExpiredMessage) + "\n");
  EXPECT_EQ(sql("SELECT succeeded FROM agent_events ORDER BY id DESC LIMIT 1"), "0\n");
}

TEST_F(AgentPairingRealTest, AnAgentAnHourAheadPairsAndSyncs) {
  auto running = start_agent({"faketime", "-m", "-f", "+1h"});
  const auto setup = local_setup_under({"faketime", "-m", "-f", "+1h"});
  ASSERT_TRUE(setup);
  auto paired = pair_agent(state(), request(*setup), options());
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->status, "online");
  ASSERT_EQ(paired->folders.size(), 1u);
  ASSERT_TRUE(check_paired_agent(state(), setup->agent_id, {wall, steady}));
  EXPECT_EQ(sql("SELECT status, poll_failures FROM agents"), "online|0\n");
}

}  // namespace
}  // namespace morvane::desktop
