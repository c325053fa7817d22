// Pairing's rules as tables, pairing against a scripted AgentControl server
// (what is stored, what is sent, what a refusal or an incompatible agent
// leaves behind), and the removal of a registration.
#include "morvane/desktop/agents/agent_pairing.h"

#include <gtest/gtest.h>

#include <cctype>

#include "agents/pairing_fixture.h"
#include "morvane/base/crypto/uuid.h"
#include "support/scripted_agent_control.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
namespace pb = ::morvane::agent::v1;

using testing::PairingTest;
using testing::ScriptedAgentControl;

// Stored timestamps in this file are derived from this value, for example a 90-day client
// certificate expiry of kNow + 90 * 86400 = 1'807'776'000.
constexpr std::int64_t kNow = 1'800'000'000;  // the fixture's wall clock

TEST(AgentPairingRules, EndpointsAreTrimmedPrefixedAndChecked) {
  struct Case {
    std::string typed;
    std::string stored;  // empty: refused
  };
  const Case cases[] = {
      {" agent-pc:7443/ ", "https://agent-pc:7443"},
      {"https://10.0.0.5:7443///", "https://10.0.0.5:7443"},
      {"https://Agent-PC:7443", "https://Agent-PC:7443"},
      {"\t[::1]:7443\n", "https://[::1]:7443"},
      {"localhost", "https://localhost"},
      {"", ""},
      {"   ", ""},
      {"HTTPS://agent-pc:7443", ""},  // another prefix stays behind the new one
      {"http://agent-pc:7443", ""},
      {"agent pc:7443", ""},
      {"agent-pc:99999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.typed + "'");
    const auto endpoint = normalize_agent_endpoint(c.typed);
    if (c.stored.empty()) {
      // The streamed value is built only when the assertion fails, which is exactly when the
      // expected holds a value, so dereferencing it there is sound.
      ASSERT_FALSE(endpoint) << *endpoint;
      EXPECT_EQ(endpoint.error(), "invalid agent endpoint: invalid URI");
    } else {
      ASSERT_TRUE(endpoint) << endpoint.error();
      EXPECT_EQ(*endpoint, c.stored);
    }
  }
}

TEST(AgentPairingRules, ConnectionKindFollowsTheHost) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> given;
    std::string kind;  // or the error
  };
  const std::string bad_kind = "connection kind must be local or network";
  const std::string needs_loopback = "a local agent connection must use localhost or a loopback address";
  const Case cases[] = {
      {"https://localhost:7443", std::nullopt, "local"},
      {"https://LocalHost:7443", std::nullopt, "local"},
      {"https://127.0.0.1:7443", std::nullopt, "local"},
      {"https://127.20.1.9:7443", std::nullopt, "local"},
      {"https://[::1]:7443", std::nullopt, "local"},
      {"https://[0:0:0:0:0:0:0:1]:7443", std::nullopt, "local"},
      {"https://192.168.1.20:7443", std::nullopt, "network"},
      {"https://agent-pc:7443", std::nullopt, "network"},
      {"https://128.0.0.1:7443", std::nullopt, "network"},
      {"https://127.0.0.1.example:7443", std::nullopt, "network"},
      {"https://localhost.example:7443", std::nullopt, "network"},
      {"https://[::2]:7443", std::nullopt, "network"},
      {"https://localhost:7443", "Local", bad_kind},
      {"https://localhost:7443", " local", bad_kind},
      {"https://localhost:7443", "", bad_kind},
      {"https://192.168.1.20:7443", "local", needs_loopback},
      {"https://192.168.1.20:7443", "Network", bad_kind},
      {"https://localhost:7443", "network", "network"},
      {"https://127.0.0.1:7443", "local", "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " as " + c.given.value_or("<none>"));
    const auto kind = pairing_connection_kind(c.given, endpoint_host(c.endpoint));
    // One column serves both outcomes: the kind on success or the error text on refusal, so a case
    // expecting a kind fails if an error comes back and vice versa.
    EXPECT_EQ(kind ? *kind : kind.error(), c.kind);
  }
}

// A given name that is not blank is sent unchanged, surrounding spaces included. Otherwise the
// host has each trailing ".local" removed, case-sensitively, so "studio.local.local" gives
// "Morvane on studio" but "STUDIO.LOCAL" stays whole. A host that ends up empty, or no host at
// all, gives "Morvane console". A byte that is not valid UTF-8 becomes U+FFFD (EF BF BD).
TEST(AgentPairingRules, ConsoleNameFromTheGivenNameOrTheHost) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> host;
    std::string name;
  };
  const Case cases[] = {
      {" Den PC ", "studio", " Den PC "},
      {"   ", "studio.local", "Morvane on studio"},
      {std::nullopt, "studio.local", "Morvane on studio"},
      {std::nullopt, "studio.local.local", "Morvane on studio"},
      {std::nullopt, "STUDIO.LOCAL", "Morvane on STUDIO.LOCAL"},
      {std::nullopt, "studio.localx", "Morvane on studio.localx"},
      {std::nullopt, ".local", "Morvane console"},
      {std::nullopt, "", "Morvane console"},
      {std::nullopt, std::nullopt, "Morvane console"},
      {std::nullopt, std::string("st\xff" "dio"), "Morvane on st\xef\xbf\xbd" "dio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("<none>") + " on " + c.host.value_or("<no host>"));
    EXPECT_EQ(pairing_console_name(c.given, c.host), c.name);
  }
}

// Each test gets its own scripted AgentControl server under dir()/server; tests adjust its answers
// through agent() before calling pair_agent.
class AgentPairingScriptedTest : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    server_ = std::make_unique<ScriptedAgentControl>(dir() / "server");
  }
  void TearDown() override { server_.reset(); }

  testing::ScriptedAgentService& agent() { return server_->service(); }
  PairAgentRequest request() {
    return PairAgentRequest{.endpoint = server_->address(), .pair_code = "ABCD-1234", .fingerprint = server_->fingerprint()};
  }
  // Each row reads "agent_id|console_id" followed by a newline, so an empty string means the table
  // has no rows.
  std::string rows() { return sql("SELECT agent_id, console_id FROM agents ORDER BY agent_id"); }

  std::unique_ptr<ScriptedAgentControl> server_;
};

TEST_F(AgentPairingScriptedTest, StoresTheRegistrationAndAnswersTheCheckedRecord) {
  // The fingerprint as people paste it: upper case with colons.
  std::string pasted;
  // Walks the 64 hex characters two at a time, giving 32 upper-case pairs joined by 31 colons. The
  // stored row is later compared with the server's own fingerprint, so pairing must strip the
  // colons and fold the case.
  for (std::size_t i = 0; i < 64; i += 2) {
    if (i > 0) pasted += ':';
    for (char c : server_->fingerprint().substr(i, 2)) pasted += static_cast<char>(std::toupper(c));
  }
  auto input = request();
  input.endpoint = " " + server_->address() + "/ ";
  // The outer spaces are trimmed but the inner one is kept: the enrolment is expected to carry the
  // token "AB CD".
  input.pair_code = "  AB CD  ";
  input.fingerprint = pasted;
  // Range 5..7 contains the console's protocol 6, the value named in the incompatibility messages
  // further down.
  agent().enroll_answer.mutable_protocol()->set_min(5);
  agent().enroll_answer.mutable_protocol()->set_max(7);
  agent().enroll_answer.set_client_certificate_expires_at(kNow + 90 * 86400);
  agent().state.mutable_protocol()->set_min(5);
  agent().state.mutable_protocol()->set_max(7);

  // The host name given here has both ".local" suffixes removed before it is sent as the console
  // name.
  auto paired = pair_agent(state(), input, options("studio.local.local"));
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->id, "agent-1");
  EXPECT_EQ(paired->status, "online");
  EXPECT_FALSE(paired->managed);
  EXPECT_EQ(paired->connection_kind, "local");

  const auto enrolments = agent().enrolments();
  ASSERT_EQ(enrolments.size(), 1u);
  const auto& sent = enrolments[0];
  EXPECT_EQ(sent.token(), "AB CD");
  EXPECT_EQ(sent.console_name(), "Morvane on studio");
  EXPECT_FALSE(sent.has_pair_back());
  // The console id is a fresh UUID chosen by the desktop; the CSR subject, the SAN and the key
  // file name all derive from it.
  ASSERT_TRUE(base::is_uuid_text(sent.console_id())) << sent.console_id();
  const std::string console_id = sent.console_id();

  // The request names the console in its subject and as its only extension.
  const auto csr = dir() / "sent.csr";
  ASSERT_TRUE(base::atomic_write_file(csr, sent.csr_pem()));
  // The -verify flag makes openssl check the request's self-signature, so a malformed CSR fails
  // here rather than on the agent.
  const std::string csr_text = openssl({"req", "-in", csr.string(), "-noout", "-text", "-verify"});
  EXPECT_NE(csr_text.find("Subject: CN = console-" + console_id), std::string::npos) << csr_text;
  EXPECT_NE(csr_text.find("DNS:console-" + console_id), std::string::npos) << csr_text;
  EXPECT_NE(csr_text.find("prime256v1"), std::string::npos) << csr_text;
  // The request must carry no key-usage extension; the SAN is its only extension.
  EXPECT_EQ(csr_text.find("X509v3 Key Usage"), std::string::npos) << csr_text;

  const std::string key_path = (data() / "agent-credentials" / (console_id + ".key.pem")).string();
  // The row records created_at as kNow, managed as 0 and status as online, and last_error IS NULL
  // yields 1.
  EXPECT_EQ(sql("SELECT agent_id, console_id, name, connection_kind, endpoint, fingerprint, client_cert_expires_at, "
                "key_path, protocol_min, protocol_max, created_at, managed, status, last_error IS NULL "
                "FROM agents"),
            "agent-1|" + console_id + "|Studio agent|local|https://" + server_->address() + "|" +
                server_->fingerprint() + "|" + std::to_string(kNow + 90 * 86400) + "|" + key_path + "|5|7|" +
                std::to_string(kNow) + "|0|online|1\n");
  // 27 is the length of "-----BEGIN CERTIFICATE-----", so this checks only that both stored
  // certificates are PEM certificates.
  EXPECT_EQ(sql("SELECT substr(ca_cert_pem, 1, 27), substr(client_cert_pem, 1, 27) FROM agents"),
            "-----BEGIN CERTIFICATE-----|-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(key_files(), std::set<std::string>{console_id + ".key.pem"});
  const std::string key_text = openssl({"pkey", "-in", key_path, "-noout", "-text"});
  EXPECT_NE(key_text.find("ASN1 OID: prime256v1"), std::string::npos) << key_text;
  // The private key must be readable and writable by its owner only.
  EXPECT_EQ(testing::mode_of(key_path), 0600u);
  // Pairing logs a "pair" event with the agent's name, followed by the "connect" event of the
  // check that follows it.
  EXPECT_EQ(sql("SELECT kind, succeeded, duration_ms, bytes, detail FROM agent_events ORDER BY id"),
            "pair|1|0|0|paired with Studio agent\nconnect|1|0|0|\n");
}

// The console supports protocol 6 only, so the agent's range must contain 6, and a missing range
// is refused. The check runs on the enrolment answer: every case still reaches the agent, but a
// refused one leaves neither a row nor a key file.
TEST_F(AgentPairingScriptedTest, ProtocolRangesDecideBeforeAnythingIsStored) {
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    std::string error;  // empty: paired
  };
  const Case cases[] = {
      {std::pair{5u, 7u}, ""},
      {std::pair{7u, 9u}, "agent protocol 7..=9 is incompatible with console protocol 6..=6"},
      {std::pair{1u, 5u}, "agent protocol 1..=5 is incompatible with console protocol 6..=6"},
      {std::nullopt, "agent did not report a protocol range"},
      {std::pair{6u, 6u}, ""},
      {std::pair{1u, 6u}, ""},
  };
  // Each case gets its own agent id, so one success cannot be mistaken for an earlier one and a
  // refusal's count query finds only its own id.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "agent-" + std::to_string(++n);
    SCOPED_TRACE(id);
    agent().enroll_answer.set_agent_id(id);
    if (c.range) {
      agent().enroll_answer.mutable_protocol()->set_min(c.range->first);
      agent().enroll_answer.mutable_protocol()->set_max(c.range->second);
    } else {
      agent().enroll_answer.clear_protocol();
    }
    const auto files_before = key_files();
    auto paired = pair_agent(state(), request(), options());
    if (c.error.empty()) {
      ASSERT_TRUE(paired) << paired.error();
      EXPECT_EQ(paired->id, id);
      // Each accepted case adds exactly one key file, because it pairs a new agent id under a new
      // console.
      EXPECT_EQ(key_files().size(), files_before.size() + 1);
    } else {
      ASSERT_FALSE(paired);
      EXPECT_EQ(paired.error(), c.error);
      EXPECT_EQ(sql("SELECT count(*) FROM agents WHERE agent_id='" + id + "'"), "0\n");
      EXPECT_EQ(key_files(), files_before);
    }
  }
  // Enrolments equal the number of cases, which shows the incompatible ranges were rejected only
  // after the request was sent.
  EXPECT_EQ(agent().enrolments().size(), std::size(cases));
}

// Each case is rejected locally with its own message before any connection, so the server records
// no enrolment. A 63-character fingerprint gets the hexadecimal message, whereas 62 characters or
// an empty one get the length message.
TEST_F(AgentPairingScriptedTest, FailuresBeforeTheAgentLeaveNothing) {
  struct Case {
    std::function<void(PairAgentRequest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](PairAgentRequest& r) { r.endpoint = "  "; }, "invalid agent endpoint: invalid URI"},
      {[](PairAgentRequest& r) { r.connection_kind = "Local"; }, "connection kind must be local or network"},
      {[](PairAgentRequest& r) { r.endpoint = "192.168.1.20:7443", r.connection_kind = "local"; },
       "a local agent connection must use localhost or a loopback address"},
      {[](PairAgentRequest& r) { r.fingerprint = std::string(63, 'a'); }, "fingerprint must be hexadecimal"},
      {[](PairAgentRequest& r) { r.fingerprint = std::string(62, 'a'); },
       "fingerprint must be a SHA-256 value (64 hexadecimal characters)"},
      {[](PairAgentRequest& r) { r.fingerprint = ""; },
       "fingerprint must be a SHA-256 value (64 hexadecimal characters)"},
  };
  for (const auto& c : cases) {
    auto input = request();
    c.change(input);
    auto paired = pair_agent(state(), input, options());
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error(), c.error);
  }
  // A pin of another certificate fails at the handshake, before any request.
  auto input = request();
  // Sixty-four zeros pass the format checks but match no certificate, so the refusal comes from
  // the TLS handshake.
  input.fingerprint = std::string(64, '0');
  auto paired = pair_agent(state(), input, options());
  ASSERT_FALSE(paired);
  EXPECT_TRUE(paired.error().starts_with("cannot connect to agent https://" + server_->address() + ": "))
      << paired.error();

  // No case, not even the handshake failure, produced an enrolment, a row or a key file.
  EXPECT_TRUE(agent().enrolments().empty());
  EXPECT_EQ(rows(), "");
  EXPECT_TRUE(key_files().empty());
}

TEST_F(AgentPairingScriptedTest, RefusedEnrolmentIsRenderedAndStoresNothing) {
  agent().enroll_failure = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "pair code \"ABCD\" is not valid");
  auto paired = pair_agent(state(), request(), options());
  ASSERT_FALSE(paired);
  // The gRPC status is rendered as the code's description plus the server's message in double
  // quotes, with its inner quotes backslash-escaped.
  EXPECT_EQ(paired.error(),
            "code: 'The caller does not have permission to execute the specified operation', message: "
            "\"pair code \\\"ABCD\\\" is not valid\"");
  EXPECT_EQ(rows(), "");
  EXPECT_TRUE(key_files().empty());
}

TEST_F(AgentPairingScriptedTest, PairingAgainKeepsHistoryAndDeletesTheEarlierKey) {
  auto first = pair_agent(state(), request(), options());
  ASSERT_TRUE(first) << first.error();
  const std::string first_console = agent().enrolments().at(0).console_id();
  // The bytes_sent counter, the status and the error are altered so the second pairing shows which
  // columns are kept and which are reset.
  ASSERT_EQ(sql("UPDATE agents SET bytes_sent=bytes_sent+1000, status='revoked', last_error='old'"), "");
  const std::string counters = sql("SELECT bytes_sent, bytes_received, session_bytes_sent FROM agents");

  // Five hours pass, yet created_at must stay kNow because the existing row is updated rather than
  // replaced.
  wall.advance(std::chrono::hours(5));
  // Only the state check after enrolment fails; pairing itself still succeeds and logs a failed
  // connect.
  agent().state_failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "away");  // the check after it fails
  auto second = pair_agent(state(), request(), options());
  ASSERT_TRUE(second) << second.error();
  const std::string second_console = agent().enrolments().at(1).console_id();
  EXPECT_NE(first_console, second_console);

  EXPECT_EQ(key_files(), std::set<std::string>{second_console + ".key.pem"});
  EXPECT_EQ(sql("SELECT console_id, created_at, key_path FROM agents"),
            second_console + "|" + std::to_string(kNow) + "|" +
                (data() / "agent-credentials" / (second_console + ".key.pem")).string() + "\n");
  // Status and message were reset to 'offline' and NULL, then the failed
  // check counted its first failure on them.
  EXPECT_EQ(sql("SELECT status, last_error IS NULL, poll_failures FROM agents"), "online|1|1\n");
  // Traffic counters, including the 1000 added above, survive the new registration.
  EXPECT_EQ(sql("SELECT bytes_sent, bytes_received, session_bytes_sent FROM agents"), counters);
  // Both pairings log pair then connect; only the last connect, hit by the injected failure, is
  // unsuccessful.
  EXPECT_EQ(sql("SELECT kind, succeeded FROM agent_events ORDER BY id"),
            "pair|1\nconnect|1\npair|1\nconnect|0\n");
}

TEST_F(AgentPairingScriptedTest, TheManagedAgentIsPairedAsSuch) {
  auto input = request();
  input.connection_kind = "local";
  input.console_name = std::string(kLocalConsoleName);
  input.managed = true;
  auto paired = pair_agent(state(), input, options());
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_TRUE(paired->managed);
  // kLocalConsoleName is sent as given, "Morvane on this computer", because a non-blank name
  // bypasses the host-derived one.
  EXPECT_EQ(agent().enrolments().at(0).console_name(), "Morvane on this computer");
  EXPECT_TRUE(is_managed_agent(state(), "agent-1"));
  EXPECT_EQ(sql("SELECT managed, connection_kind FROM agents"), "1|local\n");
}

class AgentRecordRemovalTest : public PairingTest {};

TEST_F(AgentRecordRemovalTest, RemovesTheRowItsRowsAndItsKeyButNotAttachments) {
  const fs::path key = data() / "agent-credentials" / "c1.key.pem";
  fs::create_directories(key.parent_path());
  ASSERT_TRUE(base::atomic_write_file(key, "key"));
  // Only a1 points at a real key file; deleting a1 must remove that file as well as its rows.
  add_agent("a1", "one", "key_path='" + key.string() + "'");
  add_agent("a2", "two");
  ASSERT_EQ(sql("INSERT INTO agent_folders(agent_id,folder_id,path,label,scan_interval_seconds,last_scanned_at,"
                "data_version) VALUES('a1','f1','/p','P',0,0,0),('a2','f2','/q','Q',0,0,0);"
                "INSERT INTO agent_commands(command_id,agent_id,folder_id,kind,created_at) VALUES"
                "('c1','a1','f1','scan',1),('c2','a2','f2','scan',1);"
                "INSERT INTO agent_events(agent_id,at,kind,succeeded) VALUES('a1',1,'pair',1),('a2',1,'pair',1);"
                "INSERT INTO agent_attachments(library_dir,agent_id,folder_id,source_id) VALUES('/lib','a1','f1',3);"),
            "");

  struct Case {
    std::string agent;
    std::string remaining;  // agents|folders|commands|events|attachments
  };
  // Removing a1 clears its agent, folder, command and event rows but leaves its attachment.
  // Removing it again, or an unknown id, still succeeds and changes nothing.
  const Case cases[] = {
      {"a1", "a2|f2|c2|a2|a1\n"},
      {"a1", "a2|f2|c2|a2|a1\n"},  // gone already: nothing changes, no failure
      {"nobody", "a2|f2|c2|a2|a1\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(delete_agent_record(data(), c.agent));
    EXPECT_EQ(sql("SELECT (SELECT group_concat(agent_id) FROM agents), (SELECT group_concat(folder_id) FROM "
                  "agent_folders), (SELECT group_concat(command_id) FROM agent_commands), (SELECT "
                  "group_concat(agent_id) FROM agent_events), (SELECT group_concat(agent_id) FROM "
                  "agent_attachments)"),
              c.remaining);
    // The first case deletes the key file, and later cases must neither recreate it nor fail
    // because it is missing.
    EXPECT_FALSE(fs::exists(key));
  }
  // A key file that is already gone is no failure either.
  ASSERT_TRUE(delete_agent_record(state(), "a2"));
  // Deleting a2 leaves the agents table empty.
  EXPECT_EQ(sql("SELECT count(*) FROM agents"), "0\n");
}

// Only an integer managed value other than zero makes an agent managed: 1 and 7 count, while 0,
// the text 'yes', the real 1.5 and an id with no row do not.
TEST_F(AgentRecordRemovalTest, ManagedOnlyForANonZeroIntegerOfAnExistingRow) {
  add_agent("m1", "one", "managed=1");
  add_agent("m7", "seven", "managed=7");
  add_agent("m0", "zero");
  add_agent("mt", "text", "managed='yes'");
  add_agent("mr", "real", "managed=1.5");
  struct Case {
    std::string agent;
    bool managed;
  };
  const Case cases[] = {{"m1", true}, {"m7", true}, {"m0", false}, {"mt", false}, {"mr", false}, {"none", false}};
  for (const auto& c : cases) EXPECT_EQ(is_managed_agent(data(), c.agent), c.managed) << c.agent;
  // A data folder whose controller.sqlite cannot be opened.
  const fs::path blocked = dir() / "blocked";
  // A plain file sits where the data folder should be, so the database cannot be opened; the check
  // answers false instead of failing.
  ASSERT_TRUE(base::atomic_write_file(blocked, "a file where a folder should be"));
  EXPECT_FALSE(is_managed_agent(blocked, "m1"));
}

}  // namespace
}  // namespace morvane::desktop
