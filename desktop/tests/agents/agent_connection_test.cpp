// The pinned connection against a real morvane-agent: enrolment without a
// client certificate, then state and folders with the certificate the agent
// issued; a wrong pin refused before any request is sent.
#include <gtest/gtest.h>

#include "morvane/base/files/file_util.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/agent_control_client.h"
#include "morvane/protocol/messages/conventions.h"
#include "support/running_agent.h"

namespace morvane::desktop {
namespace {

using testing::make_console_request;
using testing::RunningAgent;

// Each test gets a fresh temporary directory, held in an optional because creating it can fail in
// SetUp.
class AgentConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("agent-connection");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
  }
  std::filesystem::path dir() const { return tmp_->path(); }

  std::optional<base::TempDir> tmp_;
};

// The request carries the pair code the agent reported, the console id, a fixed console name and
// the console's CSR.
pb::EnrollRequest enroll_request(const testing::LocalSetup& setup, const std::string& console_id,
                                 const std::string& csr_pem) {
  pb::EnrollRequest request;
  request.set_token(setup.pair_code);
  request.set_console_id(console_id);
  request.set_console_name("Study desk");
  request.set_csr_pem(csr_pem);
  return request;
}

// Fits any request type with console_id and protocol setters, and stamps it with this build's
// protocol version.
template <class Request>
Request from_console(const std::string& console_id) {
  Request request;
  request.set_console_id(console_id);
  request.set_protocol(protocol::kProtocolVersion);
  return request;
}

// What a console knows before enrolment: the agent's address and pin.
AgentConnectionFacts enrolling_facts(const testing::LocalSetup& setup, const std::string& console_id) {
  // There is no client certificate, key path or expiry yet; those arrive with enrolment.
  AgentConnectionFacts facts;
  facts.console_id = console_id;
  facts.endpoint = "https://" + setup.endpoint;  // as pairing stores it
  facts.fingerprint = setup.fingerprint;
  return facts;
}

TEST_F(AgentConnectionTest, EnrolsThenCallsWithTheIssuedCertificate) {
  RunningAgent agent(dir() / "agent");
  ASSERT_TRUE(agent.wait_serving()) << agent.out() << agent.err();
  const auto setup = agent.local_setup();
  ASSERT_TRUE(setup);
  const std::string console_id = "3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c";
  const auto csr = make_console_request(dir(), console_id);

  AgentConnectionFacts facts = enrolling_facts(*setup, console_id);

  // A wrong pin is refused at the handshake with the verifier's words...
  {
    // Sixty-four zeros is a well-formed fingerprint that cannot match, so the refusal comes from
    // the certificate check, not from format validation.
    auto wrong = facts;
    wrong.fingerprint = std::string(64, '0');
    auto refused = connect_agent(wrong, {.call_time_limit = kCheckCallLimit, .present_client_certificate = false});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("cannot connect to agent " + facts.endpoint + ": transport error"))
        << refused.error();
    EXPECT_NE(refused.error().find("agent certificate fingerprint does not match"), std::string::npos)
        << refused.error();
  }

  // ...and the pair code it never saw still enrols.
  pb::EnrollResponse enrolled;
  {
    // Enrolment presents no client certificate. The client lives in this block and is gone before
    // the certified connection is made.
    auto connection = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = false});
    ASSERT_TRUE(connection) << connection.error();
    AgentControlClient client(std::move(*connection));
    auto answer = client.enroll(enroll_request(*setup, console_id, csr.csr_pem));
    ASSERT_TRUE(answer) << answer.error().error_message();
    enrolled = *answer;
  }
  EXPECT_EQ(enrolled.agent_id(), setup->agent_id);
  EXPECT_NE(enrolled.client_certificate_pem().find("BEGIN CERTIFICATE"), std::string::npos);

  // With the issued certificate, its key and its expiry stored, the connection can present a
  // client certificate.
  facts.client_cert_pem = enrolled.client_certificate_pem();
  facts.key_path = csr.key_path.string();
  facts.client_cert_expires_at = enrolled.client_certificate_expires_at();
  auto connection = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = true});
  ASSERT_TRUE(connection) << connection.error();
  AgentControlClient client(std::move(*connection));

  auto state = client.get_state(from_console<pb::StateRequest>(console_id));
  ASSERT_TRUE(state) << state.error().error_message();
  EXPECT_EQ(state->agent_id(), setup->agent_id);
  // The agent's highest supported protocol must equal the console's own version.
  EXPECT_EQ(state->protocol().max(), protocol::kProtocolVersion);

  auto folders = client.list_folders(from_console<pb::FolderRequest>(console_id));
  ASSERT_TRUE(folders) << folders.error().error_message();
  // A freshly started agent shares no folders.
  EXPECT_EQ(folders->folders_size(), 0);

  // The same connection without the certificate is a stranger to the gate.
  auto anonymous = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = false});
  ASSERT_TRUE(anonymous) << anonymous.error();
  AgentControlClient stranger(std::move(*anonymous));
  auto refused = stranger.get_state(from_console<pb::StateRequest>(console_id));
  ASSERT_FALSE(refused);
  // Without the certificate the TLS connection still opens, but each call fails as
  // UNAUTHENTICATED.
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAUTHENTICATED) << refused.error().error_message();
}

// An agent whose clock runs an hour ahead still answers: the desktop sends
// no clock header, so the agent's gate has no clock to compare.
TEST_F(AgentConnectionTest, AgentWithAnotherClockAnswersEveryCall) {
  // The agent runs under faketime with its clock shifted one hour ahead.
  RunningAgent agent(dir() / "agent", {"faketime", "-m", "-f", "+1h"});
  ASSERT_TRUE(agent.wait_serving()) << agent.out() << agent.err();
  const auto setup = agent.local_setup();
  ASSERT_TRUE(setup);
  const std::string console_id = "9b1f0c2d-3e4a-4b5c-8d6e-7f8091a2b3c4";
  const auto csr = make_console_request(dir(), console_id);

  AgentConnectionFacts facts = enrolling_facts(*setup, console_id);
  auto enrolling = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = false});
  ASSERT_TRUE(enrolling) << enrolling.error();
  auto enrolled = AgentControlClient(std::move(*enrolling)).enroll(enroll_request(*setup, console_id, csr.csr_pem));
  ASSERT_TRUE(enrolled) << enrolled.error().error_message();

  // Unlike the first test, no expiry is copied into facts, and the calls still succeed.
  facts.client_cert_pem = enrolled->client_certificate_pem();
  facts.key_path = csr.key_path.string();
  auto connection = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = true});
  ASSERT_TRUE(connection) << connection.error();
  AgentControlClient client(std::move(*connection));
  auto state = client.get_state(from_console<pb::StateRequest>(console_id));
  ASSERT_TRUE(state) << state.error().error_message();
  auto folders = client.list_folders(from_console<pb::FolderRequest>(console_id));
  ASSERT_TRUE(folders) << folders.error().error_message();
}

// The same temporary-directory fixture, under its own name for the registry-reading tests.
class AgentFactsTest : public AgentConnectionTest {};

TEST_F(AgentFactsTest, ReadsTheAgentsRowStrictly) {
  auto db = open_controller_db(dir() / "data");
  ASSERT_TRUE(db) << db.error();
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(mode->step().value_or(false));
  // The controller database is opened in WAL journal mode.
  EXPECT_EQ(mode->column_text(0), "wal");

  // a1 has a negative data_version and text fields. a2 stores client_cert_pem as a blob and has a
  // negative expiry.
  ASSERT_TRUE(db->execute(
      "INSERT INTO agents(agent_id, console_id, name, endpoint, fingerprint, ca_cert_pem, client_cert_pem, key_path, "
      "data_version, client_cert_expires_at, created_at) VALUES "
      "('a1', 'c1', 'Study', 'https://127.0.0.1:7443', 'AB:CD', '', 'CERT', '/k/a1.key.pem', -5, 1700000000, 1), "
      "('a2', 'c2', 'Attic', 'https://[::1]', 'ef', '', X'43455254', '/k/a2.key.pem', 42, -1, 1)"));

  auto a1 = load_agent_connection(*db, "a1");
  ASSERT_TRUE(a1) << a1.error();
  EXPECT_EQ(a1->console_id, "c1");
  EXPECT_EQ(a1->endpoint, "https://127.0.0.1:7443");
  EXPECT_EQ(a1->fingerprint, "AB:CD");
  EXPECT_EQ(a1->client_cert_pem, "CERT");
  EXPECT_EQ(a1->key_path, "/k/a1.key.pem");
  EXPECT_EQ(a1->data_version, 0u);  // a negative version reads as 0
  EXPECT_EQ(a1->client_cert_expires_at, 1700000000);

  // A certificate stored as a blob is not text: the read fails.
  auto a2 = load_agent_connection(*db, "a2");
  ASSERT_FALSE(a2);
  EXPECT_NE(a2.error().find("client_cert_pem"), std::string::npos) << a2.error();

  auto missing = load_agent_connection(*db, "gone");
  ASSERT_FALSE(missing);
  // A missing agent surfaces the database layer's own no-rows text.
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST_F(AgentFactsTest, PairedAgentFailuresAreSortedFinalOrTransient) {
  const auto data = dir() / "data";
  {
    auto db = open_controller_db(data);
    ASSERT_TRUE(db) << db.error();
    // Nothing listens on port 1 of the loopback.
    ASSERT_TRUE(db->execute(
        "INSERT INTO agents(agent_id, console_id, name, endpoint, fingerprint, ca_cert_pem, client_cert_pem, "
        "key_path, created_at) VALUES ('away', 'c1', 'Away', 'https://127.0.0.1:1', '" +
        std::string(64, 'a') + "', '', 'CERT', '" + (dir() / "none.key.pem").string() +
        "', 1), ('badpin', 'c2', 'Bad', 'https://127.0.0.1:1', '12', '', 'CERT', '/none', 1)"));
  }
  struct Case {
    std::string agent_id;
    bool retry_later;
    std::string message_start;
  };
  // An unknown id is final, with the no-longer-paired message. A missing key file and a malformed
  // fingerprint are both retry-later, with their own messages.
  const std::vector<Case> cases = {
      {"gone", false, "this agent is no longer paired"},
      {"away", true, "cannot read console key: "},
      {"badpin", true, "fingerprint must be a SHA-256 value (64 hexadecimal characters)"},
  };
  for (const auto& c : cases) {
    auto paired = connect_paired_agent(data, c.agent_id);
    ASSERT_FALSE(paired) << c.agent_id;
    EXPECT_EQ(paired.error().retry_later, c.retry_later) << c.agent_id;
    // rfind at position 0 checks that the message starts with the expected text.
    EXPECT_EQ(paired.error().message.rfind(c.message_start, 0), 0u) << paired.error().message;
  }
  // A data folder that is a file cannot hold the database: final.
  ASSERT_TRUE(base::atomic_write_file(dir() / "plain-file", "x", 0600));
  auto no_db = connect_paired_agent(dir() / "plain-file", "away");
  ASSERT_FALSE(no_db);
  EXPECT_FALSE(no_db.error().retry_later);
  // A database that cannot be opened must not be mistaken for an unpaired agent.
  EXPECT_NE(no_db.error().message, kNoLongerPaired);
}

}  // namespace
}  // namespace morvane::desktop
